// Presence of the open device as the slot file or the family list shows it,
// and the device's moves between its connections. The open device is the
// chosen record; its current form (the work record) starts as the chosen
// record and follows each change Online takes. Connections rank usb, ether,
// wifi, then a static address: a listed entry of a lower rank is taken only
// while no higher one is there.
#include "os_cosusbprobepnplist.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"

#include <cstring>

namespace
{
constexpr uint32_t OS_CFGKEY_FORCEONLINEIGNOREWIRE = 138;
constexpr int32_t OS_PNPONLINE_PAUSEMS = 1000;
constexpr int32_t OS_PNPONLINE_LOCKMS = 10000;
constexpr size_t OS_PNPONLINE_POLLSIZE = 65536;
// ChangeToList uses only the length of this constant, 41, for its buffer; the text it inserts is
// written out there again. The two must stay the same, or the buffer no longer fits.
constexpr char OS_PNPONLINE_MARKER[] = "<vqscannerservice>true</vqscannerservice>";

// Counts matches that do not overlap. a_szPart must not be empty, because the search would then
// advance by nothing and never end.
size_t Occurrences(const char* a_szText, const char* a_szPart)
{
    size_t sizetCount = 0;
    const size_t sizetPart = std::strlen(a_szPart);
    for (const char* sz = std::strstr(a_szText, a_szPart); sz; sz = std::strstr(sz + sizetPart, a_szPart))
    {
        ++sizetCount;
    }
    return sizetCount;
}

// The change text as a device-list text the list reader takes, in a buffer
// sized to it (OS_MEM_FREE); null (logged) when a replacement fails.
char* ChangeToList(const char* a_szChange)
{
    const size_t sizetMarker = sizeof(OS_PNPONLINE_MARKER) - 1;
    // "devicelist>" is one character longer than "pnpchange>", so each match needs one more byte,
    // and each "</folder>" needs the marker's 41. A change text with one start tag, one end tag
    // and one folder needs its length + 1 + 2 + 41 bytes.
    const size_t sizetBuffer = std::strlen(a_szChange) + 1 + Occurrences(a_szChange, "pnpchange>") +
                               Occurrences(a_szChange, "</folder>") * sizetMarker;
    char* szList = static_cast<char*>(OS_MEM_ALLOC(sizetBuffer));
    if (!szList)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return nullptr;
    }
    SStrCpy(szList, sizetBuffer, a_szChange);
    // The pattern has no leading bracket, so one call renames both the start and the end tag.
    EOSSTS eosstsList = SStrReplace(szList, sizetBuffer, "pnpchange>", "devicelist>", true);
    EOSSTS eosstsMarker = SStrReplace(szList, sizetBuffer, "</folder>",
                                      "</folder><vqscannerservice>true</vqscannerservice>", true);
    // A text with nothing to replace is still usable, so OS_STS_NOTFOUND is accepted from both
    // calls.
    if ((eosstsList != OS_STS_SUCCESS && eosstsList != OS_STS_NOTFOUND) ||
        (eosstsMarker != OS_STS_SUCCESS && eosstsMarker != OS_STS_NOTFOUND))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> SStrReplace failed...%d %d", static_cast<int>(eosstsList),
               static_cast<int>(eosstsMarker));
        OS_MEM_FREE(szList);
        return nullptr;
    }
    return szList;
}

// Loads a device-list text into a new list (deleted by the caller); null (logged) on failure.
COsDeviceList* LoadList(const char* a_szText, const char* a_szPath)
{
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        return nullptr;
    }
    // a_szPath is only a label for the log; the content comes from a_szText alone.
    EOSSTS eossts = posdevicelist->Load(false, a_szText);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Load failed...%d <%s>", static_cast<int>(eossts), a_szPath);
        // The same variable is returned below, so the null result on failure depends on
        // OS_USB_DELETE resetting the pointer.
        OS_USB_DELETE(posdevicelist);
    }
    return posdevicelist;
}
} // namespace

// Compares with the chosen record, not the work record, so the identity stays fixed while the
// connection changes. Unless the setting is nonzero an entry must have the chosen wire, which
// means that moves to another wire depend on it.
bool COsUsbProbePnpList::Matches(const OsUsbFind& a_osusbfindEntry) const
{
    const OsUsbFind& r = m_osusbinfoChosen.osusbfind;
    const bool blIgnoreWire = g_poscfg && g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEONLINEIGNOREWIRE) != 0;
    if ((!blIgnoreWire && a_osusbfindEntry.eosusbwire != r.eosusbwire) || a_osusbfindEntry.lVid != r.lVid ||
        a_osusbfindEntry.lPid != r.lPid)
    {
        return false;
    }
    // Serial numbers decide only if both sides have one and neither is USB. An ether entry and a
    // wifi device with different serials do not match, while a USB entry and a wifi device are
    // matched by vid and pid alone.
    if (a_osusbfindEntry.szSerialNumber[0] && r.szSerialNumber[0] && a_osusbfindEntry.eosusbwire != OS_USBWIRE_USB &&
        r.eosusbwire != OS_USBWIRE_USB)
    {
        return std::strcmp(a_osusbfindEntry.szSerialNumber, r.szSerialNumber) == 0;
    }
    return true;
}

// Called once per matching entry, with the wire values used as bits that add up in a_piTaken. If
// ether is listed before USB, both bits end up set and the USB entry is applied last; if USB comes
// first, the ether entry is passed over.
void COsUsbProbePnpList::ApplyRules(const OsUsbFind& a_osusbfindEntry, int32_t a_i32Current,
                                    OsUsbFind* a_posusbfindCandidate, int* a_piTaken)
{
    const OsUsbFind& e = a_osusbfindEntry;
    auto take = [&](int a_iKind, const char* a_szWork, const char* a_szEntry) {
        *a_piTaken |= a_iKind;
        // Only the log line depends on a difference; the entry is applied even when the name has
        // not changed.
        if (std::strcmp(a_szWork, a_szEntry) != 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> changing device: %s --> %s", a_szWork, a_szEntry);
        }
        OsUsbFindCopy(a_posusbfindCandidate, &e);
    };
    const int iAbove = *a_piTaken | a_i32Current; // connections taken or current
    // A device file name marks the entry as USB whatever its wire field says, and nothing outranks
    // it.
    if (e.szDevicefilename[0])
    {
        take(OS_USBWIRE_USB, m_osusbfindWork.szDevicefilename, e.szDevicefilename);
    }
    else if (e.szMdnsName[0] && e.eosusbwire == OS_USBWIRE_ETHER)
    {
        // Only a higher rank blocks an entry. A current ether connection does not stop another
        // ether entry from being taken.
        if (!(iAbove & OS_USBWIRE_USB))
        {
            take(OS_USBWIRE_ETHER, m_osusbfindWork.szMdnsName, e.szMdnsName);
        }
    }
    else if (e.szMdnsName[0] && e.eosusbwire == OS_USBWIRE_WIFI)
    {
        if (!(iAbove & (OS_USBWIRE_USB | OS_USBWIRE_ETHER)))
        {
            take(OS_USBWIRE_WIFI, m_osusbfindWork.szMdnsName, e.szMdnsName);
        }
    }
    else if (e.szIpdns[0])
    {
        if (iAbove & (OS_USBWIRE_USB | OS_USBWIRE_ETHER | OS_USBWIRE_WIFI))
        {
            OsUsbFindCopy(a_posusbfindCandidate, &e);
        }
        else
        {
            take(OS_USBPIPE_STATICIP, m_osusbfindWork.szHost, e.szHost);
        }
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "Not sure how we got here...");
    }
}

// A family list shows what is present and not what changed, so nothing is carried over from the
// current connection. Online ignores the return value: after a failed read a_piTaken is still
// zero, and the device counts as absent.
bool COsUsbProbePnpList::OnlineFamilyList(const char* a_szPath, OsUsbFind* a_posusbfindCandidate, int* a_piTaken)
{
    char* szText = nullptr;
    size_t sizetRead = 0;
    EOSSTS eossts = OsLogReadFile(a_szPath, &szText, true, 0, &sizetRead, OS_PNPONLINE_LOCKMS);
    if (eossts != OS_STS_SUCCESS || !szText)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "OsFileReadFile failed...%d <%s>", static_cast<int>(eossts), a_szPath);
        if (szText)
        {
            OS_MEM_FREE(szText);
        }
        return false;
    }
    COsDeviceList* posdevicelist = LoadList(szText, a_szPath);
    OS_MEM_FREE(szText);
    if (!posdevicelist)
    {
        return false;
    }
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsUsbProbePnpList::Online", __FILE_NAME__, __LINE__); p;
         p = posdevicelist->LinkGetNext(p))
    {
        if (Matches(*p) && DeviceIsSound(*p, nullptr))
        {
            // The change mark belongs to the list entry and must not travel into the candidate
            // record.
            p->lPnp = 0;
            // Zero is passed as the current connection, so ranks are weighed only among the
            // entries of this file.
            ApplyRules(*p, 0, a_posusbfindCandidate, a_piTaken);
        }
    }
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);
    return true;
}

// Handles a change text from the slot file. When a_pblDone stays true the return value is the
// final answer; when it is false, Online finishes the work from a_piTaken and the candidate.
bool COsUsbProbePnpList::OnlinePnpList(OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindCandidate, int* a_piTaken,
                                       bool* a_pblDone)
{
    *a_pblDone = true;
    // Each call begins with this pause, which keeps a caller that asks in a loop from polling
    // without a break.
    OS_SLEEP(OS_PNPONLINE_PAUSEMS);
    // Emptied early so that the returns for an absent device leave no old data with the caller.
    if (a_posusbfind)
    {
        std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    }
    // The whole buffer is zeroed on each call, so no text of the previous poll remains and an
    // untouched buffer reads as empty.
    m_strPoll.assign(OS_PNPONLINE_POLLSIZE, '\0');
    if (!m_posusbpnplist ||
        m_posusbpnplist->Poll(m_strPoll.data(), m_strPoll.size(), true, false) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Poll failed...");
        // m_iFoundCount doubles as the online state here: zero is offline, anything else online. A
        // failed poll therefore also makes later polls without changes report offline.
        m_iFoundCount = 0;
        return false;
    }
    // No text means no change since the last poll, so the earlier state is repeated along with the
    // work record.
    if (!m_strPoll[0])
    {
        if (m_iFoundCount == 0)
        {
            return false;
        }
        if (a_posusbfind)
        {
            OsUsbFindAssign(a_posusbfind, &m_osusbfindWork);
        }
        return true;
    }
    char* szList = ChangeToList(m_strPoll.c_str());
    if (!szList)
    {
        return false;
    }
    COsDeviceList* posdevicelist = LoadList(szList, "pnp.list");
    OS_MEM_FREE(szList);
    if (!posdevicelist)
    {
        return false;
    }
    // Removals are collected in a walk of their own before any entry is applied, so the result
    // does not depend on the order of the entries in the text.
    int iRemoved = 0;
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsUsbProbePnpList::Online", __FILE_NAME__, __LINE__); p;
         p = posdevicelist->LinkGetNext(p))
    {
        if (p->lPnp == 2 && Matches(*p))
        {
            iRemoved |= p->eosusbwire;
        }
    }
    // The current connection counts only while the device is online and its wire was not removed.
    // If a USB device is removed and ether is added in one text, this becomes 0 and ether can be
    // taken; without the removal the USB bit would block it.
    const int32_t i32Current =
        m_iFoundCount != 0 && !(iRemoved & m_osusbfindWork.eosusbwire) ? m_osusbfindWork.eosusbwire : 0;
    // The lock of the first walk is still held, so this call passes false as its last argument,
    // and the single LinkUnlock below ends both walks.
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsUsbProbePnpList::Online", __FILE_NAME__, __LINE__,
                                                           false);
         p; p = posdevicelist->LinkGetNext(p))
    {
        if (p->lPnp != 2 && Matches(*p) && DeviceIsSound(*p, nullptr))
        {
            p->lPnp = 0;
            ApplyRules(*p, i32Current, a_posusbfindCandidate, a_piTaken);
        }
    }
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);
    if (iRemoved || *a_piTaken)
    {
        *a_pblDone = false; // reported from the connection taken, or lost
        // Online does not use this value when done is false; it tests a_piTaken itself.
        return *a_piTaken != 0;
    }
    // The text held nothing for this device, so the state is what it was before the poll.
    if (m_iFoundCount == 0)
    {
        return false;
    }
    if (a_posusbfind)
    {
        OsUsbFindAssign(a_posusbfind, &m_osusbfindWork);
    }
    return true;
}

bool COsUsbProbePnpList::Online(OsUsbFind* a_posusbfind, COsFile* a_posfile)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OsUsbFind osusbfindCandidate;
    // The candidate starts as the current form and the rules change only this copy, so the work
    // record stays intact until a connection has really been taken.
    OsUsbFindAssign(&osusbfindCandidate, &m_osusbfindWork);
    // Without a monitored file the path stays empty, which leads to the slot file branch.
    char szPath[OS_PATH_SIZE] = "";
    if (a_posfile)
    {
        a_posfile->MonitorInfo(nullptr, szPath, sizeof(szPath), nullptr, nullptr, nullptr);
    }
    int iTaken = 0;
    if (std::strstr(szPath, ".pnp.list"))
    {
        OnlineFamilyList(szPath, &osusbfindCandidate, &iTaken);
    }
    else
    {
        bool blDone = false;
        bool blOnline = OnlinePnpList(a_posusbfind, &osusbfindCandidate, &iTaken, &blDone);
        if (blDone)
        {
            return blOnline;
        }
    }
    // The device goes offline, but the work record keeps its last form for a later return.
    if (!iTaken)
    {
        m_iFoundCount = 0;
        return false;
    }
    // Marks the device as online for the next call, where OnlinePnpList reads the count when a
    // poll brings no change.
    m_iFoundCount = 1;
    if (a_posusbfind)
    {
        OsUsbFindAssign(a_posusbfind, &osusbfindCandidate);
    }
    // The new form is stored last and becomes the base for the next call's candidate and ranking.
    OsUsbFindCopy(&m_osusbfindWork, &osusbfindCandidate);
    return true;
}
