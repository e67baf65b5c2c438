// The lock exchange with a lock-capable scanner: "resourcelock" written on
// the lock-out pipe, the reply read from the lock-in pipe, retried while the
// scanner is busy, waking or briefly offline; "resourceunlock" at release.
//
// Runs under the device lock's guard (os_cosusbimpllock.cpp) with one
// reference already counted. Every failure after the lock connections
// exist ends in a forced unlock, which drops every reference of the object.
//
// Bounds: two busy retries and two offline retries per call, 1 s apart; a
// waking scanner is retried while its own count stays below its maximum
// plus 3, and never more than OS_USBLOCK_WAKINGMAX times in one call, so a
// scanner that keeps answering "waking" cannot hold the guard for ever.
//
// The unlock request is sent as lock traffic: the network I/O then marks a
// device it finds disconnected as connected instead of reopening it, which
// would take this same lock from inside its release.
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"
#include "os_cosusbimplnetconn.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_costime.h"
#include "os_cosxmltask.h"

#include <atomic>
#include <cstring>

namespace
{
// The allowances count retries, not attempts: with 2, the first and second busy replies are
// retried and the third one fails. Busy, offline and waking replies have counters of their own, so
// one call can go through all three kinds of waiting.
constexpr int32_t kRetryPauseMs = 1000;
constexpr int32_t kBusyAllowance = 2;
constexpr int32_t kOfflineAllowance = 2;

// Shared by all device objects of the process, not kept per object. The release store and the
// acquire load let a thread that sees the function also see what was set up before it was
// installed.
std::atomic<OsUsbLockIoFn> s_pfnLockIo{nullptr};

// Must accept the same wires as the function of this name in os_cosusbimpllock.cpp: that one
// decides whether an exchange runs at all, this one which transport carries it.
bool IsNetWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBPIPE_STATICIP;
}
} // namespace

void OsUsbLockIoSetForTest(OsUsbLockIoFn a_pfn)
{
    s_pfnLockIo.store(a_pfn, std::memory_order_release);
}

// The one way out to the scanner for lock and unlock. The returned size is zeroed first, so it
// reads as 0 unless the transport sets it. The wire is read anew on each call.
EOSSTS COsUsbImpl::DeviceLockIo(int32_t a_eosusbioctl, void* a_pvData, uint32_t a_ulSize, uint32_t* a_pulReturned,
                                uint8_t a_blLockTraffic)
{
    *a_pulReturned = 0;
    // Loaded once into a local, so the test and the call use the same function even if another
    // thread swaps it in between.
    const OsUsbLockIoFn pfn = s_pfnLockIo.load(std::memory_order_acquire);
    if (pfn)
    {
        return pfn(this, a_eosusbioctl, a_pvData, a_ulSize, a_pulReturned, a_blLockTraffic);
    }
    const int32_t eosusbwire = m_posusbinfo->osusbfind.eosusbwire;
    if (IsNetWire(eosusbwire))
    {
        return IoctlSocket(a_eosusbioctl, nullptr, 0, a_pvData, a_ulSize, a_pulReturned, a_blLockTraffic, 0);
    }
    // Any wire that is not a network one ends up here, which is why DeviceLockExchange rejects
    // unknown wires before its first send.
    return IoctlUsb(a_eosusbioctl, nullptr, 0, a_pvData, a_ulSize, a_pulReturned, a_blLockTraffic, 0);
}

void COsUsbImpl::DeviceLockRequestsPrepare()
{
    // Built once, at the first exchange: the user name and the computer's
    // identifier do not change during the object's life.
    const char* szUser = g_poscfg ? g_poscfg->InfoGetString(9, 0, false) : "";
    // Length 0 marks a builder that has no request yet. The inquiry builder is deleted once a
    // reply has brought the ports, so the null test also keeps it from being built again.
    if (m_posxmltaskLockInquiry && m_posxmltaskLockInquiry->GetLength() == 0)
    {
        OsUsbLockRequestBuild(m_posxmltaskLockInquiry, szUser, m_szPcid, true);
    }
    if (m_posxmltaskLock && m_posxmltaskLock->GetLength() == 0)
    {
        OsUsbLockRequestBuild(m_posxmltaskLock, szUser, m_szPcid, false);
    }
}

// The common end for failures where the scanner has granted nothing. The scanner-locked flag is
// still 0 here, so the forced unlock sends no unlock request; it closes the connections, zeroes
// the count and frees the region. With three references the log line shows 2, and the count is 0
// afterwards. The arguments of DeviceUnlock say: forced, and the guard is already held.
void COsUsbImpl::DeviceLockFail(const char* a_szLine, EOSSTS a_eossts)
{
    OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: %s...(ref=%d)...%d", a_szLine, DeviceLockRefDrop(),
           static_cast<int>(a_eossts));
    DeviceUnlock(1, 1);
    PingLockRelease();
}

// Each pass of the loop makes the connections if needed, sends the request, reads the reply and
// acts on its status. A retry starts again from the top with a new echo text and task id, while
// the reference and the lock file's region stay held. PingLockRelease is called on each way out
// and before each pause.
EOSSTS COsUsbImpl::DeviceLockExchange(uint8_t a_blForceExchange, uint16_t* a_pusVid, uint16_t* a_pusPid,
                                      uint8_t a_blResetPipes)
{
    const int32_t eosusbwire = m_posusbinfo->osusbfind.eosusbwire;
    const bool blNet = IsNetWire(eosusbwire);
    int32_t lOffline = kOfflineAllowance;
    int32_t lBusy = kBusyAllowance;
    int32_t lWaking = 0;
    DeviceLockRequestsPrepare();
    // Outside the loop, so retries do not reset the pipes again. The counterpart, UsbResetAll(2),
    // runs only after a granted lock.
    if (a_blResetPipes && eosusbwire == OS_USBWIRE_USB)
    {
        UsbResetAll(1);
    }
    for (;;)
    {
        // The same text goes to the lock connections and, after the grant, to the data connections
        // of this pass. The buffer is large enough for the 20 digits of the largest 64-bit value.
        char szEcho[32];
        SStrPrintf(szEcho, sizeof(szEcho), "%llu", static_cast<unsigned long long>(OsPerfCounter()));
        // Starts false on each pass, so the data connections are made only in a pass whose
        // NetConnLockConnections call set it.
        bool blLockInRan = false;
        // With the force flag every pass connects anew; without it, only a pass that finds no
        // lock-in socket does.
        if (blNet && (a_blForceExchange || !m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN]))
        {
            EOSSTS eossts = NetConnLockConnections(szEcho, &blLockInRan);
            // Unlike the later failures, this one gives back just the reference of this call. If
            // the count goes from 2 to 1, the region stays held for the other user; if it goes
            // from 1 to 0, DeviceLockReleaseIfUnused frees it. The drop must therefore come before
            // that call.
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%s %d",
                       DeviceLockRefDrop(), m_szDeviceLockFile, static_cast<int>(eossts));
                PingLockRelease();
                DeviceLockReleaseIfUnused();
                return eossts;
            }
        }

        // The request that asks for the ports is preferred as long as its builder exists; after a
        // reply has delivered them, the plain request takes over.
        COsXmlTask* posxmltask = m_posxmltaskLockInquiry ? m_posxmltaskLockInquiry : m_posxmltaskLock;
        if (!posxmltask)
        {
            DeviceLockFail("OsMemNew failed", OS_STS_FAILURE);
            return OS_STS_FAILURE;
        }
        ++m_ulTaskId;
        // The mask keeps the id from turning negative when the counter passes 31 bits: 0x80000001
        // is sent as 1.
        posxmltask->SetTaskId(static_cast<int32_t>(m_ulTaskId & 0x7fffffffu));
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> %s", posxmltask->GetXmlTask());
        if (!blNet && eosusbwire != OS_USBWIRE_USB && eosusbwire != OS_USBPIPE_1394)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: unrecognized eosusbwire...%d", eosusbwire);
            DeviceLockFail("unrecognized eosusbwire", OS_STS_BUSY);
            return OS_STS_BUSY;
        }
        uint32_t ulReturned = 0;
        EOSSTS eossts = DeviceLockIo(OS_USBIOCTL_LOCKOUT, posxmltask->GetXmlTask(), posxmltask->GetLength(),
                                     &ulReturned, 1);
        // A failed write ends the call at once; the offline allowance covers only the reading of
        // the reply.
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s", m_szDeviceLockFile);
            DeviceLockFail("failed to lock the scanner", eossts);
            return eossts;
        }

        char szReply[OS_USBLOCK_REPLYSIZE];
        // The reply is read as zero-terminated text and the returned size is not consulted, so the
        // zeroed buffer is what ends a short reply.
        std::memset(szReply, 0, sizeof(szReply));
        eossts = DeviceLockIo(OS_USBIOCTL_LOCKIN, szReply, sizeof(szReply), &ulReturned, blNet ? 1 : 0);
        szReply[sizeof(szReply) - 1] = 0; // at most 1,023 bytes are reply text
        // Once both offline retries are used up, the same status falls through to the failure
        // below and is returned to the caller.
        if ((eossts == OS_STS_BUSY || eossts == OS_STS_DISCONNECTED) && lOffline > 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: offline (we might be waking up)...(%d > 0)",
                       lOffline);
            --lOffline;
            FreeSockets();
            PingLockRelease();
            OS_SLEEP(kRetryPauseMs);
            continue;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s", m_szDeviceLockFile);
            DeviceLockFail("failed to lock the scanner", eossts);
            return eossts;
        }

        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> %s", szReply);
        OsUsbLockReply osusblockreply;
        OsUsbLockReplyRead(szReply, &osusblockreply);
        // Handed out before the mismatch test and whatever the status, so the caller learns which
        // device answered even when the lock fails. Without ids the zeros written by DeviceLock
        // remain.
        if (osusblockreply.blIds)
        {
            if (a_pusVid)
            {
                *a_pusVid = osusblockreply.u16Vid;
            }
            if (a_pusPid)
            {
                *a_pusPid = osusblockreply.u16Pid;
            }
        }
        // Tested before the status, so a wrong scanner that answers busy or waking fails at once
        // instead of being retried.
        if (OsUsbLockIdsMismatch(osusblockreply, m_posusbinfo->osusbfind.lVid, m_posusbinfo->osusbfind.lPid))
        {
            // The scanner at this address is not the device the record names.
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch: vid=0x%04x/0x%04x pid=0x%04x/0x%04x",
                   osusblockreply.u16Vid, m_posusbinfo->osusbfind.lVid & 0xffff, osusblockreply.u16Pid,
                   m_posusbinfo->osusbfind.lPid & 0xffff);
            DeviceLockFail("VID/PID mismatch", OS_STS_DISCONNECTED);
            return OS_STS_DISCONNECTED;
        }
        if (osusblockreply.eosusblockreply != OS_USBLOCKREPLY_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...<%s>", szReply);
        }
        // In this switch, break leads on to the granted part below, while continue starts the next
        // pass of the outer loop.
        switch (osusblockreply.eosusblockreply)
        {
        case OS_USBLOCKREPLY_SUCCESS:
            break;
        case OS_USBLOCKREPLY_BUSY:
            if (lBusy > 0)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: busy...(%d > 0)", lBusy);
                --lBusy;
                FreeSockets();
                PingLockRelease();
                OS_SLEEP(kRetryPauseMs);
                continue;
            }
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...%s", m_szDeviceLockFile);
            DeviceLockFail("scanner reports busy", OS_STS_BUSY);
            return OS_STS_BUSY;
        case OS_USBLOCKREPLY_WAKING:
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: waking...<%s> <%s>", osusblockreply.szWakingCount,
                       osusblockreply.szWakingMax);
            // The scanner's own count is tested first, and only a reply that has not expired uses
            // up a retry. With a maximum of 10, a count of 12 is retried and 13 fails. If the
            // count never advances, 30 replies are retried and the 31st fails.
            if (OsUsbLockWakingExpired(osusblockreply) || ++lWaking > OS_USBLOCK_WAKINGMAX)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: timeout waiting for scanner to wake...<%s> <%s>",
                       osusblockreply.szWakingCount, osusblockreply.szWakingMax);
                DeviceLockFail("ResourceLock: waking", OS_STS_BUSY);
                return OS_STS_BUSY;
            }
            FreeSockets();
            PingLockRelease();
            OS_SLEEP(kRetryPauseMs);
            continue;
        case OS_USBLOCKREPLY_NOTOWNER:
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...%s", m_szDeviceLockFile);
            DeviceLockFail("scanner reports notowner", OS_STS_NOTOWNER);
            return OS_STS_NOTOWNER;
        // A reply without a status lands here too and is reported as busy, without a retry.
        default:
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...<%s>", osusblockreply.szStatus);
            DeviceLockFail("unrecognized error", OS_STS_BUSY);
            return OS_STS_BUSY;
        }

        m_ulLockId.store(osusblockreply.u32LockId);
        if (osusblockreply.blInquiry)
        {
            // The ports are taken over before the data connections are made. Deleting the builder
            // must leave the pointer null, since the choice of request above depends on it.
            OsUsbLockReplyPorts(szReply, m_aulSocketPort, m_aeosusbpipeOrder);
            OS_USB_DELETE(m_posxmltaskLockInquiry);
        }
        if (blLockInRan)
        {
            eossts = NetConnDataConnections(szEcho);
            // Whatever the status of the failed step, the caller gets busy.
            if (eossts != OS_STS_SUCCESS)
            {
                // The failing step has dropped its reference and logged.
                DeviceUnlock(1, 1);
                PingLockRelease();
                return OS_STS_BUSY;
            }
        }
        PingLockRelease();
        // Set last, after the connections stand. From here on DeviceLock only counts further
        // references without a new exchange, and the final DeviceUnlock sends the unlock request.
        m_blScannerLocked.store(1);
        if (a_blResetPipes && eosusbwire == OS_USBWIRE_USB)
        {
            UsbResetAll(2);
        }
        return OS_STS_SUCCESS;
    }
}

// Called by DeviceUnlock after it has cleared the scanner-locked flag, so a nested release does
// not send the request twice, and before FreeSockets, because the request still needs the
// connections. It returns nothing: a failure is logged and the release goes on.
void COsUsbImpl::DeviceUnlockScanner()
{
    if (!m_posxmltaskUnlock)
    {
        return;
    }
    // This builder is reused for each release with another lock id, so the old request has to go
    // first; the lock requests are built once and only change their task id.
    m_posxmltaskUnlock->Clear();
    ++m_ulTaskId;
    OsUsbUnlockRequestBuild(m_posxmltaskUnlock, m_ulTaskId, m_ulLockId.load());
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceUnlock: %s", m_posxmltaskUnlock->GetXmlTask());
    uint32_t ulReturned = 0;
    EOSSTS eossts = DeviceLockIo(OS_USBIOCTL_LOCKOUT, m_posxmltaskUnlock->GetXmlTask(),
                                 m_posxmltaskUnlock->GetLength(), &ulReturned, 1);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...%d",
               static_cast<int>(eossts));
    }
    else
    {
        char szAnswer[OS_USBLOCK_UNLOCKREPLYSIZE];
        std::memset(szAnswer, 0, sizeof(szAnswer));
        // Read only when the request went out. The answer is logged and its status is not
        // evaluated.
        eossts = DeviceLockIo(OS_USBIOCTL_LOCKIN, szAnswer, sizeof(szAnswer), &ulReturned, 1);
        szAnswer[sizeof(szAnswer) - 1] = 0;
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR,
                   "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner, but we're going to keep going...%d",
                   static_cast<int>(eossts));
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceUnlock: %s", szAnswer);
        }
    }
    // Cleared after a failed request as well, so the id of one grant is not carried into the next.
    m_ulLockId.store(0);
}
