// The client watchers' common part and the slot-file watch of a mode-3
// client: each change of pnp.list becomes "connected", "disconnected" and
// "button" texts for the program's event callback, for the devices of the
// families the client knows (its filter list).
//
// pnp.list lies in a folder every local user can write: a slot's device text
// is cut at its first "</device>", every value is read bounded, and the user
// name goes into its CDATA section with "]]>" split, so no slot can add
// elements to the texts built here.
#include "os_cosmonitor.h"

#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosmonitorclientimpl.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmlcdata.h"
#include "os_cosxmlvalue.h"

#include <cstring>
#include <ctime>
#include <string>

namespace
{
// The change text of one poll, and one device of it.
constexpr size_t OS_CLIENT_CHANGESIZE = 65536;
// This limits the content between the device tags, and it is also the size of the button
// definition handed to ProgramStart.
constexpr size_t OS_CLIENT_DEVICESIZE = 2048;
constexpr size_t OS_CLIENT_PNPSIZE = 16;
constexpr size_t OS_CLIENT_BUTTONNUMBERSIZE = 64;

// The table's order decides: a text with both "<usb>" and "<wifi>" counts as USB, and so does a
// text with none of the tags.
eosusbwire WireOf(const std::string& a_strDevice)
{
    struct Wire
    {
        const char* szTag;
        eosusbwire eosusbwireValue;
    };
    static const Wire s_awire[] = {{"<usb>", OS_USBWIRE_USB},
                                   {"<ether>", OS_USBWIRE_ETHER},
                                   {"<wifi>", OS_USBWIRE_WIFI},
                                   {"<staticip>", OS_USBPIPE_STATICIP}};
    for (const Wire& wire : s_awire)
    {
        if (a_strDevice.find(wire.szTag) != std::string::npos)
        {
            return wire.eosusbwireValue;
        }
    }
    return OS_USBWIRE_USB;
}

// A 16-bit id of the device text; 0 when it is missing or refused.
uint32_t Hex(const std::string& a_strDevice, const char* a_szOpen, const char* a_szClose)
{
    char sz[32] = "";
    return OsXmlGetValue(a_strDevice.c_str(), a_szOpen, a_szClose, sz, true) ? OsUsbIdNumber(sz, a_szOpen) : 0;
}
} // namespace

// Values are copied as they are and not scanned again, so a "%s" inside a device text stays plain
// text. With the values "a" and "b", "<x>%s</x><y>%s</y>" becomes "<x>a</x><y>b</y>".
std::string OsMonitorClientText(const char* a_szFormat, const std::string& a_strUserName, const char* a_szFirst,
                                const char* a_szSecond, const char* a_szThird)
{
    // The format's "%s" placeholders in order; the user name's stands inside
    // "<![CDATA[" and "]]>", which OsXmlAppendCdata writes itself.
    static const char s_szCdataUser[] = "<![CDATA[%s]]>";
    std::string strOut;
    const char* aszValues[3] = {a_szFirst, a_szSecond, a_szThird};
    size_t sizetValue = 0;
    for (const char* pch = a_szFormat; *pch;)
    {
        // The whole 14-character section is matched at its "<", so its inner "%s" does not use up
        // one of the three values.
        if (std::strncmp(pch, s_szCdataUser, sizeof(s_szCdataUser) - 1) == 0)
        {
            OsXmlAppendCdata(&strOut, a_strUserName);
            pch += sizeof(s_szCdataUser) - 1;
        }
        else if (pch[0] == '%' && pch[1] == 's')
        {
            // A null value, or a placeholder after the third, gives an empty string.
            strOut += sizetValue < 3 && aszValues[sizetValue] ? aszValues[sizetValue] : "";
            ++sizetValue;
            pch += 2;
        }
        else
        {
            strOut += *pch++;
        }
    }
    return strOut;
}

// A missing or empty stamp gives 0, which OsMonitorClientEventIsRecent sees as a very old event.
int64_t OsMonitorClientStamp(const char* a_szStamp)
{
    // 253402300799: 9999-12-31 23:59:59 UTC.
    int64_t i64Stamp = 0;
    if (a_szStamp && a_szStamp[0])
    {
        SStrToNumber(a_szStamp, 10, 0, 253402300799LL, "timestamp", &i64Stamp);
    }
    return i64Stamp;
}

// An event is recent when its stamp plus the grace reaches the start of the process. With a start
// of 1000 and a grace of 1, the stamp 999 passes (1000) and 998 does not (999).
bool OsMonitorClientEventIsRecent(int64_t a_i64Stamp, int64_t a_i64GraceSeconds)
{
    const int64_t i64Start = OsGetProcessStartTime(0);
    int64_t i64Latest = 0;
    // A grace too large to add counts as "every event is recent".
    if (__builtin_add_overflow(a_i64Stamp, a_i64GraceSeconds, &i64Latest) || i64Latest >= i64Start)
    {
        return true;
    }
    // A clock behind the process start has been set back, so new events may carry stamps that look
    // old. They are accepted rather than lost.
    if (static_cast<int64_t>(std::time(nullptr)) < i64Start)
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> We spotted an event older than our process, but the current time is less "
                             "than our process start time, so we're accepting the event...");
        return true;
    }
    OS_LOG(OS_LOG_DEBUG, "usbpnp>>> We spotted an event older than our process, skipping it...");
    return false;
}

// The callback runs on the calling thread. Callers pass the text of a temporary string, so the
// pointer holds only until the callback returns.
void COsMonitor::ClientSend(const char* a_szText)
{
    OS_LOG(OS_LOG_DEBUG, "<DEV2DRV>%s</DEV2DRV>", a_szText);
    if (m_pfnCallback)
    {
        OS_LOG(OS_LOG_DEBUG, "event>>> %s", a_szText);
        m_pfnCallback(a_szText, m_pvUser);
    }
}

// The name is returned as a copy made under the mutex, so callers can go on using it while
// UserNameSet changes it.
std::string COsMonitor::UserName()
{
    std::lock_guard<std::mutex> lock(m_mutexUser);
    return m_szUserName;
}

void COsMonitor::UserNameSet(const char* a_szUserName)
{
    std::lock_guard<std::mutex> lock(m_mutexUser);
    SStrCpy(m_szUserName, sizeof(m_szUserName), a_szUserName);
}

// The watch's user pointer is the monitor. The report made while the watch is starting is dropped,
// so it does not lead to a poll.
int32_t COsMonitor::MonitorPnpListCallback(COsFile* a_posfile)
{
    bool blStarting = false;
    void* pvUser = nullptr;
    if (!a_posfile || a_posfile->MonitorInfo(&blStarting, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS ||
        blStarting || !pvUser)
    {
        return 0;
    }
    return static_cast<COsMonitor*>(pvUser)->MonitorPnpListRegistercallback(a_posfile);
}

// One call takes one poll's change text and handles its devices in order: filter, send the text,
// bring the cache list in line, then deal with a button event.
int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*)
{
    if (!m_posusbpnplistWatch)
    {
        return 1;
    }
    char* szChange = static_cast<char*>(OS_MEM_ALLOC(OS_CLIENT_CHANGESIZE));
    if (!szChange)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return 1;
    }
    // An empty start text means that a poll which writes nothing yields no devices.
    szChange[0] = 0;
    if (m_posusbpnplistWatch->Poll(szChange, OS_CLIENT_CHANGESIZE, true, true) != OS_STS_SUCCESS)
    {
        OS_MEM_FREE(szChange);
        return 1;
    }
    // The text is copied and the buffer freed before the loop, so no way out of the loop has to
    // free it.
    const std::string strChange = szChange;
    OS_MEM_FREE(szChange);

    static const std::string s_strOpen = "<device>";
    static const std::string s_strClose = "</device>";
    for (size_t pos = strChange.find(s_strOpen); pos != std::string::npos; pos = strChange.find(s_strOpen, pos))
    {
        const size_t posContent = pos + s_strOpen.size();
        const size_t posClose = strChange.find(s_strClose, posContent);
        if (posClose == std::string::npos)
        {
            break;
        }
        // The loop searches on from this position, so it must move before the first "continue";
        // otherwise the same device would be found forever.
        pos = posClose + s_strClose.size();
        // Content of 2047 bytes still passes, while 2048 is skipped.
        if (posClose - posContent >= OS_CLIENT_DEVICESIZE)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> device text too long, skipping this item...");
            continue;
        }
        std::string strContent = strChange.substr(posContent, posClose - posContent);
        char szPnp[OS_CLIENT_PNPSIZE] = "";
        if (!OsXmlGetValue(strContent.c_str(), "<pnp>", "</pnp>", szPnp, false))
        {
            continue;
        }
        // The device's own content follows the change marker.
        const size_t posPnpEnd = strContent.find("</pnp>");
        // The 6 is the length of "</pnp>". From "<pnp>added</pnp><usb>" only "<usb>" remains, so
        // the marker reaches neither the program nor the cache.
        std::string strDevice = posPnpEnd == std::string::npos ? strContent : strContent.substr(posPnpEnd + 6);

        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = WireOf(strDevice);
        osusbfind.lVid = Hex(strDevice, "<vid>", "</vid>");
        osusbfind.lPid = Hex(strDevice, "<pid>", "</pid>");
        if (!OsXmlGetValue(strDevice.c_str(), "<serialnumber>", "</serialnumber>", osusbfind.szSerialNumber, true))
        {
            osusbfind.szSerialNumber[0] = 0;
        }
        // Without a filter list no device is known, and each one is skipped.
        bool blKnown = false;
        if (m_posdevicelistFilters)
        {
            // Only whether an entry was found is kept, so no pointer into the list is used after
            // the unlock, which follows a miss as well.
            blKnown = m_posdevicelistFilters->DeviceFind("COsMonitor::MonitorPnpListRegistercallback", __FILE_NAME__,
                                                         __LINE__, &osusbfind, false, false) != nullptr;
            m_posdevicelistFilters->LinkUnlock();
        }
        if (!blKnown)
        {
            continue;
        }
        const std::string strUserName = UserName();
        // The cut-out content gets its tags back, as the caches are created from and compared with
        // a whole device element.
        const std::string strDeviceXml = "<device>" + strDevice + "</device>";
        bool blEvents = std::strcmp(szPnp, "events") == 0;
        if (std::strcmp(szPnp, "added") == 0)
        {
            // The text goes out before the cache is made, so the program hears of the device even
            // when New fails. In that case the device's button event is skipped.
            ClientSend(OsMonitorClientText(OS_CLIENT_SLOTCONNECTED, strUserName, strDevice.c_str()).c_str());
            // The 1 and the 0 turn program starts on and reconnection off, so New adds the cache
            // without starting or stopping a reconnection thread.
            if (!m_posmonitorcachemgr ||
                !m_posmonitorcachemgr->New(1, 0, strDeviceXml.c_str(), m_szLoggedIn, m_szSessionId,
                                           strUserName.c_str()))
            {
                OS_LOG(OS_LOG_DEBUG, "usbpnp>>> New failed, skipping this item...<%s>", strDevice.c_str());
                continue;
            }
            // A device may arrive with an event already in its slot; the button text then follows
            // the "connected" text.
            blEvents = strDevice.find("<events>") != std::string::npos;
        }
        else if (std::strcmp(szPnp, "removed") == 0)
        {
            ClientSend(OsMonitorClientText(OS_CLIENT_SLOTDISCONNECTED, strUserName, strDevice.c_str()).c_str());
            if (m_posmonitorcachemgr)
            {
                COsMonitorCache* posmonitorcache = nullptr;
                for (COsMonitorCache* p = m_posmonitorcachemgr->GetFirstAndLock(
                         "COsMonitor::MonitorPnpListRegistercallback", __FILE_NAME__, __LINE__);
                     p && !posmonitorcache; p = m_posmonitorcachemgr->GetNext())
                {
                    // The list moves on once more after a match, so the match is kept in its own
                    // variable and not in the loop's pointer.
                    posmonitorcache = COsMonitorCache::IsDevice(p->GetXml(), strDeviceXml.c_str()) ? p : nullptr;
                }
                m_posmonitorcachemgr->Unlock();
                // Delete takes the list lock itself and may wait for a thread, so it must come
                // after the unlock. Without a match the pointer is null and Delete returns at
                // once.
                m_posmonitorcachemgr->Delete(&posmonitorcache);
            }
        }
        if (!blEvents)
        {
            continue;
        }
        char szStamp[32] = "";
        if (!OsXmlGetValue(strDevice.c_str(), "<timestamp>", "</timestamp>", szStamp, true))
        {
            szStamp[0] = 0;
        }
        // The grace of one second still lets through an event stamped just before the process
        // started.
        if (!OsMonitorClientEventIsRecent(OsMonitorClientStamp(szStamp), 1))
        {
            continue;
        }
        char szNumber[OS_CLIENT_BUTTONNUMBERSIZE] = "";
        // A missing number does not stop the event; the button text is sent with an empty number.
        if (!OsXmlGetValue(strDevice.c_str(), "<buttonnumber>", "</buttonnumber>", szNumber, true))
        {
            szNumber[0] = 0;
        }
        ClientSend(OsMonitorClientText(OS_CLIENT_SLOTBUTTON, strUserName, szNumber).c_str());
        // The program gets the button text in any case; starting the button's own program is left
        // to the service process.
        if (m_bStartPrograms && OsUsbIsServiceProcess() && m_posmonitorcachemgr)
        {
            ClientStartProgram(strDeviceXml, szNumber);
        }
    }
    return 0;
}

// The caller has already checked that the cache manager exists. The device is matched first, then
// the button's definition is looked up in that cache.
void COsMonitor::ClientStartProgram(const std::string& a_strDeviceXml, const char* a_szNumber)
{
    // The device's cache holds the family's definitions; it is used under
    // the manager's list lock, so it cannot go meanwhile.
    char szButton[OS_CLIENT_DEVICESIZE] = "";
    bool blCache = false;
    bool blButton = false;
    // The number is searched for with its tags around it, so a text search for 1 does not stop at
    // 11.
    const std::string strText = std::string("<buttonnumber>") + a_szNumber + "</buttonnumber>";
    for (COsMonitorCache* p =
             m_posmonitorcachemgr->GetFirstAndLock("COsMonitor::MonitorPnpListRegistercallback", __FILE_NAME__, __LINE__);
         p && !blCache; p = m_posmonitorcachemgr->GetNext())
    {
        if (COsMonitorCache::IsDevice(p->GetXml(), a_strDeviceXml.c_str()))
        {
            blCache = true;
            blButton = COsMonitorCache::ButtonFind(p->GetXml(), strText.c_str(), szButton, sizeof(szButton));
            if (blButton)
            {
                p->ProgramStart(szButton);
            }
        }
    }
    // GetFirstAndLock leaves the list locked even when it returns no cache, so the unlock is
    // needed after an empty walk too.
    m_posmonitorcachemgr->Unlock();
    if (!blCache)
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> device for button not found...");
    }
    else if (!blButton)
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> button not found...");
    }
}
