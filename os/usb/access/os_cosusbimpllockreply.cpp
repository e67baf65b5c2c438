// The lock exchange's texts: building the requests, reading the replies.
#include "os_cosusbimpllock.h"

#include "os_cosstring.h"
#include "os_cosxmltask.h"
#include "os_cosxmlvalue.h"

#include <cstring>

namespace
{
// Builds the XML texts of the lock exchange and turns a reply into an OsUsbLockReply.
// OsUsbLockReplyRead fills the whole struct once, and the two predicates then work on that struct
// alone, so they must be called after it. The waking counters stay as text in the struct and
// become numbers only when OsUsbLockWakingExpired asks.
struct StatusName
{
    const char* szName;
    ::eosusblockreply eosusblockreply;
};

// Matched by exact, case-sensitive comparison; a status without a row here stays
// OS_USBLOCKREPLY_OTHER.
constexpr StatusName s_astatusname[] = {
    {"success", OS_USBLOCKREPLY_SUCCESS},
    {"busy", OS_USBLOCKREPLY_BUSY},
    {"waking", OS_USBLOCKREPLY_WAKING},
    {"notowner", OS_USBLOCKREPLY_NOTOWNER},
};

// A whole text of decimal digits within the limit; an empty text, or a
// refused one, gives the fallback.
uint64_t Decimal(const char* a_szText, uint64_t a_u64Limit, uint64_t a_u64Fallback, const char* a_szField)
{
    uint64_t u64Value = a_u64Fallback;
    if (a_szText[0])
    {
        SStrToNumber(a_szText, 10, 0, a_u64Limit, a_szField, &u64Value);
    }
    return u64Value;
}
} // namespace

// A null reply is read as an empty text, which gives OS_USBLOCKREPLY_OTHER and no ids. The target
// is reset first, so nothing from an earlier reply survives.
void OsUsbLockReplyRead(const char* a_szReply, OsUsbLockReply* a_posusblockreply)
{
    OsUsbLockReply& reply = *a_posusblockreply;
    reply = OsUsbLockReply();
    reply.eosusblockreply = OS_USBLOCKREPLY_OTHER;
    const char* szReply = a_szReply ? a_szReply : "";
    // The vendor tag alone decides whether ids count as present; the product is then read and
    // later compared too.
    if (std::strstr(szReply, "<vid>"))
    {
        char szId[32] = "";
        reply.blIds = 1;
        OsXmlGetValue(szReply, "<vid>", "</vid>", szId, true);
        reply.u16Vid = static_cast<uint16_t>(OsUsbIdNumber(szId, "vid"));
        // Cleared so that a missing product tag cannot leave the vendor's text to be read as the
        // product.
        szId[0] = 0;
        OsXmlGetValue(szReply, "<pid>", "</pid>", szId, true);
        reply.u16Pid = static_cast<uint16_t>(OsUsbIdNumber(szId, "pid"));
    }
    OsXmlGetValue(szReply, "<status>", "</status>", reply.szStatus, true);
    for (const StatusName& statusname : s_astatusname)
    {
        if (std::strcmp(reply.szStatus, statusname.szName) == 0)
        {
            reply.eosusblockreply = statusname.eosusblockreply;
            break;
        }
    }
    OsXmlGetValue(szReply, "<wakingcount>", "</wakingcount>", reply.szWakingCount, true);
    OsXmlGetValue(szReply, "<wakingmax>", "</wakingmax>", reply.szWakingMax, true);
    char szLockId[32] = "";
    OsXmlGetValue(szReply, "<lockid>", "</lockid>", szLockId, true);
    reply.u32LockId = static_cast<uint32_t>(Decimal(szLockId, UINT32_MAX, 0, "lockid"));
    reply.blInquiry = std::strstr(szReply, "<reportinquiry>") ? 1 : 0;
}

bool OsUsbLockWakingExpired(const OsUsbLockReply& a_osusblockreply)
{
    // Both are at most 15 digits, so the sum cannot overflow.
    uint64_t u64Count = Decimal(a_osusblockreply.szWakingCount, UINT64_MAX / 2, 0, "wakingcount");
    // An absent maximum counts as 0. The margin of 3 means that with a maximum of 5 a count of 7
    // goes on waiting and 8 has expired; with both texts empty, 0 >= 3 is false.
    uint64_t u64Max = Decimal(a_osusblockreply.szWakingMax, UINT64_MAX / 2, 0, "wakingmax");
    return u64Count >= u64Max + 3;
}

// An expected id of 0 matches anything, and a reply without ids never mismatches. Only the low 16
// bits are compared, so an expected 0x11234 agrees with a reply's 0x1234.
bool OsUsbLockIdsMismatch(const OsUsbLockReply& a_osusblockreply, uint32_t a_u32Vid, uint32_t a_u32Pid)
{
    if (!a_osusblockreply.blIds)
    {
        return false;
    }
    return (a_u32Vid != 0 && (a_u32Vid & 0xffff) != a_osusblockreply.u16Vid) ||
           (a_u32Pid != 0 && (a_u32Pid & 0xffff) != a_osusblockreply.u16Pid);
}

void OsUsbLockRequestBuild(COsXmlTask* a_posxmltask, const char* a_szUserName, const char* a_szPcid,
                           bool a_blInquiry)
{
    a_posxmltask->TaskBegin(0, 0, nullptr);
    a_posxmltask->TagOpen("resourcelock", 1);
    a_posxmltask->TagValueCdata("userid", a_szUserName ? a_szUserName : "");
    if (a_blInquiry)
    {
        a_posxmltask->TagValue("getinquiry", "true");
    }
    a_posxmltask->TagValueAuto("pcid", a_szPcid ? a_szPcid : "");
    a_posxmltask->TagClose("resourcelock");
    a_posxmltask->TaskEnd();
}

void OsUsbUnlockRequestBuild(COsXmlTask* a_posxmltask, uint32_t a_u32TaskId, uint32_t a_u32LockId)
{
    char szLockId[16];
    SStrPrintf(szLockId, sizeof(szLockId), "%u", a_u32LockId);
    a_posxmltask->TaskBegin(0, 0, nullptr);
    // The top bit is dropped so that the signed id is never negative: 0x80000005 becomes 5.
    a_posxmltask->SetTaskId(static_cast<int32_t>(a_u32TaskId & 0x7fffffffu));
    a_posxmltask->TagOpen("resourceunlock", 1);
    a_posxmltask->TagValue("lockid", szLockId);
    a_posxmltask->TagClose("resourceunlock");
    a_posxmltask->TaskEnd();
}
