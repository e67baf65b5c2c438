// Names of DNS record types and question classes, and the console print of
// a message that changed the network list (verbose runs only).
#include "os_cosdnsmonitorimpl.h"

#include "os_coslog.h"
#include "os_cosmdnsmessage.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace
{
// The position is the type value minus one, so the order carries the numbering: entry 0 is type 1
// (A), entry 11 is 12 (PTR), entry 15 is 16 (TXT), entry 27 is 28 (AAAA) and entry 32 is 33 (SRV).
// A name put in the middle would shift each one after it.
const char* const s_apszTypes1To41[] = {
    "A",    "NS",     "MD",  "MF",   "CNAME", "SOA",   "MB",      "MG",  "MR",   "NULL",  "WKS",
    "PTR",  "HINFO",  "MINFO", "MX", "TXT",   "RP",    "AFSDB",   "X25", "ISDN", "RT",    "NSAP",
    "NSAPPTR", "SIG", "KEY", "PX",   "GPOS",  "AAAA",  "LOC",     "NXT", "EID",  "NIMLOC", "SRV",
    "ATMA", "NAPTR",  "KX",  "CERT", "A6",    "DNAME", "SINK",    "OPT"};
// Ties the table to the fixed 1 to 41 range in TypeName: a missing name would otherwise let the
// index run past the end. Two swapped names still go unnoticed here.
static_assert(sizeof(s_apszTypes1To41) / sizeof(s_apszTypes1To41[0]) == 41);

struct Named
{
    uint16_t usValue;
    const char* szName;
};
// Values too scattered for an indexed table, searched one by one. 42 is in neither table and so
// prints as "0x2a".
const Named s_aTypesOther[] = {{43, "DS"},      {46, "RRSIG"},    {47, "NSEC"},   {48, "DNSKEY"}, {49, "DHCID"},
                               {100, "UINFO"},  {101, "UID"},     {102, "GID"},   {103, "UNSPEC"}, {248, "ADDRS"},
                               {249, "TKEY"},   {250, "TSIG"},    {251, "IXFR"},  {252, "AXFR"},  {253, "MAILB"},
                               {254, "MAILA"},  {255, "ALL"},     {0xFF01, "WINS"}, {0xFF02, "WINSR"}};
// Each class stands here twice, plain and with the top bit 0x8000 set, which in an mDNS question
// asks for a unicast answer: 254 is 0x00FE, so its QU form is 0x80FE.
const Named s_aClasses[] = {{1, "INTERNET/QM"}, {0x8001, "INTERNET/QU"}, {2, "CSNET/QM"}, {0x8002, "CSNET/QU"},
                            {3, "CHAOS/QM"},    {0x8003, "CHAOS/QU"},    {4, "HESIOD/QM"}, {0x8004, "HESIOD/QU"},
                            {254, "NONE/QM"},   {0x80FE, "NONE/QU"},     {255, "ALL/QM"},  {0x80FF, "ALL/QU"}};

// An unnamed value as "0x%x" in a buffer of the calling thread (one per
// kind, so a type and a class may be formatted in the same line).
const char* Unnamed(char* a_szBuffer, size_t a_sizetBuffer, uint16_t a_usValue)
{
    // The longest result is "0xffff", seven bytes with its terminator, so the 16-byte buffers of
    // both callers hold it.
    std::snprintf(a_szBuffer, a_sizetBuffer, "0x%x", a_usValue);
    return a_szBuffer;
}

struct PrintContext
{
    const COsDnsMonitor* posdnsmonitor;
};

// Called by OsMdnsParse for the questions of the message. It returns true for a question of a
// foreign service too, so that the walk goes on to the next one.
bool PrintQuestion(void* a_pvContext, const OsMdnsQuestion* a_posmdnsquestion)
{
    const PrintContext* pcontext = static_cast<const PrintContext*>(a_pvContext);
    if (pcontext->posdnsmonitor->ServiceMatch(a_posmdnsquestion->szName))
    {
        std::printf("  Q: name=%s type=%s class=%s\r\n", a_posmdnsquestion->szName,
                    COsDnsMonitor::TypeName(a_posmdnsquestion->usType),
                    COsDnsMonitor::ClassName(a_posmdnsquestion->usClass));
        std::fflush(stdout);
    }
    return true;
}
} // namespace

const char* COsDnsMonitor::TypeName(uint16_t a_usType)
{
    if (a_usType >= 1 && a_usType <= 41)
    {
        return s_apszTypes1To41[a_usType - 1];
    }
    for (const Named& named : s_aTypesOther)
    {
        if (named.usValue == a_usType)
        {
            return named.szName;
        }
    }
    // The next unnamed type on the same thread overwrites this text, so two such results in one
    // printf would show the same value, and a caller must not keep the pointer.
    static thread_local char s_szType[16];
    return Unnamed(s_szType, sizeof(s_szType), a_usType);
}

// The whole 16-bit value has to match, top bit included: 0x8001 gives "INTERNET/QU", while 5 falls
// through to "0x5".
const char* COsDnsMonitor::ClassName(uint16_t a_usClass)
{
    for (const Named& named : s_aClasses)
    {
        if (named.usValue == a_usClass)
        {
            return named.szName;
        }
    }
    static thread_local char s_szClass[16];
    return Unnamed(s_szClass, sizeof(s_szClass), a_usClass);
}

// The questions are read again from the raw message, but the records come from m_aosdnsrecord as
// FilterResourceRecords left it. The call must therefore come before the next message is filtered.
void OsDnsMonitorPrint(const COsDnsMonitorImpl* a_pimpl, const COsDnsMonitor* a_posdnsmonitor,
                       const uint8_t* a_pu8Message, int32_t a_i32Length)
{
    time_t timet = time(nullptr);
    struct tm tmLocal;
    if (!localtime_r(&timet, &tmLocal))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> localtime failed...");
        return;
    }
    OsMdnsHeader h = {};
    PrintContext context = {a_posdnsmonitor};
    OsMdnsVisitor osmdnsvisitor = {PrintQuestion, nullptr, &context};
    // These bytes are read ahead of the header size check below, hence the length tests of their
    // own.
    const uint8_t u8Flags1 = a_i32Length > 2 ? a_pu8Message[2] : 0;
    const uint8_t u8Flags2 = a_i32Length > 3 ? a_pu8Message[3] : 0;
    if (a_i32Length < static_cast<int32_t>(OS_MDNS_HEADERSIZE))
    {
        return;
    }
    // The header line comes first; the questions print during the walk.
    OsMdnsParse(a_pu8Message, static_cast<size_t>(a_i32Length), &h, nullptr);
    // The flags are cut out of the two raw bytes. With 0x84 and 0x00, a usual mDNS answer, qr is
    // 1, op is 0, aa is 1, and tc, rd and rcode are 0.
    std::printf("%02d:%02d:%02d id=0x%04x rd=%u tc=%u aa=%u op=%u qr=%u rcode=%u ra=%u qd=%u an=%u ns=%u ar=%u\t\n",
                tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, h.usId, u8Flags1 & 1u, (u8Flags1 >> 1) & 1u,
                (u8Flags1 >> 2) & 1u, (u8Flags1 >> 3) & 0xFu, (u8Flags1 >> 7) & 1u, u8Flags2 & 0xFu,
                (u8Flags2 >> 7) & 1u, h.usQuestions, h.usAnswers, h.usAuthorities, h.usAdditionals);
    std::fflush(stdout);
    OsMdnsParse(a_pu8Message, static_cast<size_t>(a_i32Length), nullptr, &osmdnsvisitor);
    char szAddress[64];
    for (int32_t l = 0; l < a_pimpl->m_lRecordCount; ++l)
    {
        const OsDnsRecord& r = a_pimpl->m_aosdnsrecord[l];
        switch (r.usType)
        {
        case OS_MDNS_TYPE_A:
            OsDnsAddressToString(OS_NIC_FAMILY_IPV4, r.data.abIpv4, szAddress, sizeof(szAddress));
            std::printf("  A: name=%s ttl=%u ipv4=%s\r\n", r.szOwner, r.ulTtl, szAddress);
            break;
        case OS_MDNS_TYPE_AAAA:
            OsDnsAddressToString(OS_NIC_FAMILY_IPV6, r.data.abIpv6, szAddress, sizeof(szAddress));
            std::printf("  AAAA: name=%s ttl=%u ipv6=%s\r\n", r.szOwner, r.ulTtl, szAddress);
            break;
        case OS_MDNS_TYPE_PTR:
            std::printf("  PTR: name=%s ttl=%u host=%s\r\n", r.szOwner, r.ulTtl, r.data.szPtr);
            break;
        case OS_MDNS_TYPE_SRV:
            std::printf("  SRV: name=%s ttl=%u target=%s port=%u priority=%u weight=%u\r\n", r.szOwner, r.ulTtl,
                        r.data.srv.szTarget, r.data.srv.usPort, r.data.srv.usPriority, r.data.srv.usWeight);
            break;
        case OS_MDNS_TYPE_TXT:
            std::printf("  TXT: name=%s ttl=%u ", r.szOwner, r.ulTtl);
            // The second bound stops the loop at OS_DNSRECORD_TXTSTRINGS even if lCount is larger.
            for (int32_t i = 0; i < r.data.txt.lCount && i < static_cast<int32_t>(OS_DNSRECORD_TXTSTRINGS); ++i)
            {
                std::printf("%s ", r.data.txt.aszString[i]);
            }
            std::printf("\r\n");
            break;
        // Addresses refused by FilterResourceRecords end here, since their type was overwritten
        // with 0xFFFF. The continue belongs to the for loop, so nothing is flushed for them.
        default:
            continue;
        }
        std::fflush(stdout);
    }
}
