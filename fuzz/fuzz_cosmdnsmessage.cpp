// The multicast DNS reader: no datagram crashes it or makes it read outside
// the datagram; every name it hands out is a terminated text of at most 255
// characters, every record's data lies inside the datagram, and a question
// name the writer accepts reads back the same. The records of a well-formed
// datagram then go through the record store as one batch and out again as
// device entries, whose texts stay terminated within their fields.
#include "os_cosdnsrecordmgr.h"
#include "os_cosmdnsmessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
struct Bounds
{
    const uint8_t* pu8Start;
    size_t sizetLength;
    uint32_t u32Questions;
    COsDnsRecordMgr* pmgr;
    OsDnsRecord* prec;
    bool blFirst;
};

int64_t s_llNow = 1;
int64_t FuzzNow()
{
    return s_llNow;
}

void CheckName(const char* a_szName)
{
    if (strnlen(a_szName, OS_MDNS_NAMESIZE) >= OS_MDNS_NAMESIZE)
    {
        std::abort();
    }
}

bool OnQuestion(void* a_pv, const OsMdnsQuestion* a_pq)
{
    CheckName(a_pq->szName);
    static_cast<Bounds*>(a_pv)->u32Questions++;
    // A name whose labels hold no dot is written back and must read the same.
    uint8_t au8[300];
    if (!OsMdnsWriteHeader(au8, sizeof(au8), 1))
    {
        std::abort();
    }
    size_t sizet = OsMdnsWriteQuestion(au8, sizeof(au8), OS_MDNS_HEADERSIZE, a_pq->szName, a_pq->usType,
                                       a_pq->usClass);
    if (sizet)
    {
        OsMdnsQuestion osmdnsquestion;
        if (!OsMdnsFirstQuestion(au8, sizet, &osmdnsquestion) ||
            std::strcmp(osmdnsquestion.szName, a_pq->szName) != 0 || osmdnsquestion.usClass != a_pq->usClass)
        {
            std::abort();
        }
    }
    return true;
}

bool OnRecord(void* a_pv, const OsMdnsRecord* a_pr)
{
    const Bounds* pbounds = static_cast<const Bounds*>(a_pv);
    CheckName(a_pr->szName);
    CheckName(a_pr->szTarget);
    if (a_pr->pu8Data < pbounds->pu8Start ||
        a_pr->pu8Data + a_pr->usDataLength > pbounds->pu8Start + pbounds->sizetLength || a_pr->ulTtl > 0x7FFFFFFFu)
    {
        std::abort();
    }
    uint32_t u32Offset = 0;
    uint32_t u32Count = 0;
    const uint8_t* pu8 = nullptr;
    uint32_t u32Length = 0;
    while (OsMdnsTxtNext(a_pr, &u32Offset, &pu8, &u32Length))
    {
        u32Count++;
    }
    if (a_pr->usType == OS_MDNS_TYPE_TXT && u32Count != a_pr->ulTxtCount)
    {
        std::abort();
    }
    OsNicAddress osnicaddress{};
    osnicaddress.ulIndex = a_pr->usClass & 3; // a few adapters
    Bounds* pboundsStore = static_cast<Bounds*>(a_pv);
    if (OsDnsRecordFromMdns(pboundsStore->prec, a_pr, &osnicaddress))
    {
        pboundsStore->pmgr->Update(pboundsStore->prec, pboundsStore->blFirst, !pboundsStore->blFirst);
        pboundsStore->blFirst = false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    // An exact-size heap copy, so that any read past the end is caught.
    std::vector<uint8_t> vecu8(a_pu8Data, a_pu8Data + a_sizetData);
    const uint8_t* pu8 = vecu8.empty() ? nullptr : vecu8.data();
    static COsDnsRecordMgr* s_pmgr = [] {
        auto* pmgr = new COsDnsRecordMgr();
        pmgr->SetClockForTest(FuzzNow);
        return pmgr;
    }();
    static OsDnsRecord* s_prec = new OsDnsRecord();
    static OsUsbFind* s_posusbfind = new OsUsbFind();
    Bounds bounds = {pu8, a_sizetData, 0, s_pmgr, s_prec, true};
    OsMdnsVisitor osmdnsvisitor = {OnQuestion, OnRecord, &bounds};
    OsMdnsHeader osmdnsheader;
    eosmdnsparse eosmdnsparseResult = OsMdnsParse(pu8, a_sizetData, &osmdnsheader, &osmdnsvisitor);
    if (eosmdnsparseResult == OS_MDNSPARSE_OK && bounds.u32Questions != osmdnsheader.usQuestions)
    {
        std::abort();
    }
    if (!bounds.blFirst)
    {
        s_pmgr->UpdateAndUnlock();
    }
    for (OsDnsRecord* p = s_pmgr->DeviceGetFirst("fuzz", __FILE_NAME__, __LINE__, s_posusbfind, true); p;
         p = s_pmgr->DeviceGetNext(p, s_posusbfind))
    {
        if (s_posusbfind->achTxt[sizeof(s_posusbfind->achTxt) - 1] != 0 ||
            strnlen(s_posusbfind->szDeviceFriendlyName, sizeof(s_posusbfind->szDeviceFriendlyName)) ==
                sizeof(s_posusbfind->szDeviceFriendlyName) ||
            s_posusbfind->lVid > 0xFFFF || s_posusbfind->lPid > 0xFFFF)
        {
            std::abort();
        }
    }
    s_pmgr->Unlock();
    // Every record runs out before the next input.
    s_llNow += 1LL << 32;
    s_pmgr->Update(nullptr, true, false);
    s_pmgr->UpdateAndUnlock();
    if (!s_pmgr->IsEmpty())
    {
        std::abort();
    }
    OsMdnsQuestion osmdnsquestion;
    bool blFirst = OsMdnsFirstQuestion(pu8, a_sizetData, &osmdnsquestion);
    if (blFirst != (eosmdnsparseResult == OS_MDNSPARSE_OK && osmdnsheader.usQuestions > 0))
    {
        std::abort();
    }
    return 0;
}
