// The DNS resolver of the device layer.
#include "os_cosdnsresolver.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosxmlvalue.h"
#include "os_platdns.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
constexpr int32_t OS_RESOLVER_LOCKMS = 10000;
constexpr size_t OS_RESOLVER_LISTMAX = size_t{1} << 20;

// Removes every "._scanner._tcp" from the name.
void StripService(char* a_szName)
{
    static const char s_szService[] = "._scanner._tcp";
    for (char* pch = std::strstr(a_szName, s_szService); pch; pch = std::strstr(pch, s_szService))
    {
        std::memmove(pch, pch + sizeof(s_szService) - 1, std::strlen(pch + sizeof(s_szService) - 1) + 1);
    }
}

// Walks the <device> elements of the list text once, from the start to the
// end, and gives the <ipv4> of the first network device whose mDNS name is
// the host. The text comes from a folder every user can write: each value is
// read bounded, and an answer that is no address is passed over.
bool FindInList(const char* a_szList, const char* a_szHost, char* a_szAddress, size_t a_sizetAddress)
{
    std::string strLocal;
    if (!std::strchr(a_szHost, '.'))
    {
        strLocal = std::string(a_szHost) + ".local";
    }
    static char s_szOpen[] = "<device>";
    static char s_szClose[] = "</device>";
    const char* pchCursor = a_szList;
    std::string strDevice;
    while ((pchCursor = std::strstr(pchCursor, s_szOpen)) != nullptr)
    {
        const char* pchEnd = std::strstr(pchCursor, s_szClose);
        if (!pchEnd)
        {
            break;
        }
        const char* pchContent = pchCursor + sizeof(s_szOpen) - 1;
        pchCursor = pchEnd + sizeof(s_szClose) - 1;
        if (pchEnd - pchContent >= 4096)
        {
            continue;
        }
        strDevice.assign(pchContent, pchEnd);
        if (strDevice.find("<ether>") == std::string::npos && strDevice.find("<wifi>") == std::string::npos)
        {
            continue;
        }
        char szName[256] = "";
        if (!OsXmlGetValue(strDevice.c_str(), "<mdnsname>", "</mdnsname>", szName, true) || !szName[0])
        {
            continue;
        }
        StripService(szName);
        if (strcasecmp(szName, a_szHost) != 0 && (strLocal.empty() || strcasecmp(szName, strLocal.c_str()) != 0))
        {
            continue;
        }
        char szIpv4[64] = "";
        if (OsXmlGetValue(strDevice.c_str(), "<ipv4>", "</ipv4>", szIpv4, true) && OsUsbIpv4IsValid(szIpv4))
        {
            SStrCpy(a_szAddress, a_sizetAddress, szIpv4);
            return a_szAddress[0] != 0;
        }
    }
    return false;
}
} // namespace

COsDnsResolver::COsDnsResolver() : m_blDnsQuery(true)
{
}

COsDnsResolver::~COsDnsResolver() = default;

int32_t COsDnsResolver::QueryA(const char* a_szHost, char* a_szAddress, size_t a_sizetAddress)
{
    if (!a_szHost || !a_szAddress || a_sizetAddress == 0)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return 1;
    }
    a_szAddress[0] = 0;

    // 1. Already an address: its round trip gives the same text.
    uint8_t au8Address[4];
    char szBack[64] = "";
    if (OsDnsStringToAddress(OS_PLAT_AF_INET, a_szHost, au8Address) &&
        OsDnsAddressToString(OS_PLAT_AF_INET, au8Address, szBack, sizeof(szBack)) && std::strcmp(szBack, a_szHost) == 0)
    {
        SStrCpy(a_szAddress, a_sizetAddress, a_szHost);
        return a_szAddress[0] ? 0 : 1;
    }

    // 2. The scanner service's net.list. Its folder is open to every user: a
    // list beyond any real one (a device takes about a kilobyte) is not read
    // at all, neither held whole in memory nor searched cut.
    char szPath[512] = "";
    OsUsbListsFile(szPath, sizeof(szPath), "net.list", false, false);
    if (szPath[0] && OsFileExists(szPath))
    {
        std::unique_ptr<char[]> pszList(new char[OS_RESOLVER_LISTMAX + 1]);
        size_t sizetList = 0;
        if (OsLogReadFile(szPath, pszList.get(), true, OS_RESOLVER_LISTMAX + 1, &sizetList, OS_RESOLVER_LOCKMS) ==
                OS_STS_SUCCESS &&
            sizetList && FindInList(pszList.get(), a_szHost, a_szAddress, a_sizetAddress))
        {
            return 0;
        }
    }

    // 3. The DNS. The query options of the item ForceNetDnsQuery (a cache
    // bypass on Windows) have nothing to map to here: the system's resolver
    // library is asked as it is configured.
    if (!m_blDnsQuery)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "DnsQuery_UTF8 not supported...<%s>", a_szHost);
        return 1;
    }
    int32_t i32Error = OsPlatDnsQueryA(a_szHost, au8Address);
    if (i32Error != 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "DnsQuery_UTF8 failed...<%s> %d", a_szHost, static_cast<int>(i32Error));
        return 1;
    }
    if (!OsDnsAddressToString(OS_PLAT_AF_INET, au8Address, a_szAddress, a_sizetAddress))
    {
        a_szAddress[0] = 0;
        return 1;
    }
    return 0;
}

char* OsDnsAddressToString(int32_t a_i32Family, const void* a_pvAddress, char* a_szOut, size_t a_sizetOut)
{
    if (a_szOut && a_sizetOut)
    {
        a_szOut[0] = 0;
    }
    if (!OsPlatAddressToString(a_i32Family, a_pvAddress, a_szOut, a_sizetOut))
    {
        if (a_szOut && a_sizetOut)
        {
            a_szOut[0] = 0;
        }
        return nullptr;
    }
    return a_szOut;
}

int32_t OsDnsStringToAddress(int32_t a_i32Family, const char* a_szText, void* a_pvAddress)
{
    if (!a_szText || std::strlen(a_szText) > 511)
    {
        return 0;
    }
    return OsPlatStringToAddress(a_i32Family, a_szText, a_pvAddress) ? 1 : 0;
}
