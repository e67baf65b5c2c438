// The HTTP channel object: construction (PCID, paths, the buttons template),
// starting and stopping its two threads, the login state and the buttons
// watch.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxml.h"
#include "os_cosusbhttpimpl.h"
#include "os_platclock.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace
{
// Start and stop are each serialised across every channel object.
std::mutex s_mutexStart;
// Has to be a separate mutex from s_mutexStart: MonitorStart calls MonitorStop on its failure
// paths while still holding the start mutex, and locking one std::mutex twice in a thread would
// deadlock.
std::mutex s_mutexStop;

// A null or empty path counts as no folder. Because stat follows symbolic links, a link to a
// folder is accepted.
bool FolderExists(const char* a_szPath)
{
    struct stat st{};
    return a_szPath && *a_szPath && stat(a_szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// A descriptor that was never made or is already closed is held as -1 and skipped here, so callers
// need no check of their own.
void SetEventFd(int a_iFd)
{
    if (a_iFd >= 0)
    {
        const uint64_t u64One = 1;
        // The result can be ignored: a non-blocking eventfd refuses the write only when its
        // counter is full, and then it is readable already, so the waiter wakes all the same.
        [[maybe_unused]] ssize_t ssz = write(a_iFd, &u64One, sizeof(u64One));
    }
}
} // namespace

// The text is looked at before the number so that an unset or empty key gives the default, while a
// key set to "0" still goes to GetLong.
int64_t OsUsbHttpCfgLong(uint32_t a_u32Key, int64_t a_i64Default)
{
    if (!g_poscfg)
    {
        return a_i64Default;
    }
    const char* szValue = g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Key);
    if (!szValue || !*szValue)
    {
        return a_i64Default;
    }
    return g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key);
}

// With a root of /data and a sub-folder of lists this gives /data/vqscannerservice/lists, without
// a trailing slash. An unset root gives an empty string, which callers can test for.
std::string OsUsbHttpCfgFolder(uint32_t a_u32Key, const char* a_szSub)
{
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Key) : nullptr;
    if (!szRoot || !*szRoot)
    {
        return std::string();
    }
    return std::string(szRoot) + "/vqscannerservice/" + a_szSub;
}

// Makes the file-local SetEventFd available to the other sources of the channel.
void OsUsbHttpSignal(int a_iFd)
{
    SetEventFd(a_iFd);
}

// Failures are only logged, since there is no status to return. For the button limit, -1 selects
// 9, any other negative number gives 0, and larger numbers are capped at OS_USBHTTP_MAXBUTTONS.
COsUsbHttp::COsUsbHttp(int32_t a_i32MaxButtons, const char* a_szTestFolder, OsUsbHttpDumpFn a_pfnDump,
                       uint8_t a_u8MakePaths, char* a_szPcid, size_t a_sizetPcid)
{
    // Only an existing folder is kept, and a non-empty m_szTestFolder is what switches the code
    // below to the test file names.
    if (FolderExists(a_szTestFolder))
    {
        SStrCpy(m_szTestFolder, sizeof(m_szTestFolder), a_szTestFolder);
    }
    m_pfnDump = a_pfnDump;
    // Button numbers index 32 slots, of which 1 to 31 are used.
    m_u32MaxButtons = a_i32MaxButtons == -1 ? 9u
                      : a_i32MaxButtons < 0 ? 0u
                                            : std::min<uint32_t>(static_cast<uint32_t>(a_i32MaxButtons),
                                                                 OS_USBHTTP_MAXBUTTONS);
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> maxbuttons=%u", m_u32MaxButtons);

    // Done before the a_u8MakePaths return, so a caller that only wants the PCID can pass 0 and
    // still have it copied out.
    OsUsbHttpPcid(m_szTestFolder[0] ? m_szTestFolder : nullptr, m_szPcid, sizeof(m_szPcid));
    if (a_szPcid && a_sizetPcid)
    {
        SStrCpy(a_szPcid, a_sizetPcid, m_szPcid);
    }
    if (!a_u8MakePaths)
    {
        return;
    }

    const char* szFamily = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : "";
    const std::string strFilters = OsUsbHttpCfgFolder(OS_CFGKEY_ROOTCOMMONDIRECTORY, "filters");
    const std::string strLists = OsUsbHttpCfgFolder(OS_CFGKEY_ROOTCOMMONDIRECTORY, "lists");
    const std::string strSharedLists = OsUsbHttpCfgFolder(OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, "lists");
    // The family name becomes part of file names below, so it is used only if it is a single plain
    // path component; otherwise it is treated as missing. That is logged only without a test
    // folder, because the test names do not need it.
    const std::string strFamily = szFamily && OsFileIsPlainComponent(szFamily) ? szFamily : "";
    if (strFamily.empty() && !m_szTestFolder[0])
    {
        OS_LOG(OS_LOG_ERROR, "event>>> no usable family name...<%s>", szFamily ? szFamily : "");
    }
    auto Set = [](char* a_szOut, size_t a_sizetOut, const std::string& a_str) {
        OsFileCopyPath(a_szOut, a_sizetOut, a_str.c_str());
    };
    // These two paths depend on the family name even when a test folder is in use.
    if (!strFamily.empty())
    {
        Set(m_szPiPath, sizeof(m_szPiPath), strFilters + "/" + strFamily + ".pi");
        Set(m_szFilterPath, sizeof(m_szFilterPath), strFilters + "/" + strFamily + ".filter");
    }
    if (!strFilters.empty())
    {
        Set(m_szLogoutPath, sizeof(m_szLogoutPath), strFilters + "/logout");
        Set(m_szAvatarsFolder, sizeof(m_szAvatarsFolder),
            OsUsbHttpCfgFolder(OS_CFGKEY_ROOTCOMMONDIRECTORY, "avatars"));
    }
    // The test folder takes precedence over the family. For a family called abc the other branch
    // gives names such as abc.pnp.list and abc.buttons, with the events file alone under the
    // shared root.
    if (m_szTestFolder[0])
    {
        const std::string strTest = m_szTestFolder;
        Set(m_szPnpListPath, sizeof(m_szPnpListPath), strTest + "/pnp.list");
        Set(m_szButtonsFolder, sizeof(m_szButtonsFolder), strTest);
        SStrCpy(m_szButtonsName, sizeof(m_szButtonsName), "test.buttons");
        Set(m_szEventsPath, sizeof(m_szEventsPath), strTest + "/test.events");
        Set(m_szInquiryPath, sizeof(m_szInquiryPath), strTest + "/test.inquiry");
    }
    else if (!strFamily.empty())
    {
        Set(m_szPnpListPath, sizeof(m_szPnpListPath), strLists + "/" + strFamily + ".pnp.list");
        Set(m_szButtonsFolder, sizeof(m_szButtonsFolder), strFilters);
        SStrCpy(m_szButtonsName, sizeof(m_szButtonsName), (strFamily + ".buttons").c_str());
        Set(m_szEventsPath, sizeof(m_szEventsPath), strSharedLists + "/" + strFamily + ".events");
        Set(m_szInquiryPath, sizeof(m_szInquiryPath), strFilters + "/" + strFamily + ".inquiry");
    }
    if (m_szButtonsFolder[0] && m_szButtonsName[0])
    {
        Set(m_szButtonsPath, sizeof(m_szButtonsPath), std::string(m_szButtonsFolder) + "/" + m_szButtonsName);
        // Works on the path as it was stored, and rfind picks the last match, so a folder that
        // itself contains .buttons is left alone: /a.buttons/test.buttons becomes
        // /a.buttons/test.btmp.
        std::string strBtmp = m_szButtonsPath;
        const size_t sizetDot = strBtmp.rfind(".buttons");
        if (sizetDot != std::string::npos)
        {
            strBtmp.replace(sizetDot, std::strlen(".buttons"), ".btmp");
            Set(m_szBtmpPath, sizeof(m_szBtmpPath), strBtmp);
        }
    }

    // Each step runs only if the one before it worked, and this object is registered under the
    // name "this" before the template is loaded.
    m_posxml = new (std::nothrow) COsXml();
    if (!m_posxml)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
    }
    else if (m_posxml->DispatchAddObject("this", "COsUsbHttp", this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "DispatchAddObject failed...");
    }
    else if (m_posxml->DispatchLoad(ButtonsTemplate()) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "DispatchLoad failed...");
    }
}

// The threads were started with a pointer to this object, so they are stopped before the
// dispatcher and the buttons are released.
COsUsbHttp::~COsUsbHttp()
{
    MonitorStop();
    delete m_posxml;
    m_posxml = nullptr;
    OsUsbHttpButtonsClear(this);
}

// Answers true at once if a monitor thread object already exists. Otherwise it makes the
// descriptors and objects, starts the event thread and then the monitor thread, and waits until
// both have reported.
bool COsUsbHttp::MonitorStart(const char* a_szDeviceList)
{
    std::lock_guard<std::mutex> lockguard(s_mutexStart);
    // MonitorStop does nothing while this is already 1, so without the reset neither a restarted
    // channel nor a failed start below could be cleaned up.
    m_vblStopping = 0;
    if (m_posthreadMonitor)
    {
        return true;
    }
    if (a_szDeviceList && *a_szDeviceList)
    {
        COsDeviceList osdevicelist;
        if (osdevicelist.Load(false, a_szDeviceList) == OS_STS_SUCCESS)
        {
            OsUsbFind* posusbfind = osdevicelist.LinkGetFirstAndLock("COsUsbHttp::MonitorStart", __FILE_NAME__,
                                                                     __LINE__);
            if (posusbfind)
            {
                // Copied while the list is still locked, and because the list is gone at the end
                // of this block. Only the first device is taken.
                OsUsbFindCopy(&m_osusbfind, posusbfind);
            }
            osdevicelist.LinkUnlock();
        }
    }
    // Close-on-exec keeps both descriptors out of any program this process starts by exec.
    m_iStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_iUpdateFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_posfilebuttons = new (std::nothrow) COsFile();
    m_posthreadEvent = new (std::nothrow) COsThread();
    m_posthreadMonitor = new (std::nothrow) COsThread();
    // MonitorStop copes with a partial set: it tests each pointer and descriptor and releases
    // those that were made.
    if (m_iStopFd < 0 || m_iUpdateFd < 0 || !m_posfilebuttons || !m_posthreadEvent || !m_posthreadMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        MonitorStop();
        return false;
    }
    // The value 11 marks a thread that has not reported yet. It is set before Start, because
    // setting it afterwards could overwrite the thread's report and leave the loop below waiting
    // for ever.
    m_stsEvent = 11;
    if (m_posthreadEvent->Start("COsUsbHttps::Event", EventThread, this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Start failed...");
        MonitorStop();
        return false;
    }
    m_stsMonitor = 11;
    if (m_posthreadMonitor->Start("COsUsbHttps::Monitor", MonitorThread, this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Start failed...");
        MonitorStop();
        return false;
    }
    // There is no time limit, so the thread functions have to replace the 11 on every path,
    // failures included.
    while (m_stsEvent == 11)
    {
        OsPlatSleepMs(0);
    }
    while (m_stsMonitor == 11)
    {
        OsPlatSleepMs(0);
    }
    // Read once so that the test and the log line use the same value. The event thread's status is
    // waited for but does not affect the result.
    const int32_t i32Monitor = m_stsMonitor;
    if (i32Monitor != 0)
    {
        OS_LOG(OS_LOG_ERROR, "COsUsbHttps::Monitor ran into a problem...%d", i32Monitor);
        return false;
    }
    return true;
}

void COsUsbHttp::MonitorStop()
{
    std::lock_guard<std::mutex> lockguard(s_mutexStop);
    // The exchange lets one caller through; a second stop without a start in between returns here.
    if (m_vblStopping.exchange(1))
    {
        return;
    }
    if (m_posthreadMonitor || m_possocket)
    {
        DeleteApiScannerEvent(0, 0);
    }
    // Stop first, then the threads, and only then close what they wait on.
    SetEventFd(m_iStopFd);
    if (m_possocket)
    {
        m_possocket->HttpCancel(1);
    }
    {
        // Taking the queue mutex before notifying means that a thread which tests its condition
        // under that mutex cannot miss the wake-up between its test and its wait.
        std::lock_guard<std::mutex> lockguardQueues(m_mutexQueues);
        m_condSolicited.notify_all();
    }
    if (m_posthreadMonitor)
    {
        m_posthreadMonitor->Stop(false, 70000);
    }
    if (m_posfilebuttons)
    {
        m_posfilebuttons->MonitorStop();
    }
    if (m_posthreadEvent)
    {
        m_posthreadEvent->Stop(false, 70000);
    }
    UsbClose();
    {
        // The queues are emptied only after both threads have been told to stop, since either
        // might still use them before that.
        std::lock_guard<std::mutex> lockguardQueues(m_mutexQueues);
        m_dequeSolicited.clear();
        m_dequeUnsolicited.clear();
    }
    delete m_possocket;
    m_possocket = nullptr;
    delete m_posfilebuttons;
    m_posfilebuttons = nullptr;
    // Setting this pointer to null is also what lets a later MonitorStart start again instead of
    // answering that it is running.
    delete m_posthreadMonitor;
    m_posthreadMonitor = nullptr;
    delete m_posthreadEvent;
    m_posthreadEvent = nullptr;
    // Goes through pointers so that the members themselves become -1. A later SetEventFd then
    // skips them and cannot write to a descriptor number that has since been reused.
    for (int* piFd : {&m_iStopFd, &m_iUpdateFd})
    {
        if (*piFd >= 0)
        {
            close(*piFd);
            *piFd = -1;
        }
    }
}

// Only the exact text "true" counts as a login; null, "True" or "1" are handled as a logout. The
// user state is stored first, then a logout interrupts the current work, and finally the monitor
// thread is woken to register again.
void COsUsbHttp::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> MonitorUserChanged(%s,%s,%s)", a_szLoggedIn ? a_szLoggedIn : "",
               a_szSessionId ? a_szSessionId : "", a_szUserName ? a_szUserName : "");
    bool blLoggedIn = false;
    {
        std::lock_guard<std::mutex> lockguard(m_mutexUser);
        SStrNcpy(m_szLoggedIn, sizeof(m_szLoggedIn), a_szLoggedIn ? a_szLoggedIn : "", 15);
        SStrNcpy(m_szSessionId, sizeof(m_szSessionId), a_szSessionId ? a_szSessionId : "", 15);
        blLoggedIn = a_szLoggedIn && std::strcmp(a_szLoggedIn, "true") == 0;
        if (!blLoggedIn)
        {
            m_szUserName[0] = '\0';
            m_szDisplayString[0] = '\0';
        }
        else
        {
            SStrNcpy(m_szUserName, sizeof(m_szUserName), a_szUserName ? a_szUserName : "", 255);
            SStrCpy(m_szDisplayString, sizeof(m_szDisplayString), m_szUserName);
            // With a non-zero setting, user anna on host pc1 is shown as "anna - pc1"; an unset
            // key counts as 0 and leaves the plain name.
            if (OsUsbHttpCfgLong(104, 0) != 0 && g_poscfg)
            {
                SStrCatf(m_szDisplayString, sizeof(m_szDisplayString), " - %s",
                         g_poscfg->InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false));
            }
        }
    }
    // Runs after m_mutexUser is released, so the cancel and the 100 ms pause do not hold up other
    // users of that mutex.
    if (!blLoggedIn)
    {
        if (m_possocket)
        {
            m_possocket->HttpCancel(0);
            OsPlatSleepMs(100);
            DeleteApiScannerEvent(0, 1);
        }
        SetEventFd(m_iUpdateFd);
    }
    // Set before the event so that the monitor thread finds the flag when it wakes.
    m_blRegister = 1;
    if (m_posthreadMonitor)
    {
        m_posthreadMonitor->SetEvent(1);
    }
}

// With a_u8Wake at 0 only the flag is set, to be picked up later. Otherwise a channel with a
// socket is woken by cancelling its request and one without by the update descriptor. The result
// is always true.
bool COsUsbHttp::UpdateOcp(uint8_t a_u8Wake)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> COsUsbHttp::UpdateOcp()");
    m_blRegister = 1;
    if (a_u8Wake)
    {
        if (m_possocket)
        {
            m_possocket->HttpCancel(0);
        }
        else
        {
            SetEventFd(m_iUpdateFd);
        }
    }
    return true;
}

// Receives no object, so it gets it back from the user pointer stored with the file watch. The
// watch must therefore end before the object does, which MonitorStop sees to.
int32_t COsUsbHttp::UpdateOcpCallback(COsFile* a_posfile)
{
    bool blInCallback = false;
    void* pvUser = nullptr;
    a_posfile->MonitorInfo(&blInCallback, nullptr, 0, nullptr, nullptr, &pvUser);
    COsUsbHttp* posusbhttp = static_cast<COsUsbHttp*>(pvUser);
    if (blInCallback || !posusbhttp)
    {
        return 0; // the call made while the watch starts
    }
    posusbhttp->UpdateOcp(1);
    return 0;
}

// The marker is passed on as it is, so secrets belong only in a_szText, which is masked first. The
// masked text is a temporary that ends with the call, so the dump function must not keep the
// pointer.
void COsUsbHttp::Dump(const char* a_szMarker, const char* a_szText)
{
    if (!m_pfnDump)
    {
        return;
    }
    m_pfnDump(a_szMarker);
    if (a_szText)
    {
        m_pfnDump(OsUsbHttpMaskSecrets(a_szText).c_str());
    }
}
