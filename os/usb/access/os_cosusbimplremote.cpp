// Remote control of a pipe between processes: the names of the shared
// objects and the controller's pause, resume and hand-over; see
// os_cosusbremote.h for the design.
#include "os_cosusbremote.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_cosusbdevicelock.h"
#include "os_platclock.h"
#include "os_platsharedfile.h"
#include "os_platsync.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
constexpr uint32_t kKeyPauseTimeout = 144; // ForcePauseTimeout
constexpr long kPauseTimeoutDefault = 5000;
// How long TakeMutex waits for another controller to let go, before scaling by OsPlatSleepScaleMs.
constexpr uint32_t kMutexWaitMs = 1000;
// How long a sender leaves its data out for the receiver before it withdraws them.
constexpr uint32_t kAlternateWaitMs = 5000;
constexpr uint32_t kPollMs = 100;

// Indexed by pipe number, 1 to 12; entry 0 only fills the place of the undefined pipe. The words
// become part of object names that processes share, so a changed word or order would keep two
// builds from finding each other's objects.
const char* const s_aszPipeName[] = {"",          "bulkin",        "bulkout", "control", "imagefront",
                                     "imagerear", "interrupt",     "bulkinterrupt", "lockin", "lockout",
                                     "mgrin",     "mgrout",        "bulkoutinterrupt"};

// Gives the default when there is no configuration or the item is empty, so an item set to 0 still
// counts as set.
long ConfigLong(uint32_t a_u32Key, long a_lDefault)
{
    const char* szItem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Key) : nullptr;
    return szItem && szItem[0] ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : a_lDefault;
}

// Whether an event's signal is still there, without taking it: the event
// counts as a plain descriptor, readable while a signal waits in it.
bool EventIsSet(const OsPlatSync& a_osplatsync)
{
    OsPlatWaitItem item;
    // Handing over the descriptor instead of posplatsync is what keeps the signal in place;
    // TakeMutex passes posplatsync because its wait is meant to acquire.
    item.iFd = a_osplatsync.iFd;
    return OsPlatWaitAny(&item, 1, 0, nullptr) == 0;
}

// Sets the event and polls every 100 ms until the other process has taken
// the signal, for at most the time: true when it was taken. A signal nobody
// took is withdrawn.
bool SetAndAwaitTake(const OsPlatSync& a_osplatsync, uint32_t a_u32TimeoutMs)
{
    OsPlatSyncEventSet(&a_osplatsync);
    // The time is rounded up to whole polls: 250 ms gives three sleeps, 300 ms in total. With 0
    // there is no poll at all, and the signal is withdrawn right after it was set.
    for (uint32_t u32Waited = 0; u32Waited < a_u32TimeoutMs; u32Waited += kPollMs)
    {
        OsPlatSleepMs(kPollMs);
        if (!EventIsSet(a_osplatsync))
        {
            return true;
        }
    }
    // Left standing, the signal would be taken later for a request that has already ended.
    OsPlatSyncEventReset(&a_osplatsync);
    return false;
}

// Opens the named event of one pipe and creates it only when a_blCreate is set. Alternate asks for
// creation; the pause side and both takers do not, and read a missing event as nobody being there.
// On success the caller owns the handle and must close it.
bool OpenEvent(OsPlatSync* a_posplatsync, uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber,
               int32_t a_i32Pipe, const char* a_szKind, bool a_blCreate)
{
    char szName[256];
    if (!OsUsbRemoteObjectName(szName, sizeof(szName), a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, a_szKind))
    {
        return false;
    }
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> opening event...<%s>", szName);
    if (OsPlatSyncOpenNamed(a_posplatsync, OS_PLATSYNC_EVENT, szName) == OS_PLATSYNC_OK)
    {
        return true;
    }
    if (!a_blCreate)
    {
        return false;
    }
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> open failed, creating event...<%s>", szName);
    // Whether the object existed is not looked at afterwards; the result of the call alone
    // decides.
    bool blExisted = false;
    if (OsPlatSyncCreateNamed(a_posplatsync, OS_PLATSYNC_EVENT, szName, OS_USBREMOTE_MODE, &blExisted) !=
        OS_PLATSYNC_OK)
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> CreateEvent failed...<%s>", szName);
        return false;
    }
    return true;
}
} // namespace

// Builds the name by which processes find the same object of the same pipe. For vid 0x12ab, pid
// 0x3c, pipe 1 and kind "mutex" it is tqv_12ab_003c_, then the serial number in its name form,
// then _bulkin_mutex. On failure the name is left empty.
bool OsUsbNamedObjectName(char* a_szName, size_t a_sizetName, uint32_t a_u32Vid, uint32_t a_u32Pid,
                          const char* a_szSerialNumber, int32_t a_i32Pipe, const char* a_szKind)
{
    if (!a_szName || a_sizetName == 0)
    {
        return false;
    }
    a_szName[0] = 0;
    // Must come before the table lookup below, which has entries for 0 to 12 and no check of its
    // own.
    if (a_i32Pipe < 1 || a_i32Pipe > 12)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", a_i32Pipe);
        return false;
    }
    // Holds 384 characters and the terminator. A serial number that cannot be turned into its name
    // form fails the whole name instead of giving a shortened one, which could match another
    // device.
    char szSerial[3 * 128 + 1];
    // The ids are masked to 16 bits, so each takes exactly four hex digits: 0x10004 becomes 0004.
    if (!OsUsbSerialNumberForName(a_szSerialNumber, szSerial, sizeof(szSerial)) ||
        SStrPrintf(a_szName, a_sizetName, "tqv_%04x_%04x_%s_%s_%s", a_u32Vid & 0xffff, a_u32Pid & 0xffff, szSerial,
                   s_aszPipeName[a_i32Pipe], a_szKind ? a_szKind : "") < 0)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the object name does not fit...%d", a_i32Pipe);
        a_szName[0] = 0;
        return false;
    }
    return true;
}

// The same name with the prefix "Global\" in front, used for the mutex and the events. The shared
// file takes the name without the prefix, because there it becomes the last part of a path.
bool OsUsbRemoteObjectName(char* a_szName, size_t a_sizetName, uint32_t a_u32Vid, uint32_t a_u32Pid,
                           const char* a_szSerialNumber, int32_t a_i32Pipe, const char* a_szKind)
{
    char szName[256];
    if (!OsUsbNamedObjectName(szName, sizeof(szName), a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, a_szKind) ||
        SStrPrintf(a_szName, a_sizetName, "Global\\%s", szName) < 0)
    {
        if (a_szName && a_sizetName)
        {
            a_szName[0] = 0;
        }
        return false;
    }
    return true;
}

// Opens the mutex or, when that fails, creates it. It is not locked here; that is left to
// TakeMutex.
bool OsUsbRemoteMutexOpen(OsPlatSync* a_posplatsync, const char* a_szName)
{
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> opening mutex...<%s>", a_szName);
    if (OsPlatSyncOpenNamed(a_posplatsync, OS_PLATSYNC_MUTEX, a_szName) == OS_PLATSYNC_OK)
    {
        return true;
    }
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> open failed, creating mutex...<%s>", a_szName);
    bool blExisted = false;
    return OsPlatSyncCreateNamed(a_posplatsync, OS_PLATSYNC_MUTEX, a_szName, OS_USBREMOTE_MODE, &blExisted) ==
           OS_PLATSYNC_OK;
}

// Sender and receiver both get the path from here, so they meet at the same file: the common root
// folder, a slash and the object name of kind "alternate.shm". Without a configured root there is
// no path, and the buffer is left empty.
bool OsUsbRemoteSharedPath(char* a_szPath, size_t a_sizetPath, uint32_t a_u32Vid, uint32_t a_u32Pid,
                           const char* a_szSerialNumber, int32_t a_i32Pipe)
{
    char szName[256];
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    if (!szRoot || !szRoot[0] ||
        !OsUsbNamedObjectName(szName, sizeof(szName), a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe,
                              "alternate.shm") ||
        SStrPrintf(a_szPath, a_sizetPath, "%s/%s", szRoot, szName) < 0)
    {
        if (a_szPath && a_sizetPath)
        {
            a_szPath[0] = 0;
        }
        return false;
    }
    return true;
}

// The receiving end of Pause: taking the signal is what ends the controller's polling in
// SetAndAwaitTake. A missing event means no pause was asked for.
bool OsUsbPauseTake(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe)
{
    OsPlatSync osplatsync;
    if (!OpenEvent(&osplatsync, a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, "pause_event", false))
    {
        return false;
    }
    bool blTaken = OsPlatSyncEventConsume(&osplatsync);
    OsPlatSyncClose(&osplatsync);
    return blTaken;
}

// The receiving end of Alternate. OS_STS_NOTFOUND means no hand-over is waiting; OS_STS_FAILURE
// means one was signalled but its file could not be used. The order is look at the signal, copy
// the data, then clear the signal, because the sender removes the file as soon as the signal is
// gone.
EOSSTS OsUsbAlternateTake(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe,
                          void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                          OsUsbAlternate* a_posusbalternate, bool* a_pblLost)
{
    *a_pu32Received = 0;
    *a_pblLost = false;
    OsPlatSync osplatsync;
    if (!OpenEvent(&osplatsync, a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, "alternate_event", false))
    {
        return OS_STS_NOTFOUND;
    }
    // Looks without taking: if the signal were consumed here, the sender could remove the file
    // before it is opened below.
    if (!EventIsSet(osplatsync))
    {
        OsPlatSyncClose(&osplatsync);
        return OS_STS_NOTFOUND;
    }
    char szPath[1024];
    OsPlatSharedFile osplatsharedfile;
    EOSSTS eossts = OS_STS_FAILURE;
    OS_LOG(OS_LOG_WIRE, "rc>>> Alternate data received...pipe:%s", s_aszPipeName[a_i32Pipe]);
    bool blPath = OsUsbRemoteSharedPath(szPath, sizeof(szPath), a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe);
    // The file lies in the common folder, open to every user: its folder is
    // reached level by level, never through a link put on the way.
    char szName[OS_PATH_SIZE];
    int iFolder = blPath ? OsFileOpenParentFolder(szPath, szName, sizeof(szName)) : -1;
    if (iFolder >= 0 && OsPlatSharedFileOpen(&osplatsharedfile, iFolder, szName))
    {
        OsUsbAlternate osusbalternate{};
        // A file too short for the whole head leaves the result at failure, and nothing is read
        // from it.
        if (osplatsharedfile.sizetSize >= sizeof(OsUsbAlternate))
        {
            // The view is shared with another process, so the head is copied first and the values
            // used below come from this private copy.
            std::memcpy(&osusbalternate, osplatsharedfile.pvView, sizeof(osusbalternate));
            // The terminator is set here because the text was written by another process and may
            // lack one.
            osusbalternate.szSerialNumber[sizeof(osusbalternate.szSerialNumber) - 1] = 0;
            // The data count is the sender's word: never past the file.
            uint32_t u32Data = static_cast<uint32_t>(
                std::min<size_t>(osusbalternate.sizetData, osplatsharedfile.sizetSize - sizeof(OsUsbAlternate)));
            // With 100 bytes of data in the file and a buffer of 64, 64 are copied and reported
            // and a_pblLost becomes true. With a null buffer 0 is reported, and data present count
            // as lost.
            uint32_t u32Copy = std::min(u32Data, a_u32Size);
            if (u32Copy && a_pvBuffer)
            {
                std::memcpy(a_pvBuffer, static_cast<const uint8_t*>(osplatsharedfile.pvView) + sizeof(OsUsbAlternate),
                            u32Copy);
            }
            *a_pu32Received = a_pvBuffer ? u32Copy : 0;
            *a_pblLost = u32Data > *a_pu32Received;
            if (*a_pblLost)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> we're losing data...sorry...%u %u pipe:%s", u32Data, a_u32Size,
                       s_aszPipeName[a_i32Pipe]);
            }
            if (a_posusbalternate)
            {
                *a_posusbalternate = osusbalternate;
            }
            // Data cut to the buffer's size still give success, so a caller that needs the whole
            // must look at a_pblLost.
            eossts = OS_STS_SUCCESS;
        }
        // No folder and no name are given here, unlike on the sender's side: the receiver closes
        // its view and leaves the removal to the sender.
        OsPlatSharedFileClose(&osplatsharedfile, -1, nullptr);
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsMemSharedAlloc failed...<%s> pipe:%s", szPath, s_aszPipeName[a_i32Pipe]);
    }
    if (iFolder >= 0)
    {
        close(iFolder);
    }
    // Done after a failure too, so the sender stops waiting instead of running into its time-out,
    // and the same file is not tried again.
    OsPlatSyncEventReset(&osplatsync);
    OsPlatSyncClose(&osplatsync);
    if (eossts == OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_WIRE, "rc>>> Alternate complete...pipe:%s", s_aszPipeName[a_i32Pipe]);
    }
    return eossts;
}

// Starts with no mutex and no pause on the pipes; Control opens a pipe's mutex when a request
// first needs it.
COsUsbRemote::COsUsbRemote() : m_aposplatsync(), m_ablPaused() {}

COsUsbRemote::~COsUsbRemote()
{
    CloseAll();
}

// Control keeps this guard for a whole request, its waits included, so the answer can take as long
// as a pause or hand-over running on the same pipe. A pipe number out of range counts as not
// paused.
bool COsUsbRemote::IsPaused(int32_t a_i32Pipe)
{
    if (a_i32Pipe < 1 || a_i32Pipe >= kPipes)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_amutex[a_i32Pipe]);
    return m_ablPaused[a_i32Pipe];
}

void COsUsbRemote::CloseAll()
{
    for (int iPipe = 1; iPipe < kPipes; ++iPipe)
    {
        std::lock_guard<std::mutex> lock(m_amutex[iPipe]);
        if (m_aposplatsync[iPipe])
        {
            // A pause is the one hold that outlasts its call, since Alternate gives its own back
            // on each way out. Control refuses a second pause, so one unlock is enough, and it
            // must come before the close.
            if (m_ablPaused[iPipe])
            {
                OsPlatSyncMutexUnlock(m_aposplatsync[iPipe]);
            }
            OsPlatSyncClose(m_aposplatsync[iPipe]);
            delete m_aposplatsync[iPipe];
            m_aposplatsync[iPipe] = nullptr;
        }
        m_ablPaused[iPipe] = false;
    }
}

// Takes the mutex between controllers for one pipe. Success means the caller holds it and must
// unlock it; with busy or failure nothing is held. Control has already locked m_amutex of the
// pipe, which protects the pointer read here.
EOSSTS COsUsbRemote::TakeMutex(int32_t a_i32Pipe, const char* a_szWhat)
{
    // Reached by a hand-over with vid 0 on a pipe whose mutex was not opened before, because
    // Control opens one just for a vid other than 0.
    if (!m_aposplatsync[a_i32Pipe])
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> WaitForSingleObject failed...%d", 0);
        return OS_STS_FAILURE;
    }
    OsPlatWaitItem item;
    item.posplatsync = m_aposplatsync[a_i32Pipe];
    bool blAbandoned = false;
    int iWait = OsPlatWaitAny(&item, 1, OsPlatSleepScaleMs(kMutexWaitMs), &blAbandoned);
    if (iWait == 0)
    {
        // A mutex left behind by a process that ended is still acquired by this wait, so it counts
        // as success.
        if (blAbandoned)
        {
            OS_LOG_DBG(OS_LOG_WIRE, "rc>>> the last controller ended without letting go, taking over...");
        }
        return OS_STS_SUCCESS;
    }
    if (iWait == OS_PLATWAIT_TIMEOUT)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "rc>>> Remote %s denied (busy)...", a_szWhat);
        return OS_STS_BUSY;
    }
    OS_LOG(OS_LOG_ERROR, "rc>>> WaitForSingleObject failed...%d", iWait);
    return OS_STS_FAILURE;
}

// The one entry for pause, resume and hand-over. It holds the pipe's guard to the end, so requests
// on one pipe run one after another while other pipes go on. Pause and Alternate rely on that
// guard and on the mutex opened here.
EOSSTS COsUsbRemote::Control(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe,
                             int32_t a_eosusbremotecontrol, uint32_t a_u32Size, const void* a_pvData, bool a_blWia)
{
    if (a_i32Pipe < 1 || a_i32Pipe >= kPipes)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", a_i32Pipe);
        return OS_STS_FAILURE;
    }
    std::lock_guard<std::mutex> lock(m_amutex[a_i32Pipe]);
    // Opened on first need and kept until CloseAll. Resume needs no mutex of its own, because a
    // paused pipe already has one.
    if ((a_eosusbremotecontrol == OS_USBREMOTECONTROL_PAUSE || a_eosusbremotecontrol == OS_USBREMOTECONTROL_ALTERNATE) &&
        a_u32Vid != 0 && !m_aposplatsync[a_i32Pipe])
    {
        char szName[256];
        OsPlatSync* posplatsync = new (std::nothrow) OsPlatSync;
        if (!posplatsync ||
            !OsUsbRemoteObjectName(szName, sizeof(szName), a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, "mutex"))
        {
            delete posplatsync;
            OS_LOG(OS_LOG_ERROR, "rc>>> CreateMutex failed...");
            return OS_STS_FAILURE;
        }
        if (!OsUsbRemoteMutexOpen(posplatsync, szName))
        {
            delete posplatsync;
            OS_LOG(OS_LOG_ERROR, "rc>>> CreateMutex failed...");
            return OS_STS_FAILURE;
        }
        // Stored only once it is open, so a pointer in the array stands for a usable mutex;
        // TakeMutex and CloseAll build on that.
        m_aposplatsync[a_i32Pipe] = posplatsync;
    }
    switch (a_eosusbremotecontrol)
    {
    case OS_USBREMOTECONTROL_PAUSE:
        if (a_blWia)
        {
            OS_LOG_DBG(OS_LOG_WIRE, "rc>>> WIA can't do pauses (but we'll let it slide)...");
            return OS_STS_SUCCESS;
        }
        // A second pause takes no second hold. Resume unlocks once, so a hold counted twice would
        // keep the pipe from other controllers.
        if (m_ablPaused[a_i32Pipe])
        {
            return OS_STS_ALREADYHELD;
        }
        if (a_u32Vid == 0)
        {
            OS_LOG(OS_LOG_ERROR, "rc>>> We don't do Self Pause anymore...");
            return OS_STS_FAILURE;
        }
        return Pause(a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe);
    case OS_USBREMOTECONTROL_RESUME:
        if (a_blWia)
        {
            OS_LOG_DBG(OS_LOG_WIRE, "rc>>> WIA can't do resumes (but we'll let it slide)...");
            return OS_STS_SUCCESS;
        }
        // Resuming a pipe that is not paused is harmless and succeeds. The test also ensures that
        // the unlock below has a mutex to work on and a hold to give back.
        if (!m_ablPaused[a_i32Pipe])
        {
            return OS_STS_SUCCESS;
        }
        if (a_u32Vid == 0)
        {
            OS_LOG(OS_LOG_ERROR, "rc>>> We don't do Self Resume anymore...");
            return OS_STS_FAILURE;
        }
        OsPlatSyncMutexUnlock(m_aposplatsync[a_i32Pipe]);
        m_ablPaused[a_i32Pipe] = false;
        OS_LOG_DBG(OS_LOG_WIRE, "rc>>> Remote Resume success...");
        return OS_STS_SUCCESS;
    case OS_USBREMOTECONTROL_ALTERNATE:
        // Unlike pause and resume, the hand-over does not look at a_blWia.
        return Alternate(a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, a_u32Size, a_pvData);
    default:
        OS_LOG(OS_LOG_ERROR, "rc>>> Unrecognized a_eosusbremotecontrol...%d", a_eosusbremotecontrol);
        return OS_STS_FAILURE;
    }
}

// The pause is the held mutex; the event only asks the process on the other side to let go of the
// pipe. Hence a missing service, a missing event or an untaken signal still ends in success, and
// the mutex stays locked until resume or CloseAll.
EOSSTS COsUsbRemote::Pause(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe)
{
    EOSSTS eossts = TakeMutex(a_i32Pipe, "Pause");
    if (eossts != OS_STS_SUCCESS)
    {
        // A failed wait holds nothing: the pipe is not paused.
        return eossts;
    }
    if (OsProcessFind("stisvc.exe", 0, nullptr, 0) == OS_STS_SUCCESS)
    {
        OsPlatSync osplatsync;
        if (!OpenEvent(&osplatsync, a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, "pause_event", false))
        {
            OS_LOG_DBG(OS_LOG_WIRE, "rc>>> open event failed, continuing");
        }
        else
        {
            // A negative setting becomes 0, which sets and withdraws the signal without waiting.
            // The default of 5000 ms allows 50 polls.
            long lTimeout = std::max(0L, ConfigLong(kKeyPauseTimeout, kPauseTimeoutDefault));
            if (SetAndAwaitTake(osplatsync, static_cast<uint32_t>(lTimeout)))
            {
                OS_LOG_DBG(OS_LOG_WIRE, "rc>>> Remote Pause success...");
            }
            else
            {
                OS_LOG_DBG(OS_LOG_WIRE, "rc>>> Remote Pause success (timeout)...");
            }
            OsPlatSyncClose(&osplatsync);
        }
    }
    else
    {
        OS_LOG_DBG(OS_LOG_WIRE, "rc>>> Remote Pause success (WIA service not running)...");
    }
    m_ablPaused[a_i32Pipe] = true;
    return OS_STS_SUCCESS;
}

// Hands one block of data to the process that serves the pipe: take the mutex, write the file,
// signal, wait for the signal to be taken, remove the file. Each failure after the mutex is taken
// must undo what was done so far, the unlock last.
EOSSTS COsUsbRemote::Alternate(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe,
                               uint32_t a_u32Size, const void* a_pvData)
{
    if (a_u32Size > 0 && !a_pvData)
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> alternate data missing...%u", a_u32Size);
        return OS_STS_FAILURE;
    }
    // The file's head holds the serial number whole or the hand-over fails:
    // a cut one would name another device to the receiver.
    if (a_szSerialNumber && std::strlen(a_szSerialNumber) >= sizeof(OsUsbAlternate::szSerialNumber))
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> serial number too long for the hand-over...");
        return OS_STS_FAILURE;
    }
    // The checks above come first so that a refused request has nothing to undo.
    EOSSTS eossts = TakeMutex(a_i32Pipe, "Alternate");
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    char szPath[1024];
    OsPlatSharedFile osplatsharedfile;
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    // The result is not looked at: a folder that could not be made shows up when the path is
    // opened below.
    if (szRoot && szRoot[0])
    {
        OsFileCreateDirectory(szRoot, OsCfgGetFileSecurityAttributes());
    }
    bool blPath = OsUsbRemoteSharedPath(szPath, sizeof(szPath), a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe);
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> creating shared memory...<%s>", szPath);
    // Made, and removed at the end, relative to its folder as the walk
    // reached it: a link put in place of a folder on the way is refused.
    char szName[OS_PATH_SIZE];
    int iFolder = blPath ? OsFileOpenParentFolder(szPath, szName, sizeof(szName)) : -1;
    // The size is widened before the sum, so it is not computed in 32 bits. The descriptor in
    // iFolder stays open until the file is removed and has to be closed on each way out.
    if (iFolder < 0 || !OsPlatSharedFileCreate(&osplatsharedfile, iFolder, szName,
                                               static_cast<size_t>(a_u32Size) + OS_USBALTERNATE_OVERHEAD,
                                               OS_USBREMOTE_MODE))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsMemSharedAlloc failed...<%s>", szPath);
        if (iFolder >= 0)
        {
            close(iFolder);
        }
        OsPlatSyncMutexUnlock(m_aposplatsync[a_i32Pipe]);
        return OS_STS_FAILURE;
    }
    OsUsbAlternate osusbalternate{};
    osusbalternate.lVid = a_u32Vid;
    osusbalternate.lPid = a_u32Pid;
    SStrCpy(osusbalternate.szSerialNumber, sizeof(osusbalternate.szSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
    osusbalternate.sizetData = a_u32Size;
    // The head lies at the start and the data directly behind it, at sizeof(OsUsbAlternate), which
    // is where OsUsbAlternateTake reads them. It is all written before the event is set, so a
    // receiver does not find a half-filled file.
    std::memcpy(osplatsharedfile.pvView, &osusbalternate, sizeof(osusbalternate));
    if (a_u32Size)
    {
        std::memcpy(static_cast<uint8_t*>(osplatsharedfile.pvView) + sizeof(osusbalternate), a_pvData, a_u32Size);
    }
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> OsUsbAlternate.lVid           = %d", static_cast<int>(a_u32Vid));
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> OsUsbAlternate.lPid           = %d", static_cast<int>(a_u32Pid));
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> OsUsbAlternate.szSerialNumber = %s", osusbalternate.szSerialNumber);
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> OsUsbAlternate.sizetData      = %d", static_cast<int>(a_u32Size));
    OsPlatSync osplatsync;
    // Here the event is created when missing, so that a receiver that looks for it during the wait
    // can find it.
    if (!OpenEvent(&osplatsync, a_u32Vid, a_u32Pid, a_szSerialNumber, a_i32Pipe, "alternate_event", true))
    {
        OsPlatSharedFileClose(&osplatsharedfile, iFolder, szName);
        close(iFolder);
        OsPlatSyncMutexUnlock(m_aposplatsync[a_i32Pipe]);
        return OS_STS_FAILURE;
    }
    // The receiver copies the data before it takes the signal, so the file
    // may go once the signal is gone.
    bool blTaken = SetAndAwaitTake(osplatsync, kAlternateWaitMs);
    // The file goes while the mutex is still held: the next hand-over for this pipe uses the same
    // path, and unlocking first would let it collide with this removal.
    OsPlatSharedFileClose(&osplatsharedfile, iFolder, szName);
    close(iFolder);
    OsPlatSyncClose(&osplatsync);
    // The hand-over's hold ends here; a pause of this object still holds
    // the pipe (the mutex counts its holds).
    OsPlatSyncMutexUnlock(m_aposplatsync[a_i32Pipe]);
    if (!blTaken)
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> alternate data not taken, withdrawn...");
        return OS_STS_TIMEOUT;
    }
    return OS_STS_SUCCESS;
}
