// The device lock of a device object: the counted lock, the lock file that
// serialises the processes of the computer, and its release.
//
// Layers. Every reference of this object counts in m_lDeviceLockRef; the
// first one takes byte 0 of the device's lock file ("usb%04x%04x%s.lock")
// with an open-file-description lock, so that another object of this
// process excludes it like another process does; for a lock-capable scanner
// the first reference also runs the exchange with the scanner
// (os_cosusbimpllockexchange.cpp). The last release, or a forced one, sends
// the unlock request, closes the network connections and frees the region.
//
// Guard. Every step runs under m_lDeviceLockSpin, a mutex that knows its
// owner (COsUsbLockMutex): other threads of the object wait for the whole
// operation, the exchange's retries included; a thread that already holds
// it (a failure path of the exchange, closing from a callback) goes on under
// its own hold. The count is atomic, so IsDeviceLocked reads it without the
// guard.
//
// Mended behaviour, with the reasons:
//   - a lock file that cannot be opened makes this lock fail with 1, and the
//     next lock tries to open it again; the lock is never silently dropped
//     (a process that cannot open the file must not use the device as if it
//     held it);
//   - whenever the count returns to 0 the region is released, also on the
//     failure paths that only drop one reference, so no process keeps a
//     device it no longer counts as held;
//   - the serial number reaches the file name only through
//     OsUsbLockFileName, so every process names the file alike and no name
//     leaves its folder.
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_cosusbdevicelock.h"
#include "os_cosusbnew.h"
#include "os_cosusbping.h"
#include "os_costime.h"

#include <atomic>
#include <cstring>

namespace
{
constexpr int32_t kIntegrityLow = 1;
constexpr int32_t kNoLimit = 2147483647;
// A poll interval below this would turn a wait without limit into a spin.
constexpr int32_t kIntervalMin = 10;

// The record's link state, which the presence threads change while a lock
// waits: read as an atomic.
int32_t Connection(OsUsbInfo* a_posusbinfo)
{
    return std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).load(std::memory_order_relaxed);
}

bool IsNetWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBPIPE_STATICIP;
}
} // namespace

bool COsUsbImpl::DeviceLockPipeHandleValid(int32_t a_eosusbpipe) const
{
    void* pvHandle = OsUsbSlotLoad(m_posusbinfo->ahPipe[a_eosusbpipe]);
    return pvHandle != nullptr && pvHandle != reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

bool COsUsbImpl::DeviceLockScannerTookPart() const
{
    const int32_t eosusbwire = m_posusbinfo->osusbfind.eosusbwire;
    if (IsNetWire(eosusbwire))
    {
        return m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN] != nullptr;
    }
    return eosusbwire == OS_USBWIRE_USB && DeviceLockPipeHandleValid(OS_USBPIPE_LOCKIN);
}

EOSSTS COsUsbImpl::DeviceLock(int32_t a_lTimeout, const char* a_szTag, uint8_t a_u8Note, uint8_t a_blForceExchange,
                              uint8_t a_blCallerHoldsSpin, uint16_t* a_pusVid, uint16_t* a_pusPid,
                              uint8_t a_blResetPipes)
{
    const char* szTag = a_szTag ? a_szTag : "";
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> COsUsbImpl::DeviceLock: device lock requested...%d spin=%d ref=%d tmo=%ld <%s>",
               a_u8Note, m_lDeviceLockSpin.HeldByThisThread() ? 1 : 0, m_lDeviceLockRef.load(),
               static_cast<long>(a_lTimeout), szTag);
    if (a_pusVid)
    {
        *a_pusVid = 0;
    }
    if (a_pusPid)
    {
        *a_pusPid = 0;
    }
    if (!m_posusbinfo)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)...");
        return OS_STS_SUCCESS;
    }
    if (!m_posfileDeviceLock)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock has been disabled...");
        return OS_STS_SUCCESS;
    }
    COsUsbLockHold osusblockhold(&m_lDeviceLockSpin, a_blCallerHoldsSpin, "COsUsbImpl::DeviceLock");

    if (m_lDeviceLockRef.load() <= 0)
    {
        EOSSTS eossts = DeviceLockFile(a_lTimeout);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: device lock failed...%d", static_cast<int>(eossts));
            return eossts;
        }
        m_lDeviceLockRef.store(0);
    }
    const int32_t lRef = ++m_lDeviceLockRef;
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> COsUsbImpl::DeviceLock: device locked (ref=%d)...%s %d", lRef, m_szDeviceLockFile,
               0);
    if (m_blDebugUsb && lRef == 1)
    {
        DeviceLockCopyCreate();
    }
    if (m_blScannerLocked.load())
    {
        return OS_STS_SUCCESS;
    }
    const int32_t eosusbwire = m_posusbinfo->osusbfind.eosusbwire;
    bool blExchange = false;
    if (IsNetWire(eosusbwire))
    {
        blExchange = (a_blForceExchange || !m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN]) &&
                     m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe == OS_USBPIPE_LOCKIN;
    }
    else if (eosusbwire == OS_USBWIRE_USB)
    {
        blExchange = DeviceLockPipeHandleValid(OS_USBPIPE_LOCKIN);
    }
    if (!blExchange)
    {
        return OS_STS_SUCCESS; // the lock file alone is the lock
    }
    return DeviceLockExchange(a_blForceExchange, a_pusVid, a_pusPid, a_blResetPipes);
}

EOSSTS COsUsbImpl::DeviceLockFile(int32_t a_lTimeout)
{
    if (!m_posfileDeviceLock->IsOpen())
    {
        const bool blLow = OsGetIntegrityLevel() == kIntegrityLow;
        const char* szFolder =
            g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN,
                                     blLow ? OS_CFGKEY_DEVICEDIRECTORYSHARED : OS_CFGKEY_COMMONDIRECTORY)
                     : nullptr;
        char szName[256];
        m_szDeviceLockFile[0] = 0;
        if (szFolder && szFolder[0] &&
            OsUsbLockFileName(m_posusbinfo->osusbfind.lVid, m_posusbinfo->osusbfind.lPid,
                              m_posusbinfo->osusbfind.szSerialNumber, szName, sizeof(szName)) &&
            SStrPrintf(m_szDeviceLockFile, sizeof(m_szDeviceLockFile), "%s/%s", szFolder, szName) >= 0)
        {
            if (!blLow)
            {
                OsFileCreateDirectory(szFolder, OsCfgGetFileSecurityAttributes());
            }
            OsFileNormalizeSlashes(m_szDeviceLockFile, OS_FILE_SEPARATOR);
        }
        EOSSTS eossts = m_szDeviceLockFile[0]
                            ? OsUsbLockFileOpen(m_posfileDeviceLock, m_szDeviceLockFile, "COsUsbImpl::DeviceLock")
                            : OS_STS_BADARGUMENT;
        if (eossts != OS_STS_SUCCESS)
        {
            // The file object stays: the next lock tries the open again.
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d",
                   m_szDeviceLockFile, static_cast<int>(eossts));
            return OS_STS_FAILURE;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: device lock file %s", m_szDeviceLockFile);

    const int32_t lLimit = a_lTimeout == -1 ? kNoLimit : (a_lTimeout < 0 ? 0 : a_lTimeout);
    if (Connection(m_posusbinfo) != 1 || lLimit == 0)
    {
        EOSSTS eossts = m_posfileDeviceLock->Lock(0, 1, 0, "devicelock.once", false);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbImpl::DeviceLock: filelock once             lock...%d",
                   static_cast<int>(eossts));
        return eossts;
    }
    const int32_t lInterval = m_lDeviceLockInterval < kIntervalMin ? kIntervalMin : m_lDeviceLockInterval;
    int64_t llElapsed = 0;
    for (;;)
    {
        EOSSTS eossts = m_posfileDeviceLock->Lock(0, 1, 0, "devicelock.timed", false);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbImpl::DeviceLock: filelock timed            lock...%d",
                   static_cast<int>(eossts));
        if (eossts != OS_STS_BUSY)
        {
            return eossts;
        }
        OS_SLEEP(lInterval);
        llElapsed += lInterval;
        if (llElapsed >= lLimit)
        {
            return OS_STS_BUSY;
        }
        if (Connection(m_posusbinfo) != 1)
        {
            return OS_STS_FAILURE;
        }
    }
}

void COsUsbImpl::DeviceLockCopyCreate()
{
    const char* szLog = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : nullptr;
    char szName[256];
    char szPath[OS_PATH_SIZE];
    if (!szLog || !szLog[0] ||
        !OsUsbLockFileName(m_posusbinfo->osusbfind.lVid, m_posusbinfo->osusbfind.lPid,
                           m_posusbinfo->osusbfind.szSerialNumber, szName, sizeof(szName)) ||
        SStrPrintf(szPath, sizeof(szPath), std::strstr(szLog, "device") ? "%s/../%s" : "%s/%s", szLog, szName) < 0)
    {
        return;
    }
    OS_USB_DELETE(m_posfileDeviceLockCopy);
    m_posfileDeviceLockCopy = OS_USB_NEW(COsFile, "COsFile");
    if (m_posfileDeviceLockCopy &&
        m_posfileDeviceLockCopy->Open(szPath, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) !=
            OS_STS_SUCCESS)
    {
        OS_USB_DELETE(m_posfileDeviceLockCopy);
    }
}

void COsUsbImpl::DeviceLockCopyDelete()
{
    if (m_posfileDeviceLockCopy)
    {
        m_posfileDeviceLockCopy->Close(); // a temporary file: closing removes it
        OS_USB_DELETE(m_posfileDeviceLockCopy);
    }
}

int32_t COsUsbImpl::DeviceLockRefDrop()
{
    // Under the guard: no other thread changes the count meanwhile.
    int32_t lRef = m_lDeviceLockRef.load();
    lRef = lRef > 0 ? lRef - 1 : 0;
    m_lDeviceLockRef.store(lRef);
    return lRef;
}

void COsUsbImpl::DeviceLockReleaseIfUnused()
{
    if (m_lDeviceLockRef.load() <= 0 && m_posfileDeviceLock && m_posfileDeviceLock->IsOpen())
    {
        m_posfileDeviceLock->Unlock(0, 1);
        DeviceLockCopyDelete();
    }
}

EOSSTS COsUsbImpl::DeviceUnlock(uint8_t a_blForce, uint8_t a_blCallerHoldsSpin)
{
    if (!m_posusbinfo)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...",
                   m_lDeviceLockRef.load(), a_blForce);
        return OS_STS_SUCCESS;
    }
    if (!m_posfileDeviceLock)
    {
        return OS_STS_SUCCESS;
    }
    COsUsbLockHold osusblockhold(&m_lDeviceLockSpin, a_blCallerHoldsSpin, "COsUsbImpl::DeviceUnlock");
    const int32_t lRef = m_lDeviceLockRef.load();
    if (!a_blForce)
    {
        if (lRef > 1)
        {
            m_lDeviceLockRef.store(lRef - 1);
            return OS_STS_SUCCESS;
        }
        if (lRef <= 0)
        {
            // While the device is away its references are set aside
            // (os_cosusbimpllockaway.cpp): one of them is given back.
            if (m_lDeviceLockRefAway.load() > 0)
            {
                m_lDeviceLockRefAway.fetch_sub(1);
            }
            return OS_STS_SUCCESS;
        }
    }
    if (DeviceLockScannerTookPart() && m_blScannerLocked.load())
    {
        m_blScannerLocked.store(0);
        DeviceUnlockScanner();
    }
    FreeSockets();
    m_blScannerLocked.store(0);
    m_lDeviceLockRef.store(0);
    EOSSTS eossts = OS_STS_SUCCESS;
    if (m_posfileDeviceLock->IsOpen())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceUnlock: device unlocking %s", m_szDeviceLockFile);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbImpl::DeviceUnlock: filelock once/timed       unlock");
        eossts = m_posfileDeviceLock->Unlock(0, 1);
    }
    DeviceLockCopyDelete();
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...",
               m_lDeviceLockRef.load(), a_blForce);
    return eossts;
}

int32_t COsUsbImpl::IsDeviceLocked()
{
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "ResourceUnlock: device IsDeviceLocked called with no device...");
        return 0;
    }
    const int32_t lRef = m_lDeviceLockRef.load();
    OS_LOG_DBG(OS_LOG_WIRE, "ResourceUnlock: device lock test (ref=%d)...", lRef);
    return lRef;
}
