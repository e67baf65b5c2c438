// Opening and closing button monitoring through the family's library, and
// the sending of one task to its entry with busy replies retried.
//
// The cache's mutex is held for the whole of an opening and of a closing,
// library calls included, so the library is never unloaded while another
// thread is inside it; callers that already hold it use the Locked forms.
#include "os_cosmonitorcache.h"
#include "os_cosmonitorcacheimpl.h"

#include "os_coscfg.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosxmlcdata.h"
#include "os_cosxmltask.h"
#include "os_cosxmlvalue.h"
#include "os_platerror.h"

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace
{
constexpr size_t OS_OPEN_TASKSIZE = 2048;
// Content near this limit can be read but leaves no room for the task around it in a buffer of
// OS_OPEN_TASKSIZE; OsMonitorTaskFormat then refuses the task and the opening is undone.
constexpr size_t OS_DEVICECONTENTSIZE = 2048;

#define OS_INIT_PREFIX "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: "
#define OS_CLEANUP_PREFIX "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: "

// A busy reply is no success either: by then SendTask has used up its attempts.
bool IsSuccess(const char* a_szReply)
{
    return OsDeviceReplyStatus(a_szReply) == OS_DEVICEREPLY_SUCCESS;
}

// The session language: "en_usa"; DefaultLanguage without a leading "l_";
// else the program's own language when the library offers it.
std::string SessionLanguage(const char* a_szInterfaceOpenReply)
{
    const char* szDefault = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, 29) : nullptr;
    // A configured language wins without being checked against what the library offers: "l_en_usa"
    // becomes "en_usa", and "en_usa" stays as it is.
    if (szDefault && szDefault[0])
    {
        return strncasecmp(szDefault, "l_", 2) == 0 ? std::string(szDefault + 2) : std::string(szDefault);
    }
    const char* szLexicon = g_poslocale ? g_poslocale->GetCurrentLexicon() : nullptr;
    // Searched with its tags, so a lexicon "en" is not taken as offered because the reply lists
    // "en_usa".
    if (szLexicon && szLexicon[0] && a_szInterfaceOpenReply &&
        std::strstr(a_szInterfaceOpenReply, ("<value>" + std::string(szLexicon) + "</value>").c_str()))
    {
        return szLexicon;
    }
    return "en_usa";
}
} // namespace

// The request name and the body go in as they are, so values inside the body must already be
// escaped or wrapped. A text as long as the buffer is refused, because the terminator needs one
// more byte.
bool OsMonitorTaskFormat(char* a_szOut, size_t a_sizetOut, const char* a_szRequest, const std::string& a_strBody)
{
    std::string strTask = std::string(OS_MONITORCACHE_TASKHEAD) + "\t<" + a_szRequest + ">\n" + a_strBody + "\t</" +
                          a_szRequest + ">\n</task>";
    if (strTask.size() >= a_sizetOut)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> task does not fit...<%s> %zu", a_szRequest, strTask.size());
        a_szOut[0] = 0;
        return false;
    }
    std::memcpy(a_szOut, strTask.c_str(), strTask.size() + 1);
    return true;
}

// Edits the task in place: the buffer must be writable and freshly formatted, since the zero
// placeholders for length and id are gone after the first send. Without a task, an entry or an
// answer the result is the standard failure reply. It takes no lock itself; the opening, closing
// and user paths call it with m_mutex held.
const char* COsMonitorCache::SendTask(char* a_szTask, size_t a_sizetTask, uint32_t a_u32Attempts, uint32_t a_u32DelayMs)
{
    if (!a_szTask || !a_szTask[0])
    {
        return OsXmlTaskReplyFail();
    }
    // The state bytes are cleared before the send and whatever the outcome, so a failed closing
    // request is not sent again by a later cleanup.
    if (std::strstr(a_szTask, "<monitorend>"))
    {
        m_u8MonitorBegun = 0;
    }
    if (std::strstr(a_szTask, "<interfaceclose>"))
    {
        m_u8InterfaceOpen = 0;
    }
    if (!m_posdevicelibrary || !m_posdevicelibrary->EntryName())
    {
        OS_LOG(OS_LOG_ERROR, "scannerentry is null...");
        return OsXmlTaskReplyFail();
    }
    char szField[40];
    // The length is measured with the placeholders still in the text and stays right, because
    // twenty zeros are replaced by twenty digits: a task of 300 bytes gets
    // bytes='00000000000000000300'.
    SStrPrintf(szField, sizeof(szField), "bytes='%020d'", static_cast<int>(std::strlen(a_szTask)));
    SStrReplace(a_szTask, a_sizetTask, "bytes='00000000000000000000'", szField, false);
    const char* szReply = OsXmlTaskReplyFail();
    const uint32_t u32Attempts = a_u32Attempts ? a_u32Attempts : 1;
    for (uint32_t u32Attempt = 0; u32Attempt < u32Attempts; ++u32Attempt)
    {
        // Only the first attempt finds the placeholder: later ones resend
        // the same text while the counter goes on.
        uint32_t u32Id = ++m_u32TaskId;
        SStrPrintf(szField, sizeof(szField), "id='%020u'", u32Id);
        SStrReplace(a_szTask, a_sizetTask, "id='00000000000000000000'", szField, false);
        OS_LOG(OS_LOG_WIRE, "<OSVQS2DRV>%s</OSVQS2DRV>", a_szTask);
        OsPlatSetLastError(0);
        const char* szAnswer = m_posdevicelibrary->Call(a_szTask);
        OsPlatSetLastError(0);
        // A null answer ends the sending at once; only a busy reply is retried.
        if (!szAnswer)
        {
            return OsXmlTaskReplyFail();
        }
        OS_LOG(OS_LOG_WIRE, "<DRV2OSVQS>%s</DRV2OSVQS>", szAnswer);
        szReply = szAnswer;
        if (OsDeviceReplyStatus(szAnswer) != OS_DEVICEREPLY_BUSY)
        {
            return szReply;
        }
        // The pause follows the last busy attempt too, so five attempts at 1000 ms keep the
        // caller, and the mutex it holds, for at least five seconds before the busy reply is
        // returned.
        OS_SLEEP(static_cast<int32_t>(a_u32DelayMs));
    }
    return szReply;
}

// The request name and the prefix serve only the log line; what is sent is the task text alone.
bool COsMonitorCache::SendOk(const char* a_szRequest, char* a_szTask, size_t a_sizetTask, uint32_t a_u32Attempts,
                             uint32_t a_u32DelayMs, const char* a_szFailure)
{
    const char* szReply = SendTask(a_szTask, a_sizetTask, a_u32Attempts, a_u32DelayMs);
    if (IsSuccess(szReply))
    {
        return true;
    }
    OS_LOG(OS_LOG_ERROR, "%s%s failed...<%s>", a_szFailure, a_szRequest, szReply ? szReply : "");
    return false;
}

// True does not mean that monitoring runs: a bad family name, a library that does not load or a
// refused interfaceopen also return true. False comes from a missing device text, or from the
// driver road when the resource lock, the session or a callback is refused.
bool COsMonitorCache::InitializeButtonMonitoring()
{
    if (!m_szXml)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    OS_LOG(OS_LOG_DEBUG, OS_INIT_PREFIX "enter...");
    // Set before anything can fail and left set by CleanupLocked(false), so a later
    // CleanupButtonMonitoring(true) still does its full work after a failed opening.
    m_u8Monitoring = 1;
    char szFolder[128];
    if (!OsMonitorFamilyOf(m_szXml, szFolder, sizeof(szFolder)))
    {
        // The family name comes from files every user can write: it reaches
        // a library path only when it is one plain name.
        OS_LOG(OS_LOG_ERROR, OS_INIT_PREFIX "bad family name...<%.128s>", szFolder);
        CleanupLocked(false);
        return true;
    }
    char szEventLibrary[512];
    OsDeviceLibraryPath(szEventLibrary, sizeof(szEventLibrary), szFolder, "deviceevent");
    bool blEventRoad = false;
    if (szEventLibrary[0])
    {
        char* szConfig = OsUsbDeviceConfig(szEventLibrary);
        // This word anywhere in the event library's configuration chooses the event road. With no
        // library path, no configuration or no such word the driver road is taken.
        blEventRoad = szConfig && szConfig[0] && std::strstr(szConfig, "BULKOUTINTERRUPT");
        if (szConfig)
        {
            OS_MEM_FREE(szConfig);
        }
    }
    return blEventRoad ? InitializeEventRoad(szFolder) : InitializeDriverRoad(szFolder);
}

// Called with m_mutex held. An earlier library is closed first, then come load, interfaceopen,
// monitorbegin and the login state. A refused step goes through CleanupLocked, which sends the
// closing requests that the state bytes call for; the result is true either way.
bool COsMonitorCache::InitializeEventRoad(const char* a_szFolder)
{
    CleanupLocked(false);
    m_u8Monitoring = 1;
    m_posdevicelibrary = new (std::nothrow) COsDeviceLibrary;
    if (!m_posdevicelibrary)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return true;
    }
    if (m_posdevicelibrary->Load(a_szFolder, "deviceevent") != OS_STS_SUCCESS)
    {
        CleanupLocked(false);
        return true;
    }
    OS_LOG(OS_LOG_DEBUG, "event>>> COsMonitorCache::InitializeButtonMonitoring: Loaded DeviceEvent <%s>...",
           m_posdevicelibrary->Path());
    char szTask[OS_OPEN_TASKSIZE];
    // Set before the request is sent, so that CleanupLocked still sends interfaceclose when the
    // opening was refused or stayed busy.
    m_u8InterfaceOpen = 1;
    if (!OsMonitorTaskFormat(szTask, sizeof(szTask), "interfaceopen", "") ||
        !SendOk("interfaceopen", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, OS_INIT_PREFIX))
    {
        CleanupLocked(false);
        return true;
    }
    // Set ahead of monitorbegin for the same reason; UserChangedLocked below also needs it to send
    // its task.
    m_u8MonitorBegun = 1;
    char szDevice[OS_DEVICECONTENTSIZE];
    // A text without a <device> element is sent with an empty one instead of ending the opening.
    if (!OsXmlGetValue(m_szXml, "<device>", "</device>", szDevice, false))
    {
        szDevice[0] = 0;
    }
    std::string strBody = std::string("\t    <devicelist>\n\t        <device>\n") + szDevice +
                          "\t        </device>\n\t    </devicelist>\n";
    if (!OsMonitorTaskFormat(szTask, sizeof(szTask), "monitorbegin", strBody) ||
        !SendOk("monitorbegin", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, OS_INIT_PREFIX))
    {
        CleanupLocked(false);
        return true;
    }
    // Uses the Locked form because the opening already holds the mutex. A user who is not logged
    // in is not reported here; later changes come through MonitorUserChanged.
    if (std::strcmp(m_szLoggedIn, "true") == 0)
    {
        UserChangedLocked();
    }
    return true;
}

// Called with m_mutex held. The order is interfaceopen, resourcelock, sessionbegin, the callbacks,
// then the unlocks. Failures up to interfaceopen return true, those from resourcelock on return
// false, and a failure after the library object exists ends in CleanupLocked.
bool COsMonitorCache::InitializeDriverRoad(const char* a_szFolder)
{
    // Leaves before the cleanup, so a device on another wire keeps its state except for
    // m_u8Monitoring, which is already 1.
    if (!std::strstr(m_szXml, "<usb>"))
    {
        OS_LOG(OS_LOG_DEBUG, OS_INIT_PREFIX "not loading the driver (it's only used for USB buttons)...");
        return true;
    }
    CleanupLocked(false);
    m_u8Monitoring = 1;
    m_u8InterfaceOpen = 0;
    m_u8ResourceLocked = 0;
    m_posdevicelibrary = new (std::nothrow) COsDeviceLibrary;
    if (!m_posdevicelibrary)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return true;
    }
    if (m_posdevicelibrary->Load(a_szFolder, "device") != OS_STS_SUCCESS)
    {
        CleanupLocked(false);
        return true;
    }
    char szTask[OS_OPEN_TASKSIZE];
    char szDevicefilename[64];
    if (!OsXmlGetValue(m_szXml, "<devicefilename>", "</devicefilename>", szDevicefilename, true))
    {
        szDevicefilename[0] = 0;
    }
    std::string strDevicefilename;
    OsXmlAppendCdata(&strDevicefilename, szDevicefilename);
    const char* szVersion = g_poscfg ? g_poscfg->GetVersion() : nullptr;
    std::string strBody = std::string("\t\t<callername>vqscannerservice</callername>\n\t\t<versioncallername>") +
                          (szVersion ? szVersion : "") + "</versioncallername>\n\t\t<devicefilename>" +
                          strDevicefilename +
                          "</devicefilename>\n\t\t<debug>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>\n"
                          "\t\t</debug>\n\t\t<simulate>\n\t\t\t<simulation>false</simulation>\n"
                          "\t\t\t<simmodel></simmodel>\n\t\t\t<simflatbed></simflatbed>\n\t\t</simulate>\n";
    m_u8InterfaceOpen = 1;
    if (!OsMonitorTaskFormat(szTask, sizeof(szTask), "interfaceopen", strBody))
    {
        CleanupLocked(false);
        return true;
    }
    const char* szReply = SendTask(szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS);
    if (!IsSuccess(szReply))
    {
        OS_LOG(OS_LOG_ERROR, OS_INIT_PREFIX "interfaceopen failed...<%s>", szReply ? szReply : "");
        CleanupLocked(false);
        return true;
    }
    // Read before the next task goes out, because SendTask returns the pointer it got from the
    // library call and not a copy.
    std::string strLanguage = SessionLanguage(szReply);

    OsMonitorTaskFormat(szTask, sizeof(szTask), "resourcelock", "");
    if (!SendOk("resourcelock", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, OS_INIT_PREFIX))
    {
        CleanupLocked(false);
        return false;
    }
    // CleanupLocked sends sessionend by this byte, so from here on a failure, even that of
    // sessionbegin itself, is followed by a sessionend. It stays 1 after the unlocks below, since
    // the session is still open then.
    m_u8ResourceLocked = 1;

    std::string strLanguageValue;
    OsUsbXmlValue(&strLanguageValue, strLanguage.c_str(), true, "language");
    strBody = "\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n\t\t<language>" +
              strLanguageValue + "</language>\n";
    if (!OsMonitorTaskFormat(szTask, sizeof(szTask), "sessionbegin", strBody) ||
        !SendOk("sessionbegin", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, OS_INIT_PREFIX))
    {
        CleanupLocked(false);
        return false;
    }

    // Not needed for button events to be registered, so a failure is only logged and the opening
    // goes on.
    if (!UpdateOcp(false))
    {
        OS_LOG(OS_LOG_DEBUG, OS_INIT_PREFIX "UpdateOcp failed...");
    }

    static const struct
    {
        const char* szName;
        OsDeviceCallbackFn pfn;
    } s_acallback[] = {{"buttonevent", &COsMonitorCache::ButtonEventCallback},
                       {"connectionchange", &COsMonitorCache::ConnectionChangeCallback}};
    for (const auto& callback : s_acallback)
    {
        char szPointers[128];
        // The fragment closes one element and opens the next, whose end tag is added below. The
        // cache's address returns in the callback text, where CallbackCache reads it in base 16
        // and uses it only if the registry holds it.
        SStrPrintf(szPointers, sizeof(szPointers), "<functionptr>%p</functionptr>\n\t\t<userargumentptr>%p",
                   reinterpret_cast<void*>(callback.pfn), static_cast<void*>(this));
        strBody = std::string("\t\t<callbackname>") + callback.szName + "</callbackname>\n\t\t" + szPointers +
                  "</userargumentptr>\n";
        if (!OsMonitorTaskFormat(szTask, sizeof(szTask), "registercallback", strBody) ||
            !SendOk("registercallback", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, OS_INIT_PREFIX))
        {
            CleanupLocked(false);
            return false;
        }
    }

    // Two unlocks after the one lock: the libraries expect both.
    for (int i = 0; i < 2; ++i)
    {
        OsMonitorTaskFormat(szTask, sizeof(szTask), "resourceunlock", "");
        // The result is ignored: a refused unlock does not undo an opening whose callbacks are
        // already registered.
        SendOk("resourceunlock", szTask, sizeof(szTask), OS_MONITORCACHE_OPENATTEMPTS, OS_MONITORCACHE_OPENDELAYMS, OS_INIT_PREFIX);
    }
    OS_LOG(OS_LOG_DEBUG, OS_INIT_PREFIX "exit button init successful...");
    return true;
}

// A record with another vendor or product id returns false and touches nothing; a null record fits
// any device, as the destructor uses it.
bool COsMonitorCache::CleanupButtonMonitoring(bool a_blActiveOnly, const OsUsbFind* a_posusbfind)
{
    if (a_posusbfind && (a_posusbfind->lVid != m_u32Vid || a_posusbfind->lPid != m_u32Pid))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return CleanupLocked(a_blActiveOnly);
}

// Called with m_mutex held. With a_blActiveOnly it does nothing unless monitoring is marked
// active, and it clears that mark; the openings pass false to clear away old state and keep the
// mark. Closing requests come first, then the library goes, then the buttons watch. Calling it
// again without a library is harmless and returns true.
bool COsMonitorCache::CleanupLocked(bool a_blActiveOnly)
{
    if (a_blActiveOnly)
    {
        if (!m_u8Monitoring)
        {
            return true;
        }
        m_u8Monitoring = 0;
    }
    if (m_posdevicelibrary)
    {
        const char* szEntry = m_posdevicelibrary->EntryName();
        char szTask[OS_MONITORCACHE_CLOSETASKSIZE];
        auto Close = [&](const char* a_szRequest) {
            if (OsMonitorTaskFormat(szTask, sizeof(szTask), a_szRequest, ""))
            {
                // One attempt without a pause, so a busy library does not hold up the closing; a
                // refusal is logged and the next step follows.
                SendOk(a_szRequest, szTask, sizeof(szTask), 1, 0, OS_CLEANUP_PREFIX);
            }
        };
        // The entry name decides which requests the library gets: this one is closed with
        // monitorend, others with sessionend. Both end with interfaceclose.
        if (szEntry && std::strcmp(szEntry, "DeviceEventHttp") == 0)
        {
            if (m_u8MonitorBegun)
            {
                Close("monitorend"); // clears the byte before it is sent
            }
            if (m_u8InterfaceOpen)
            {
                Close("interfaceclose");
            }
        }
        else if (szEntry)
        {
            // Reading and clearing in one step lets sessionend go out once for each lock taken.
            if (m_u8ResourceLocked.exchange(0))
            {
                Close("sessionend");
            }
            if (m_u8InterfaceOpen)
            {
                Close("interfaceclose");
            }
        }
        // Only after the closing requests, which are sent through this object. The pointer is then
        // nulled, so SendTask answers a later task with the failure reply.
        m_posdevicelibrary->Free();
        delete m_posdevicelibrary;
        m_posdevicelibrary = nullptr;
    }
    CloseButtonsMonitor();
    // Needed although SendTask clears two of these bytes: a library without an entry name is sent
    // no closing request, and its bytes would otherwise stay set.
    m_u8InterfaceOpen = 0;
    m_u8ResourceLocked = 0;
    m_u8MonitorBegun = 0;
    return true;
}
