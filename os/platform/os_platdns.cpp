#include "os_platdns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <mutex>
#include <string>

namespace
{
std::mutex s_mutexServer;
std::string s_strServer;
uint16_t s_u16Port = 0;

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
    struct __res_state resstate;
    std::memset(&resstate, 0, sizeof(resstate));
    if (res_ninit(&resstate) != 0)
    {
        return NO_RECOVERY;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutexServer);
        if (!s_strServer.empty())
        {
            sockaddr_in sockaddrin{};
            sockaddrin.sin_family = AF_INET;
            sockaddrin.sin_port = htons(s_u16Port);
            inet_pton(AF_INET, s_strServer.c_str(), &sockaddrin.sin_addr);
            resstate.nsaddr_list[0] = sockaddrin;
            resstate.nscount = 1;
            resstate.retry = 1;
            resstate.retrans = 2;
            resstate.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
        }
    }
    unsigned char au8Answer[4096];
    int iLength = res_nquery(&resstate, a_szHost, ns_c_in, ns_t_a, au8Answer, sizeof(au8Answer));
    int32_t i32Error = iLength < 0 ? (resstate.res_h_errno ? resstate.res_h_errno : -1) : -1;
    if (iLength >= 0)
    {
        ns_msg nsmsg;
        if (ns_initparse(au8Answer, iLength, &nsmsg) == 0)
        {
            int iCount = ns_msg_count(nsmsg, ns_s_an);
            for (int ii = 0; ii < iCount; ++ii)
            {
                ns_rr nsrr;
                if (ns_parserr(&nsmsg, ns_s_an, ii, &nsrr) != 0)
                {
                    break;
                }
                if (ns_rr_type(nsrr) == ns_t_a && ns_rr_class(nsrr) == ns_c_in && ns_rr_rdlen(nsrr) == 4)
                {
                    std::memcpy(a_au8Address, ns_rr_rdata(nsrr), 4);
                    i32Error = 0;
                    break;
                }
            }
        }
    }
    res_nclose(&resstate);
    return i32Error;
}

void OsPlatDnsSetServerForTest(const char* a_szIpv4, uint16_t a_u16Port)
{
    std::lock_guard<std::mutex> lock(s_mutexServer);
    s_strServer = a_szIpv4 ? a_szIpv4 : "";
    s_u16Port = a_u16Port;
}
