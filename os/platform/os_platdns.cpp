#include "os_platdns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
std::mutex s_mutexServer;
std::string s_strServer;
uint16_t s_u16Port = 0;

// Points the resolver state at the test's server, when one is set.
void ConfigureTestServer(struct __res_state* a_presstate)
{
    std::lock_guard<std::mutex> lock(s_mutexServer);
    if (s_strServer.empty())
    {
        return;
    }
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(s_u16Port);
    inet_pton(AF_INET, s_strServer.c_str(), &sockaddrin.sin_addr);
    a_presstate->nsaddr_list[0] = sockaddrin;
    a_presstate->nscount = 1;
    a_presstate->retry = 1;
    a_presstate->retrans = 2;
    a_presstate->options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
}

// Sends one query of the type for the name and hands the answer's records of
// that type and class IN, in order, to the taker until it takes one. 0 when
// one was taken, else the resolver's error (h_errno value), or -1 when the
// answer held none the taker took or was malformed.
template <typename FnTake>
int32_t QueryFirst(const char* a_szName, ns_type a_nstype, FnTake a_fnTake)
{
    struct __res_state resstate;
    std::memset(&resstate, 0, sizeof(resstate));
    if (res_ninit(&resstate) != 0)
    {
        return NO_RECOVERY;
    }
    ConfigureTestServer(&resstate);
    unsigned char au8Answer[4096];
    int iLength = res_nquery(&resstate, a_szName, ns_c_in, a_nstype, au8Answer, sizeof(au8Answer));
    int32_t i32Error = iLength < 0 && resstate.res_h_errno ? resstate.res_h_errno : -1;
    ns_msg nsmsg;
    if (iLength >= 0 && ns_initparse(au8Answer, iLength, &nsmsg) == 0)
    {
        int iCount = ns_msg_count(nsmsg, ns_s_an);
        for (int ii = 0; ii < iCount; ++ii)
        {
            ns_rr nsrr;
            if (ns_parserr(&nsmsg, ns_s_an, ii, &nsrr) != 0)
            {
                break;
            }
            if (ns_rr_type(nsrr) == a_nstype && ns_rr_class(nsrr) == ns_c_in && a_fnTake(nsmsg, nsrr))
            {
                i32Error = 0;
                break;
            }
        }
    }
    res_nclose(&resstate);
    return i32Error;
}

int Family(int32_t a_i32Family)
{
    return a_i32Family == OS_PLAT_AF_INET ? AF_INET : a_i32Family == OS_PLAT_AF_INET6 ? AF_INET6 : -1;
}
} // namespace

bool OsPlatAddressToString(int32_t a_i32Family, const void* a_pvAddress, char* a_szOut, size_t a_sizetOut)
{
    int iFamily = Family(a_i32Family);
    if (iFamily < 0 || !a_pvAddress || !a_szOut || a_sizetOut == 0)
    {
        return false;
    }
    return inet_ntop(iFamily, a_pvAddress, a_szOut, static_cast<socklen_t>(a_sizetOut)) != nullptr;
}

bool OsPlatStringToAddress(int32_t a_i32Family, const char* a_szText, void* a_pvAddress)
{
    int iFamily = Family(a_i32Family);
    if (iFamily < 0 || !a_szText || !a_pvAddress)
    {
        return false;
    }
    return inet_pton(iFamily, a_szText, a_pvAddress) == 1;
}

int32_t OsPlatDnsQueryA(const char* a_szHost, uint8_t a_au8Address[4])
{
    if (!a_szHost || !a_szHost[0] || !a_au8Address)
    {
        return -1;
    }
    return QueryFirst(a_szHost, ns_t_a, [&](const ns_msg&, const ns_rr& a_nsrr) {
        if (ns_rr_rdlen(a_nsrr) != 4)
        {
            return false;
        }
        std::memcpy(a_au8Address, ns_rr_rdata(a_nsrr), 4);
        return true;
    });
}

void OsPlatDnsSetServerForTest(const char* a_szIpv4, uint16_t a_u16Port)
{
    std::lock_guard<std::mutex> lock(s_mutexServer);
    s_strServer = a_szIpv4 ? a_szIpv4 : "";
    s_u16Port = a_u16Port;
}

namespace
{
// The reverse name through the test's server: the first PTR record.
bool NameOfAddressByQuery(const in_addr& a_inaddr, char* a_szOut, size_t a_sizetOut)
{
    const uint8_t* pu8 = reinterpret_cast<const uint8_t*>(&a_inaddr);
    char szQuery[64];
    std::snprintf(szQuery, sizeof(szQuery), "%u.%u.%u.%u.in-addr.arpa", pu8[3], pu8[2], pu8[1], pu8[0]);
    return QueryFirst(szQuery, ns_t_ptr, [&](const ns_msg& a_nsmsg, const ns_rr& a_nsrr) {
               char szName[NS_MAXDNAME];
               if (dn_expand(ns_msg_base(a_nsmsg), ns_msg_end(a_nsmsg), ns_rr_rdata(a_nsrr), szName,
                             sizeof(szName)) <= 0 ||
                   std::strlen(szName) >= a_sizetOut)
               {
                   return false;
               }
               std::memcpy(a_szOut, szName, std::strlen(szName) + 1);
               return true;
           }) == 0;
}
} // namespace

bool OsPlatDnsNameOfAddress(const char* a_szIpv4, char* a_szOut, size_t a_sizetOut)
{
    return OsPlatDnsNameOfAddressStatus(a_szIpv4, a_szOut, a_sizetOut) == 0;
}

int32_t OsPlatDnsNameOfAddressStatus(const char* a_szIpv4, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szIpv4 || !a_szOut || a_sizetOut == 0)
    {
        return OS_PLAT_DNS_NONAME;
    }
    a_szOut[0] = 0;
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    if (inet_pton(AF_INET, a_szIpv4, &sockaddrin.sin_addr) != 1)
    {
        return OS_PLAT_DNS_NONAME;
    }
    bool blTestServer;
    {
        std::lock_guard<std::mutex> lock(s_mutexServer);
        blTestServer = !s_strServer.empty();
    }
    if (blTestServer)
    {
        // Tests answer through their own server, never the machine's name service.
        return NameOfAddressByQuery(sockaddrin.sin_addr, a_szOut, a_sizetOut) ? 0 : OS_PLAT_DNS_NONAME;
    }
    char szHost[1025] = "";
    int iResult = getnameinfo(reinterpret_cast<const sockaddr*>(&sockaddrin), sizeof(sockaddrin), szHost,
                              sizeof(szHost), nullptr, 0, NI_NAMEREQD);
    if (iResult == EAI_AGAIN)
    {
        return OS_PLAT_DNS_TRYAGAIN;
    }
    if (iResult != 0 || std::strlen(szHost) >= a_sizetOut)
    {
        return OS_PLAT_DNS_NONAME;
    }
    std::memcpy(a_szOut, szHost, std::strlen(szHost) + 1);
    return 0;
}
