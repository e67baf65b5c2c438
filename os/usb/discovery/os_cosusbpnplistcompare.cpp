// What changed in pnp.list between two readings, as a <pnpchange> text:
// devices removed, added, and devices whose button events changed. A device
// is known by its model and the first of its device file, mDNS name and host
// name, so that a device published by two processes is one device.
#include "os_cosusbpnplist.h"

#include "os_coslog.h"
#include "os_costime.h"
#include "os_cosxmlvalue.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr char OS_PNPLIST_DEVICE[] = "<device>";
constexpr char OS_PNPLIST_DEVICEEND[] = "</device>";
constexpr char OS_PNPLIST_EVENTS[] = "<events>";
// A last-write time this close to the poll's clock (in file-time units)
// cannot show a later write of the same clock tick.
constexpr uint64_t OS_PNPLIST_RACYFILETIME = 2ull * 10000000ull;

// Model and first of device file, mDNS name, host name; empty (logged) when
// the text lacks them. A name that is there but does not fit ends the search
// with none: the next name could be another device's identity.
std::string Identity(const std::string& a_strText)
{
    char szModel[256] = "";
    char szName[256] = "";
    OsXmlGetValue(a_strText.c_str(), "<model>", "</model>", szModel, true);
    static const char* const s_aszNames[][2] = {
        {"<devicefilename>", "</devicefilename>"}, {"<mdnsname>", "</mdnsname>"}, {"<ipdns>", "</ipdns>"}};
    for (const auto& aszName : s_aszNames)
    {
        bool blFits = OsXmlGetValue(a_strText.c_str(), aszName[0], aszName[1], szName, true);
        if (blFits && szName[0])
        {
            break;
        }
        szName[0] = 0;
        if (!blFits && a_strText.find(aszName[0]) != std::string::npos)
        {
            break;
        }
    }
    if (!szModel[0] || !szName[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> missing modelname or (devicefilename and mdnsname and ipdns)...<%s>",
               a_strText.c_str());
        return std::string();
    }
    return std::string(szModel) + '\n' + szName;
}

// The part of a device text before its events (or before its end).
std::string WithoutEvents(const std::string& a_strText)
{
    size_t sizet = a_strText.find(OS_PNPLIST_EVENTS);
    if (sizet == std::string::npos)
    {
        sizet = a_strText.find(OS_PNPLIST_DEVICEEND);
    }
    return sizet == std::string::npos ? a_strText : a_strText.substr(0, sizet);
}

// The text between its leading "<device>" and its closing "</device>".
std::string Inner(const std::string& a_strText)
{
    size_t sizetStart = sizeof(OS_PNPLIST_DEVICE) - 1;
    size_t sizetEnd = a_strText.find(OS_PNPLIST_DEVICEEND, sizetStart);
    return a_strText.substr(sizetStart, sizetEnd == std::string::npos ? std::string::npos : sizetEnd - sizetStart);
}

// The two readings, slot by slot (a slot beyond one reading's end is empty
// there). What is asked of a slot is worked out on first need and kept:
// whether it changed (only asked of slots that hold a device in one of the
// readings, so free slots are never compared) and its texts, so that an
// unchanged file costs one comparison of each device slot and no copy of
// any text.
class CReadings
{
public:
    CReadings(const std::vector<char>& a_vchPrevious, const std::vector<char>& a_vchCurrent, uint32_t a_u32SlotSize)
        : m_vchPrevious(a_vchPrevious), m_vchCurrent(a_vchCurrent), m_u32SlotSize(a_u32SlotSize),
          m_u32Slots(static_cast<uint32_t>(std::max(a_vchPrevious.size(), a_vchCurrent.size()) / a_u32SlotSize)),
          m_vslot(m_u32Slots)
    {
    }
    uint32_t Slots() const { return m_u32Slots; }
    const std::string& Previous(uint32_t a_u32Slot)
    {
        return Text(m_vchPrevious, a_u32Slot, &Slot::strPrevious, &Slot::blPrevious);
    }
    const std::string& Current(uint32_t a_u32Slot)
    {
        return Text(m_vchCurrent, a_u32Slot, &Slot::strCurrent, &Slot::blCurrent);
    }
    bool PreviousIsDevice(uint32_t a_u32Slot) const { return IsDevice(m_vchPrevious, a_u32Slot); }
    bool CurrentIsDevice(uint32_t a_u32Slot) const { return IsDevice(m_vchCurrent, a_u32Slot); }
    // Whether the slot's data differ between the readings.
    bool Changed(uint32_t a_u32Slot)
    {
        Slot& slot = m_vslot[a_u32Slot];
        if (!slot.blChangedKnown)
        {
            const char* pchPrevious = Data(m_vchPrevious, a_u32Slot);
            const char* pchCurrent = Data(m_vchCurrent, a_u32Slot);
            const char* pchOnly = pchPrevious ? pchPrevious : pchCurrent;
            slot.blChanged = pchPrevious && pchCurrent
                                 ? std::memcmp(pchPrevious, pchCurrent, m_u32SlotSize) != 0
                                 : pchOnly && std::any_of(pchOnly, pchOnly + m_u32SlotSize,
                                                          [](char a_ch) { return a_ch != 0; });
            slot.blChangedKnown = true;
        }
        return slot.blChanged;
    }
    // Whether an unchanged device slot holds a device of that identity (the
    // identities of unchanged slots are taken once, on first need).
    bool InUnchanged(const std::string& a_strIdentity)
    {
        if (!m_blUnchangedKnown)
        {
            m_blUnchangedKnown = true;
            for (uint32_t u32Slot = 1; u32Slot < m_u32Slots; ++u32Slot)
            {
                if (CurrentIsDevice(u32Slot) && !Changed(u32Slot))
                {
                    std::string strIdentity = Identity(Current(u32Slot));
                    if (!strIdentity.empty())
                    {
                        m_vstrUnchanged.push_back(std::move(strIdentity));
                    }
                }
            }
        }
        return std::find(m_vstrUnchanged.begin(), m_vstrUnchanged.end(), a_strIdentity) != m_vstrUnchanged.end();
    }

private:
    struct Slot
    {
        bool blChangedKnown = false;
        bool blChanged = false;
        bool blPrevious = false; // strPrevious taken
        bool blCurrent = false;  // strCurrent taken
        std::string strPrevious;
        std::string strCurrent;
    };

    // The slot's data in the image, null beyond its end.
    const char* Data(const std::vector<char>& a_vch, uint32_t a_u32Slot) const
    {
        size_t sizetStart = static_cast<size_t>(a_u32Slot) * m_u32SlotSize;
        return sizetStart + m_u32SlotSize <= a_vch.size() ? a_vch.data() + sizetStart : nullptr;
    }
    // What IsDeviceText answers for the slot's text, read off the image.
    bool IsDevice(const std::vector<char>& a_vch, uint32_t a_u32Slot) const
    {
        size_t sizetStart = static_cast<size_t>(a_u32Slot) * m_u32SlotSize;
        return sizetStart < a_vch.size() && a_vch.size() - sizetStart >= sizeof(OS_PNPLIST_DEVICE) - 1 &&
               std::memcmp(a_vch.data() + sizetStart, OS_PNPLIST_DEVICE, sizeof(OS_PNPLIST_DEVICE) - 1) == 0;
    }
    const std::string& Text(const std::vector<char>& a_vch, uint32_t a_u32Slot, std::string Slot::*a_pstr,
                            bool Slot::*a_pblTaken)
    {
        Slot& slot = m_vslot[a_u32Slot];
        if (!(slot.*a_pblTaken))
        {
            slot.*a_pstr = COsUsbPnpList::SlotText(a_vch, m_u32SlotSize, a_u32Slot);
            slot.*a_pblTaken = true;
        }
        return slot.*a_pstr;
    }

    const std::vector<char>& m_vchPrevious;
    const std::vector<char>& m_vchCurrent;
    uint32_t m_u32SlotSize;
    uint32_t m_u32Slots;
    std::vector<Slot> m_vslot;
    bool m_blUnchangedKnown = false;
    std::vector<std::string> m_vstrUnchanged;
};

// One list of slots, known by identity, bounded.
struct CChangeList
{
    explicit CChangeList(const char* a_szOverflow) : szOverflow(a_szOverflow) {}
    const char* szOverflow;
    std::vector<uint32_t> vu32Slots;
    std::vector<std::string> vstrIdentities;
    bool blFull = false;

    bool Has(const std::string& a_strIdentity) const
    {
        return std::find(vstrIdentities.begin(), vstrIdentities.end(), a_strIdentity) != vstrIdentities.end();
    }
    bool Add(uint32_t a_u32Slot, const std::string& a_strIdentity)
    {
        if (blFull)
        {
            return false;
        }
        if (vu32Slots.size() >= OS_PNPLIST_MAXCHANGES)
        {
            OS_LOG(OS_LOG_ERROR, "%s", szOverflow);
            blFull = true;
            return false;
        }
        vu32Slots.push_back(a_u32Slot);
        vstrIdentities.push_back(a_strIdentity);
        return true;
    }
};
} // namespace

EOSSTS COsUsbPnpList::FileCompare(char* a_szOut, size_t a_sizetOut, bool a_blAll)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return OS_STS_FAILURE;
    }
    a_szOut[0] = 0;
    std::vector<uint8_t> vu8ReportedBefore = m_vu8Reported;
    EOSSTS eossts = FileRead(false);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
        return eossts;
    }
    CReadings readings(m_vchPrevious, m_vchCurrent, m_u32SlotSize);
    if (m_vu8Reported.size() < readings.Slots())
    {
        m_vu8Reported.resize(readings.Slots(), 0);
    }
    CChangeList removals("usbpnp>>> Overflowed the removal buffer...");
    CChangeList additions("usbpnp>>> Overflowed the addition buffer...");
    CChangeList events("usbpnp>>> Overflowed the events buffer...");

    // Removals and events.
    for (uint32_t u32Slot = 1; u32Slot < readings.Slots(); ++u32Slot)
    {
        if (!readings.PreviousIsDevice(u32Slot) || !readings.Changed(u32Slot))
        {
            continue;
        }
        const std::string& strPrevious = readings.Previous(u32Slot);
        const std::string& strCurrent = readings.Current(u32Slot);
        if (!strCurrent.empty() && WithoutEvents(strPrevious) == WithoutEvents(strCurrent))
        {
            // The same device: its events were added, changed or dropped.
            if (strCurrent.find(OS_PNPLIST_EVENTS) != std::string::npos)
            {
                if (strPrevious.find(OS_PNPLIST_EVENTS) != std::string::npos)
                {
                    m_vu8Reported[u32Slot] = 1;
                }
                events.Add(u32Slot, std::string());
            }
            continue;
        }
        std::string strIdentity = Identity(strPrevious);
        if (strIdentity.empty() || readings.InUnchanged(strIdentity) || removals.Has(strIdentity))
        {
            continue;
        }
        if (removals.Add(u32Slot, strIdentity))
        {
            m_vu8Reported[u32Slot] = 0;
        }
    }

    // Additions.
    for (uint32_t u32Slot = 1; u32Slot < readings.Slots(); ++u32Slot)
    {
        // An unchanged slot comes in only when its device has not been
        // reported and all devices are asked for: without the all-devices
        // flag it is its own unchanged copy of the device, which keeps it out.
        if (!readings.CurrentIsDevice(u32Slot) ||
            (!readings.Changed(u32Slot) && (m_vu8Reported[u32Slot] || !a_blAll)) ||
            std::find(events.vu32Slots.begin(), events.vu32Slots.end(), u32Slot) != events.vu32Slots.end())
        {
            continue;
        }
        std::string strIdentity = Identity(readings.Current(u32Slot));
        if (strIdentity.empty() || (!a_blAll && readings.InUnchanged(strIdentity)) || additions.Has(strIdentity))
        {
            continue;
        }
        if (additions.Add(u32Slot, strIdentity))
        {
            m_vu8Reported[u32Slot] = 1;
        }
    }

    if (removals.vu32Slots.empty() && additions.vu32Slots.empty() && events.vu32Slots.empty())
    {
        return OS_STS_SUCCESS;
    }
    std::string strOut = "<pnpchange>\n";
    bool blWritten = false;
    auto Entry = [&](const std::string& a_strText, const char* a_szPnp) {
        if (a_blAll)
        {
            strOut += std::string("<device><pnp>") + a_szPnp + "</pnp>" + a_strText.substr(sizeof(OS_PNPLIST_DEVICE) - 1);
            blWritten = true;
        }
        else if (a_strText.find("<devicetype>flatbed") != std::string::npos)
        {
            strOut += std::string("<device><pnp>") + a_szPnp + "</pnp><resource>" + Inner(a_strText) +
                      "</resource></device>";
            blWritten = true;
        }
    };
    for (uint32_t u32Slot : removals.vu32Slots)
    {
        Entry(readings.Previous(u32Slot), "removed");
    }
    for (uint32_t u32Slot : additions.vu32Slots)
    {
        Entry(readings.Current(u32Slot), "added");
    }
    for (uint32_t u32Slot : events.vu32Slots)
    {
        strOut += "<device><pnp>events</pnp>" + Inner(readings.Current(u32Slot)) + "</device>";
        blWritten = true;
    }
    strOut += "</pnpchange>";
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> pnpchange: %s", strOut.c_str());
    if (!blWritten)
    {
        return OS_STS_SUCCESS;
    }
    if (strOut.size() >= a_sizetOut)
    {
        // A cut change text would lose changes for good: the readings and
        // marks go back, so that the next comparison reports them again.
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> pnpchange does not fit...%u %u", static_cast<unsigned>(strOut.size() + 1),
               static_cast<unsigned>(a_sizetOut));
        m_vchCurrent = m_vchPrevious;
        m_u32Slots = m_u32SlotsPrevious;
        m_vu8Reported = vu8ReportedBefore;
        m_vu8Reported.resize(std::max<size_t>(m_vu8Reported.size(), m_u32Slots), 0);
        return OS_STS_BUFFERTOOSMALL;
    }
    std::memcpy(a_szOut, strOut.c_str(), strOut.size() + 1);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbPnpList::Poll(char* a_szOut, size_t a_sizetOut, bool a_blAll, bool a_blQuiet)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> bad argument...");
        return OS_STS_FAILURE;
    }
    a_szOut[0] = 0;
    uint64_t u64Write = 0;
    uint64_t u64Size = 0;
    if (!a_blAll)
    {
        if (FileStamp(&u64Write, &u64Size) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        if (!m_blLastWriteRacy && u64Write == m_u64LastWrite && u64Size == m_u64LastSize)
        {
            return OS_STS_SUCCESS;
        }
    }
    if (!a_blQuiet)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> pnp.list update detected, trying to get a lock...");
    }
    EOSSTS eossts = Lock();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
        return eossts;
    }
    eossts = FileCompare(a_szOut, a_sizetOut, a_blAll);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> FileCompare failed...");
        Unlock();
        return eossts;
    }
    if (FileStamp(&u64Write, &u64Size) != OS_STS_SUCCESS)
    {
        Unlock();
        return OS_STS_FAILURE;
    }
    m_u64LastWrite = u64Write;
    m_u64LastSize = u64Size;
    // A write later in the same clock tick would leave the time as it is:
    // until the time has aged, every poll compares.
    uint64_t u64Now = OsTimeFileTimeFromUnix(OsTimeNow(), 0);
    m_blLastWriteRacy = u64Write + OS_PNPLIST_RACYFILETIME > u64Now;
    Unlock();
    return OS_STS_SUCCESS;
}
