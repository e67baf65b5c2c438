// Questions put to pnp.list's slots: a device of a key, the slot of a device
// text, whether a device file is free, the serial numbers; and the button
// events recorded in a device's slot text.
#include "os_cosusbpnplist.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmlvalue.h"

#include <strings.h>

#include <cstring>
#include <string>

namespace
{
// Answers questions about the devices published in pnp.list and rewrites the events part of a
// device's text. Find, GetSlot, IsResourceAvailable and UpdateEvents take the whole-file lock,
// read the file afresh into m_vchCurrent, work on the slot texts of that image and unlock before
// they return. GetSerialNumbers takes no lock and uses the image of the last reading as it stands.
// Slot walks over the whole file start at 1, because slot 0 holds the header, which also lets 0
// mean "no slot". Element values go through Value, Number, Id and AdapterIndex, which turn slot
// text into fixed-size fields.
constexpr char OS_PNPLIST_DEVICEEND[] = "</device>";

// The value of the element (CDATA removed) into the field; empty when it is
// missing or does not fit. False when the element is there but its value did
// not fit (or is not closed): such a value must not match as if it were empty.
template <size_t N>
bool Value(const std::string& a_strText, const char* a_szElement, char (&a_szOut)[N])
{
    // The two failing cases differ: a plain missing element is fine and gives true, while an
    // opening tag without a readable value gives false. Callers that compare the field as a
    // wildcard have to check the result.
    switch (OsXmlReadElement(a_strText.c_str(), a_szElement, a_szOut))
    {
    case OS_XML_VALUE_TOOLONG: return false;
    case OS_XML_VALUE_MISSING: return a_strText.find(std::string("<") + a_szElement + ">") == std::string::npos;
    default: return true;
    }
}

// A number of the element: hexadecimal (an optional "0x") or decimal, at
// most a_u32Max; 0 when it is missing, not a number or out of range.
uint32_t Number(const std::string& a_strText, const char* a_szElement, int a_iBase, uint32_t a_u32Max)
{
    char szValue[32] = "";
    // The result is not needed here: an empty value skips the conversion, and the number stays 0.
    Value(a_strText, a_szElement, szValue);
    uint32_t u32 = 0;
    if (szValue[0])
    {
        SStrToNumber(szValue, a_iBase, 0, a_u32Max, a_szElement, &u32);
    }
    return u32;
}

// Vendor and product ids are 16-bit and written in hexadecimal: "04a9" and "0x04a9" both give
// 1193, while "10000" lies above 0xffff and gives 0.
uint32_t Id(const std::string& a_strText, const char* a_szElement)
{
    return Number(a_strText, a_szElement, 16, 0xffff);
}

// Decimal, unlike the ids. A missing index gives 0, which Find takes as "any adapter".
uint32_t AdapterIndex(const std::string& a_strText)
{
    return Number(a_strText, "adapterindex", 10, UINT32_MAX);
}

// The element that a slot's text must contain to be of the key's wire. For an unlisted wire the
// null result keeps Find's loop from starting, so the search ends as not found.
const char* WireElement(int32_t a_i32Wire)
{
    switch (a_i32Wire)
    {
    case OS_USBWIRE_USB:
        return "<usb>";
    case OS_USBWIRE_ETHER:
        return "<ether>";
    case OS_USBWIRE_WIFI:
        return "<wifi>";
    case OS_USBPIPE_STATICIP:
        return "<staticip>";
    default:
        return nullptr;
    }
}

// Locks the file and reads it afresh; the caller unlocks on success only.
EOSSTS LockAndRead(COsUsbPnpList* a_posusbpnplist, const char* a_szLockFailed, const char* a_szReadFailed)
{
    // Both failures are reported as busy, so a caller can't tell a lock held elsewhere from a file
    // that could not be read.
    if (a_posusbpnplist->Lock() != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "%s", a_szLockFailed);
        return OS_STS_BUSY;
    }
    // FileRead also empties slots whose publisher is gone, so callers search only what is left
    // after that clean-up. Its false argument leaves the earlier image in place as the previous
    // reading.
    if (a_posusbpnplist->FileRead(false) != OS_STS_SUCCESS)
    {
        // The lock is given back here because callers return at once on failure and don't unlock.
        a_posusbpnplist->Unlock();
        OS_LOG_DBG(OS_LOG_DEBUG, "%s", a_szReadFailed);
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}
} // namespace

// Works in two modes. With a_blOwn the key is ignored and the record is filled from this object's
// own slots; otherwise the slots are searched for the first device that fits the key. The output
// record is written only on success.
EOSSTS COsUsbPnpList::Find(OsUsbInfo* a_posusbinfo, const OsUsbFind* a_posusbfindKey, bool a_blOwn)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Find: enter...");
    if (!a_posusbinfo || (!a_blOwn && !a_posusbfindKey))
    {
        return OS_STS_FILENOTFOUND;
    }
    if (LockAndRead(this, "usbpnp>>> Find: exit (FileLock failed)...", "usbpnp>>> Find: exit (FileRead failed)...") !=
        OS_STS_SUCCESS)
    {
        return OS_STS_BUSY;
    }
    if (a_blOwn)
    {
        // Cleared first, so elements missing from the own text stay empty. Without an own entry
        // the loop does not run, and the caller gets success with an all-zero record.
        std::memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
        OsUsbFind& r = a_posusbinfo->osusbfind;
        // The names of the own entry; where one of them is missing the ids
        // are taken too and the walk ends.
        for (uint32_t u32Slot = m_u32OwnFirst; u32Slot < m_u32OwnFirst + m_u32OwnCount; ++u32Slot)
        {
            std::string strText = SlotText(m_vchCurrent, m_u32SlotSize, u32Slot);
            Value(strText, "devicefilename", r.szDevicefilename);
            Value(strText, "mdnsname", r.szMdnsName);
            Value(strText, "ipdns", r.szIpdns);
            if (!r.szDevicefilename[0] || !r.szMdnsName[0] || !r.szIpdns[0])
            {
                r.lAdapterIndex = AdapterIndex(strText);
                r.lVid = Id(strText, "vid");
                r.lPid = Id(strText, "pid");
                Value(strText, "serialnumber", r.szSerialNumber);
                break;
            }
        }
        Unlock();
        return OS_STS_SUCCESS;
    }

    const char* szWire = WireElement(a_posusbfindKey->eosusbwire);
    EOSSTS eossts = OS_STS_FILENOTFOUND;
    // The first fitting slot wins, because success ends the loop; later slots that would fit too
    // are not looked at.
    for (uint32_t u32Slot = 1; u32Slot < m_u32Slots && szWire && eossts != OS_STS_SUCCESS; ++u32Slot)
    {
        std::string strText = SlotText(m_vchCurrent, m_u32SlotSize, u32Slot);
        if (!COsUsbPnpList::IsDeviceText(strText) || strText.find(szWire) == std::string::npos)
        {
            continue;
        }
        OsUsbFind slot{};
        slot.lAdapterIndex = AdapterIndex(strText);
        slot.lVid = Id(strText, "vid");
        slot.lPid = Id(strText, "pid");
        // An empty serial number or ad-hoc flag matches any key: one that
        // did not fit is no device of any key.
        if (!Value(strText, "serialnumber", slot.szSerialNumber) || !Value(strText, "nicguid", slot.szNicGuid) ||
            !Value(strText, "ssidnamehex", slot.osusbssid.szSsidNameHex) ||
            !Value(strText, "ssidadhoc", slot.szSsidAdhoc))
        {
            continue;
        }
        // The result can be ignored: the network is compared by its hexadecimal name only, and the
        // plain name merely serves to derive that when it is missing.
        Value(strText, "ssidname", slot.osusbssid.szSsidName);
        char szHex[sizeof(slot.osusbssid.szSsidNameHex)];
        // Copied out first, since the call below gets the whole osusbssid to fill and its source
        // text would otherwise lie inside that same structure. The plain name is copied for the
        // same reason.
        std::memcpy(szHex, slot.osusbssid.szSsidNameHex, sizeof(szHex));
        if (szHex[0])
        {
            OsUsbSsidFromHex(&slot.osusbssid, szHex);
        }
        else if (slot.osusbssid.szSsidName[0])
        {
            char szName[sizeof(slot.osusbssid.szSsidName)];
            std::memcpy(szName, slot.osusbssid.szSsidName, sizeof(szName));
            OsUsbSsidFromString(&slot.osusbssid, szName);
        }
        const OsUsbFind& k = *a_posusbfindKey;
        // Zero on either side fits any adapter: slot 0 with key 3 passes, and so does slot 2 with
        // key 0, but slot 2 with key 3 does not.
        bool blAdapter = slot.lAdapterIndex == k.lAdapterIndex || slot.lAdapterIndex == 0 || k.lAdapterIndex == 0;
        // The ids have no wildcard. A slot without a vid reads as 0 and fits only a key whose vid
        // is 0.
        bool blIds = slot.lVid == k.lVid && slot.lPid == k.lPid;
        // An empty serial number on either side fits any, so a key without one takes the first
        // device with the right wire, ids and adapter.
        bool blSerial = std::strcmp(slot.szSerialNumber, k.szSerialNumber) == 0 || !slot.szSerialNumber[0] ||
                        !k.szSerialNumber[0];
        // An ad-hoc network device is the key's only on the same adapter and network.
        bool blAdhoc = std::strcmp(slot.szSsidAdhoc, "true") != 0 ||
                       (strcasecmp(slot.szNicGuid, k.szNicGuid) == 0 &&
                        std::strcmp(slot.osusbssid.szSsidNameHex, k.osusbssid.szSsidNameHex) == 0);
        if (blAdapter && blIds && blSerial && blAdhoc)
        {
            std::memset(a_posusbinfo, 0, sizeof(*a_posusbinfo));
            // The caller gets its own key back, not the slot's values; the slot only proves that
            // the device is published. The connection and probe state are then set on top of the
            // copy.
            a_posusbinfo->osusbfind = k;
            a_posusbinfo->osusbfind.eosusbconnection = 1;
            a_posusbinfo->lProbeState = 2;
            eossts = OS_STS_SUCCESS;
        }
    }
    // Reached with and without a match, as the loop has no early return that would keep the lock.
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, eossts == OS_STS_SUCCESS ? "usbpnp>>> Find: exit (success)..."
                                                      : "usbpnp>>> Find: exit (not found)...");
    return eossts;
}

// Serial numbers are compared exactly here, unlike in Find: an empty one fits only a slot whose
// own is empty. The lock is gone when the number is returned, so it describes the file as it was
// at this reading.
uint32_t COsUsbPnpList::GetSlot(const char* a_szText)
{
    if (!a_szText || !a_szText[0])
    {
        return 0;
    }
    std::string strText(a_szText);
    uint32_t u32Vid = Id(strText, "vid");
    uint32_t u32Pid = Id(strText, "pid");
    char szSerial[64] = "";
    // Checked before the lock is taken: a serial number that does not fit can't be compared, and
    // as an empty text it would match devices that have none.
    if (!Value(strText, "serialnumber", szSerial))
    {
        return 0;
    }
    if (LockAndRead(this, "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileLock failed)...",
                    "usbpnp>>> COsUsbPnpList::GetSlot: exit (FileRead failed)...") != OS_STS_SUCCESS)
    {
        return 0;
    }
    uint32_t u32Found = 0;
    for (uint32_t u32Slot = 1; u32Slot < m_u32Slots && !u32Found; ++u32Slot)
    {
        std::string strSlot = SlotText(m_vchCurrent, m_u32SlotSize, u32Slot);
        char szSlotSerial[64] = "";
        // A slot whose serial number does not fit is passed over for the same reason, before its
        // ids are looked at.
        if (COsUsbPnpList::IsDeviceText(strSlot) && Value(strSlot, "serialnumber", szSlotSerial) &&
            Id(strSlot, "vid") == u32Vid && Id(strSlot, "pid") == u32Pid && std::strcmp(szSlotSerial, szSerial) == 0)
        {
            u32Found = u32Slot;
        }
    }
    Unlock();
    if (u32Found)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbPnpList::GetSlot: exit (success)...%u", static_cast<unsigned>(u32Found));
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbPnpList::GetSlot: exit (fail)...");
    }
    return u32Found;
}

// A device file counts as free when some slot publishes it as its device file and no slot names it
// as its resource. Not published gives OS_STS_FILENOTFOUND, named as a resource gives OS_STS_BUSY.
EOSSTS COsUsbPnpList::IsResourceAvailable(const char* a_szDevicefilename)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> IsResourceAvailable: enter...");
    if (!a_szDevicefilename)
    {
        return OS_STS_FILENOTFOUND;
    }
    if (LockAndRead(this, "usbpnp>>> IsResourceAvailable: exit (FileLock failed)...",
                    "usbpnp>>> IsResourceAvailable: exit (FileRead failed)...") != OS_STS_SUCCESS)
    {
        return OS_STS_BUSY;
    }
    bool blDevice = false;
    bool blResource = false;
    // The walk goes through every slot, because the device and the slot that uses it can come in
    // either order. With "a" as the device file of slot 1 and the resource of slot 2, both flags
    // end up true and the answer is busy.
    for (uint32_t u32Slot = 1; u32Slot < m_u32Slots; ++u32Slot)
    {
        std::string strSlot = SlotText(m_vchCurrent, m_u32SlotSize, u32Slot);
        if (!COsUsbPnpList::IsDeviceText(strSlot))
        {
            continue;
        }
        char szValue[512] = "";
        Value(strSlot, "devicefilename", szValue);
        blDevice = blDevice || std::strcmp(szValue, a_szDevicefilename) == 0;
        Value(strSlot, "resourcedevicefilename", szValue);
        blResource = blResource || std::strcmp(szValue, a_szDevicefilename) == 0;
    }
    Unlock();
    // Tested before the resource flag, so a file that is named only as a resource is reported as
    // not found, not as busy.
    if (!blDevice)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> IsResourceAvailable: exit (not found)...");
        return OS_STS_FILENOTFOUND;
    }
    if (blResource)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> IsResourceAvailable: exit (busy)...");
        return OS_STS_BUSY;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> IsResourceAvailable: exit (success)...");
    return OS_STS_SUCCESS;
}

// Replaces the events in the text of the device that starts at a_u32Slot; a null a_szEvents
// removes them. The text has to stay within the slots the device already has, since the next slot
// can belong to another publisher.
EOSSTS COsUsbPnpList::UpdateEvents(uint32_t a_u32Slot, uint32_t a_u32Unused, const char* a_szEvents)
{
    (void)a_u32Unused;
    // Slot 0 holds the file's header, which must not be overwritten with device text.
    if (a_u32Slot == 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Trying to update slot 0...");
        return OS_STS_FAILURE;
    }
    if (Lock() != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
        return OS_STS_FAILURE;
    }
    if (FileRead(false) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
        Unlock();
        return OS_STS_FAILURE;
    }
    std::string strText;
    uint32_t u32Count = 0;
    // A slot beyond the end of the file leaves the text empty, so the search for the closing tag
    // fails and nothing is written.
    if (a_u32Slot < m_u32Slots)
    {
        // The size below rounds up with room for the NUL: with slots of 1024 bytes, a text of 1023
        // needs (1023 + 1024) / 1024 = 1 slot, and one of 1024 needs 2.
        strText = SlotText(m_vchCurrent, m_u32SlotSize, a_u32Slot);
        // The own entry has its slots on record; another publisher's spans
        // the slots its text and NUL need.
        u32Count = a_u32Slot == m_u32OwnFirst && m_u32OwnCount
                       ? m_u32OwnCount
                       : static_cast<uint32_t>((strText.size() + m_u32SlotSize) / m_u32SlotSize);
    }
    // Without a closing tag there is no device text to change. That counts as success, so a device
    // that went away in the meantime is no error for the caller.
    size_t sizetEnd = strText.find(OS_PNPLIST_DEVICEEND);
    if (sizetEnd == std::string::npos)
    {
        Unlock();
        return OS_STS_SUCCESS;
    }
    // The text is cut at the events, or at the closing tag when there are none, and then rebuilt:
    // "<device>A<events>x</events></device>" with "<events>y</events>" becomes
    // "<device>A<events>y</events></device>". Anything between the old events and the closing tag
    // is dropped, so the events must come last.
    size_t sizetEvents = strText.find("<events>");
    std::string strNew = strText.substr(0, sizetEvents != std::string::npos && sizetEvents < sizetEnd ? sizetEvents
                                                                                                      : sizetEnd) +
                         (a_szEvents ? a_szEvents : "") + OS_PNPLIST_DEVICEEND;
    if (u32Count == 0 || a_u32Slot + u32Count > m_u32Slots ||
        strNew.size() + 1 > static_cast<size_t>(u32Count) * m_u32SlotSize)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> events do not fit the slot...%u %u", static_cast<unsigned>(strNew.size() + 1),
               static_cast<unsigned>(u32Count * m_u32SlotSize));
        Unlock();
        return OS_STS_FAILURE;
    }
    // Slot by slot: each slot's data, never the lock area of the next.
    std::vector<char> vchNew(static_cast<size_t>(u32Count) * m_u32SlotSize, 0);
    // The rest of the buffer stays zero, which ends the text and wipes what a longer old text left
    // in the device's slots.
    std::memcpy(vchNew.data(), strNew.data(), strNew.size());
    EOSSTS eossts = OS_STS_SUCCESS;
    for (uint32_t u32Index = 0; u32Index < u32Count; ++u32Index)
    {
        if (WriteSlot(a_u32Slot + u32Index, vchNew.data() + static_cast<size_t>(u32Index) * m_u32SlotSize) !=
            OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Write failed...%d", static_cast<int>(a_u32Slot));
            eossts = OS_STS_FAILURE;
            break;
        }
    }
    // Runs after a failed write too, and still under the lock, so that the slots written so far go
    // out before others can take the file.
    if (m_posfile->Flush() != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Flush failed...%d", static_cast<int>(a_u32Slot));
        eossts = OS_STS_FAILURE;
    }
    Unlock();
    return eossts;
}

// Writes the serial numbers one after another, each ended by a NUL. "A1" and "B2" give 3 + 3 bytes
// plus the closing NUL, so 7 bytes are needed.
EOSSTS COsUsbPnpList::GetSerialNumbers(char* a_szOut, size_t a_sizetOut)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return OS_STS_BADARGUMENT;
    }
    // The zeros also supply the closing NUL, which the copy at the end does not include.
    std::memset(a_szOut, 0, a_sizetOut);
    std::string strList;
    for (uint32_t u32Slot = 1; u32Slot < m_u32Slots; ++u32Slot)
    {
        std::string strSlot = SlotText(m_vchCurrent, m_u32SlotSize, u32Slot);
        if (!COsUsbPnpList::IsDeviceText(strSlot))
        {
            continue;
        }
        char szSerial[64] = "";
        Value(strSlot, "serialnumber", szSerial);
        strList += szSerial;
        strList += '\0';
    }
    // The list ends with an empty text: two NULs after the last number.
    if (strList.size() + 1 > a_sizetOut)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> serial numbers do not fit...%u", static_cast<unsigned>(strList.size() + 1));
        // A list that does not fit is not handed out in part: the caller gets an empty one with
        // the error.
        std::memset(a_szOut, 0, a_sizetOut);
        return OS_STS_BUFFERTOOSMALL;
    }
    std::memcpy(a_szOut, strList.data(), strList.size());
    return OS_STS_SUCCESS;
}
