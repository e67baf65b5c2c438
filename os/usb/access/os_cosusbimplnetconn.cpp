// The lock and data connections of a network scanner, made inside the
// device lock's exchange (os_cosusbimpllockexchange.cpp) under its guard:
// the computer-wide ping lock that keeps two processes' exchanges apart, the
// lock-out and lock-in connections, the echo test every new connection
// passes, the data connections in the order the granted reply named them,
// and FreeSockets, which closes them all.
//
// The peer is trusted by its address alone (the protocol has nothing else):
// it receives the user name and the computer's identifier. The lock's
// vendor and product check (a reply naming other ids fails with 7) is what
// keeps a device record from being served by another scanner.
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"
#include "os_cosusbimplnetconn.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbping.h"
#include "os_costime.h"
#include "os_platenv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Connects, tests and closes the sockets of a scanner's pipes, driven by one table row per pipe
// kind. NetConnLockConnections and NetConnDataConnections pick pipes and ports from m_osusbopen,
// m_aulSocketPort and m_aeosusbpipeOrder, and both go through NetConnConnect, which attaches a
// socket, connects it and runs NetConnEcho. A failed connection stays attached to its pipe until
// FreeSockets takes it away. The lock connections clean up after themselves on failure, while the
// data connections leave that to their caller.
constexpr uint32_t kKeyEcho = 204;           // ForceNetConnectEcho
constexpr uint32_t kKeyPingLockTimeout = 228; // ForceNetPingLockTimeout
// Three tries have at most two pauses between them, so the retries add up to 2000 ms to the
// connect times.
constexpr int32_t kLockOutTries = 3;
constexpr int32_t kRetryPauseMs = 1000;
constexpr int32_t kEchoBufferSize = 32;

// One pipe's connection: its port slot, names and configuration items (a
// pipe time-out item of 0: the pipe keeps its time-out).
struct NetPipe
{
    // Also the index of the pipe's entry in m_osusbopen.aosusbopenpipe and m_aulSocketTimeout.
    int32_t eosusbpipe;
    int32_t i32PortSlot;
    const char* szName;
    const char* szNameShared;   // when the port text equals the partner pipe's
    int32_t eosusbpipePartner;  // 0: no shared name
    uint32_t u32KeyTimeout;
    bool blReadTimeout;         // the reply's read time-out counts too
    uint32_t u32KeyConnect;
    // Configuration item of the echo time-out; a value of 0 there skips the echo for this pipe.
    uint32_t u32KeyEcho;
    const char* szEchoName;
    const char* szLabel;        // of the port and failure lines
    bool blEchoLine;            // a data connection's echo failure has its own line
};

// A pipe kind without a row here is never connected. The bulk interrupt port has no row because
// NetConnDataConnections uses it as another port for the interrupt pipe.
constexpr NetPipe s_anetpipe[] = {
    {OS_USBPIPE_LOCKOUT, OS_USBSOCKETPORT_LOCKOUT, "UsbPipeLockOut", nullptr, 0, 207, false, 205, 206, "lockout",
     "LockOut", false},
    {OS_USBPIPE_LOCKIN, OS_USBSOCKETPORT_LOCKIN, "UsbPipeLockIn", "UsbPipeLockInOut", OS_USBPIPE_LOCKOUT, 210, false,
     208, 209, "lockin", "LockIn", false},
    {OS_USBPIPE_CONTROL, OS_USBSOCKETPORT_CONTROL, "UsbPipeControl", nullptr, 0, 210, false, 208, 209, "control",
     "Control", true},
    {OS_USBPIPE_BULKIN, OS_USBSOCKETPORT_BULKIN, "UsbPipeBulkIn", "UsbPipeBulkInOut", OS_USBPIPE_BULKOUT, 216, true,
     214, 215, "bulkin", "BulkIn", true},
    {OS_USBPIPE_BULKOUT, OS_USBSOCKETPORT_BULKOUT, "UsbPipeBulkOut", nullptr, 0, 213, false, 211, 212, "bulkout",
     "BulkOut", true},
    {OS_USBPIPE_IMAGEFRONT, OS_USBSOCKETPORT_IMAGEFRONT, "UsbPipeImageFront", nullptr, 0, 216, true, 214, 215,
     "imagefront", "ImageFront", true},
    {OS_USBPIPE_IMAGEREAR, OS_USBSOCKETPORT_IMAGEREAR, "UsbPipeImageRear", nullptr, 0, 0, false, 211, 215,
     "imagerear", "ImageRear", true},
    {OS_USBPIPE_INTERRUPT, OS_USBSOCKETPORT_INTERRUPT, "UsbPipeInterrupt", nullptr, 0, 216, true, 214, 215,
     "interrupt", "Interrupt", true},
    {OS_USBPIPE_MGRIN, OS_USBSOCKETPORT_MGRIN, "UsbPipeMgrIn", "UsbPipeMgrInOut", OS_USBPIPE_MGROUT, 222, true, 220,
     221, "mgrin", "MgrIn", true},
    {OS_USBPIPE_MGROUT, OS_USBSOCKETPORT_MGROUT, "UsbPipeMgrOut", nullptr, 0, 219, false, 217, 218, "mgrout",
     "MgrOut", true},
    {OS_USBPIPE_BULKOUTINTERRUPT, OS_USBSOCKETPORT_BULKOUTINTERRUPT, "UsbPipeBulkOutInterrupt", nullptr, 0, 225,
     false, 223, 224, "bulkoutinterrupt", "BulkOutInterrupt", false},
};

// Gives null for a kind without a row. NetConnDataConnections tests for that before it connects;
// NetConnConnect uses the row at once, so its callers must pass a kind that has one.
const NetPipe* FindNetPipe(int32_t a_eosusbpipe)
{
    for (const NetPipe& netpipe : s_anetpipe)
    {
        if (netpipe.eosusbpipe == a_eosusbpipe)
        {
            return &netpipe;
        }
    }
    return nullptr;
}

// Write pipes close gracefully, so that the scanner reads what was sent.
bool IsWritePipe(int32_t a_eosusbpipe)
{
    // NetConnClose hands this answer to the socket's Close.
    return a_eosusbpipe == OS_USBPIPE_BULKOUT || a_eosusbpipe == OS_USBPIPE_LOCKOUT ||
           a_eosusbpipe == OS_USBPIPE_MGROUT || a_eosusbpipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// Without a configuration object each item reads as 0, which for an echo time-out means that no
// echo is made.
long CfgLong(uint32_t a_u32Key)
{
    return g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : 0;
}

// Configuration values are long, socket time-outs signed 32-bit: -5 becomes 0, and 3000000000,
// where long can hold it, becomes 2147483647.
int32_t ClampMs(long a_lValue)
{
    return a_lValue < 0 ? 0 : (a_lValue > 2147483647L ? 2147483647 : static_cast<int32_t>(a_lValue));
}

// The echo setting, read once per process: ForceNetConnectEcho, replaced by
// TQV_NETCONNECTECHO when that is set (any base-0 number). -1: not read yet.
std::atomic<long> s_lEcho{-1};

// Two threads may both find -1 and work the setting out; each stores its own result, and later
// calls return the stored one without reading the sources again.
long EchoSetting()
{
    long lEcho = s_lEcho.load(std::memory_order_acquire);
    if (lEcho >= 0)
    {
        return lEcho;
    }
    // Without a configuration object the setting starts as on; the environment variable can still
    // change it.
    lEcho = g_poscfg ? CfgLong(kKeyEcho) : 1;
    std::string strValue;
    if (OsPlatEnvGet("TQV_NETCONNECTECHO", &strValue) && !strValue.empty())
    {
        // A text that does not start with a number gives 0 and so turns the echo off.
        lEcho = std::strtol(strValue.c_str(), nullptr, 0);
    }
    // Reduced to 0 or 1 so that a setting such as -1 is not mistaken for the mark that means not
    // read yet.
    lEcho = lEcho != 0 ? 1 : 0;
    s_lEcho.store(lEcho, std::memory_order_release);
    return lEcho;
}
} // namespace

void OsUsbNetConnEchoResetForTest()
{
    s_lEcho.store(-1, std::memory_order_release);
}

// Unlocks the same range that NetConnLockConnections locked, offset 0 and length 1. The file stays
// open, so the next exchange can lock it without opening it again. Without an open lock file this
// does nothing.
void COsUsbImpl::PingLockRelease()
{
    if (m_posfilePingLock && m_posfilePingLock->IsOpen())
    {
        m_posfilePingLock->Unlock(0, 1);
    }
}

// Sends the text and expects the same text back. A failed write, a failed read and a different
// answer all become OS_STS_BUSY, so the caller sees a scanner that is occupied and not a broken
// one. With the echo switched off or a time-out of 0 the connection passes untested.
EOSSTS COsUsbImpl::NetConnEcho(void* a_pvSocket, const char* a_szEcho, int32_t a_i32TimeoutMs,
                               const char* a_szEchoName)
{
    if (!EchoSetting() || a_i32TimeoutMs == 0)
    {
        return OS_STS_SUCCESS;
    }
    COsSocket* possocket = static_cast<COsSocket*>(a_pvSocket);
    uint32_t u32Done = 0;
    // The terminating null is sent too. The read below takes at most 31 bytes, so a text of up to
    // 30 characters fits with its null.
    EOSSTS eossts = possocket->Write(a_szEcho, static_cast<uint32_t>(std::strlen(a_szEcho) + 1), &u32Done,
                                     a_i32TimeoutMs, 0);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d",
               a_szEchoName, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    // At most 31 bytes, so that the buffer always ends the text.
    char szReceived[kEchoBufferSize];
    std::memset(szReceived, 0, sizeof(szReceived));
    eossts = possocket->Read(szReceived, sizeof(szReceived) - 1, &u32Done, a_i32TimeoutMs, 0, nullptr, nullptr, false);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d",
               a_szEchoName, static_cast<int>(eossts));
        return OS_STS_BUSY;
    }
    // The text alone decides, not the byte count: a short answer such as "ab" for "abc" fails
    // here.
    if (std::strcmp(szReceived, a_szEcho) != 0)
    {
        OS_LOG(OS_LOG_ERROR,
               "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...",
               szReceived, a_szEcho, a_szEchoName);
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

// The pipe kind must have a row in s_anetpipe. On failure the socket stays attached, so the caller
// has to see that FreeSockets runs. For a data connection the failure paths also call
// DeviceLockRefDrop; for a lock connection they do not, and the caller handles the failure itself.
EOSSTS COsUsbImpl::NetConnConnect(int32_t a_eosusbpipe, uint32_t a_u32Port, const char* a_szEcho,
                                  int32_t a_i32Tries, bool a_blLockConnection)
{
    const NetPipe* pnetpipe = FindNetPipe(a_eosusbpipe);
    OsUsbOpenPipe& osusbopenpipe = m_osusbopen.aosusbopenpipe[a_eosusbpipe];
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: %s: port %s -> %u", pnetpipe->szLabel,
               osusbopenpipe.szSocketPort, a_u32Port);
    // Stored before connecting, because Connect takes the port as text and a partner pipe compares
    // its own port with this text.
    SStrPrintf(osusbopenpipe.szSocketPort, sizeof(osusbopenpipe.szSocketPort), "%u", a_u32Port);
    COsSocket* possocket = OS_USB_NEW(COsSocket, "COsSocket");
    if (!possocket)
    {
        if (a_blLockConnection)
        {
            return OS_STS_FAILURE;
        }
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...(ref=%d)...%d", DeviceLockRefDrop(),
               static_cast<int>(OS_STS_BUSY));
        return OS_STS_BUSY;
    }
    // Attached before the connect, so that FreeSockets finds and closes the socket on every later
    // failure path.
    SocketAttach(a_eosusbpipe, possocket);

    // The pipe time-out this connection's I/O will use.
    if (pnetpipe->u32KeyTimeout)
    {
        int32_t i32Timeout = ClampMs(CfgLong(pnetpipe->u32KeyTimeout));
        if (pnetpipe->blReadTimeout)
        {
            // The longer time-out wins: with 30000 configured and 60000 from the reply, the pipe
            // waits 60000 ms.
            i32Timeout = std::max<int32_t>(
                i32Timeout, ClampMs(static_cast<long>(m_aulSocketPort[OS_USBSOCKETPORT_READTIMEOUT])));
        }
        m_aulSocketTimeout[a_eosusbpipe] = static_cast<uint32_t>(i32Timeout);
    }
    else
    {
        m_aulSocketTimeout[OS_USBPIPE_BULKOUT] = static_cast<uint32_t>(ClampMs(CfgLong(213)));
    }

    const char* szName = pnetpipe->szName;
    // The partner's text is whatever its entry holds now, either the port it was last connected to
    // or the text filed by the open request. Equal texts mean both directions use one port, and
    // the shared name says so.
    if (pnetpipe->eosusbpipePartner &&
        std::strcmp(osusbopenpipe.szSocketPort, m_osusbopen.aosusbopenpipe[pnetpipe->eosusbpipePartner].szSocketPort) ==
            0)
    {
        szName = pnetpipe->szNameShared;
    }
    EOSSTS eossts = OS_STS_FAILURE;
    for (int32_t i32Try = 1; i32Try <= a_i32Tries; ++i32Try)
    {
        eossts = possocket->Connect(m_posusbinfo->osusbfind.szHost, osusbopenpipe.szSocketPort, szName, 0, 1,
                                    ClampMs(CfgLong(pnetpipe->u32KeyConnect)), true);
        // Only OS_STS_FAILURE and OS_STS_PROCESSENDED are worth another try; success or a
        // different error ends the loop at once. The last try leaves before the pause, so a single
        // try never sleeps.
        if ((eossts != OS_STS_FAILURE && eossts != OS_STS_PROCESSENDED) || i32Try == a_i32Tries)
        {
            break;
        }
        OS_SLEEP(kRetryPauseMs);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        // The error is logged with its own code but returned as busy, whatever it was.
        if (a_blLockConnection)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s, we're changing this to a busy...",
                   pnetpipe->szEchoName);
        }
        else
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s...(ref=%d)...%d (changing to busy)",
                   pnetpipe->szEchoName, DeviceLockRefDrop(), static_cast<int>(eossts));
        }
        return OS_STS_BUSY;
    }
    if (NetConnEcho(possocket, a_szEcho, ClampMs(CfgLong(pnetpipe->u32KeyEcho)), pnetpipe->szEchoName) !=
        OS_STS_SUCCESS)
    {
        if (!a_blLockConnection)
        {
            // Dropped before the test below, so that the count goes down even for a pipe without
            // an echo line of its own.
            const int32_t lRef = DeviceLockRefDrop();
            if (pnetpipe->blEchoLine)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: %s...(ref=%d)",
                       pnetpipe->szEchoName, lRef);
            }
        }
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

// On success the ping lock, if there is one, is still held on return, so the caller must end the
// exchange with PingLockRelease. On failure it is not held and no connection is left. The flag
// tells the caller whether a lock-in connection was really made, since a pipe that was not
// requested or has no port is skipped without an error.
EOSSTS COsUsbImpl::NetConnLockConnections(const char* a_szEcho, bool* a_pblLockInRan)
{
    *a_pblLockInRan = false;
    if (m_posfilePingLock && !m_posfilePingLock->IsOpen())
    {
        char szPath[OS_PATH_SIZE];
        OsUsbPingLockPath(szPath, sizeof(szPath));
        // An empty path is turned into an error here, so that it is never passed on to be opened.
        EOSSTS eossts =
            szPath[0] ? OsUsbLockFileOpen(m_posfilePingLock, szPath, "COsUsbImpl::DeviceLock") : OS_STS_BADARGUMENT;
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR,
                   "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...<%s> %d", szPath,
                   static_cast<int>(eossts));
            // A lock file that cannot be opened does not stop the exchange: the object is given up
            // and the connections are made without the ping lock.
            OS_USB_DELETE(m_posfilePingLock);
        }
    }
    if (m_posfilePingLock)
    {
        // The setting counts in tens: a value of 500 gives a wait of 5000.
        const long lTimeout = CfgLong(kKeyPingLockTimeout) * 10;
        EOSSTS eossts = m_posfilePingLock->Lock(0, 1, ClampMs(lTimeout), "devicelock.ping", false);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...%d",
                   static_cast<int>(eossts));
            // No socket has been made yet at this point, so there is nothing to free.
            return OS_STS_BUSY;
        }
    }
    struct LockStep
    {
        int32_t eosusbpipe;
        int32_t i32PortSlot;
        int32_t i32Tries;
    };
    // Lock-out comes first, so its port text is already current when the lock-in connection
    // compares the two for the shared name. Only lock-out is retried.
    const LockStep alockstep[] = {{OS_USBPIPE_LOCKOUT, OS_USBSOCKETPORT_LOCKOUT, kLockOutTries},
                                  {OS_USBPIPE_LOCKIN, OS_USBSOCKETPORT_LOCKIN, 1}};
    for (const LockStep& lockstep : alockstep)
    {
        const uint32_t u32Port = m_aulSocketPort[lockstep.i32PortSlot];
        // An entry is in use only when it holds its own kind; the open clears the entries of pipes
        // that were not requested or were removed.
        if (m_osusbopen.aosusbopenpipe[lockstep.eosusbpipe].eosusbpipe != lockstep.eosusbpipe || u32Port == 0)
        {
            continue;
        }
        EOSSTS eossts = NetConnConnect(lockstep.eosusbpipe, u32Port, a_szEcho, lockstep.i32Tries, true);
        if (eossts != OS_STS_SUCCESS)
        {
            // The sockets are closed while the ping lock is still held, so another process cannot
            // start its exchange before these connections are gone.
            FreeSockets();
            PingLockRelease();
            return eossts;
        }
        if (lockstep.eosusbpipe == OS_USBPIPE_LOCKIN)
        {
            *a_pblLockInRan = true;
        }
    }
    return OS_STS_SUCCESS;
}

// Stops at the first failure and leaves the connections made so far open for the caller to free.
// Empty slots are skipped and do not end the walk.
EOSSTS COsUsbImpl::NetConnDataConnections(const char* a_szEcho)
{
    for (int32_t i32Slot = 0; i32Slot < OS_USBIMPL_PIPES; ++i32Slot)
    {
        const int32_t eosusbpipe = m_aeosusbpipeOrder[i32Slot];
        // The range is tested before the kind is used as an index. The last test drops a pipe that
        // the scanner offers but the open request did not keep.
        if (eosusbpipe <= 0 || eosusbpipe >= OS_USBIMPL_PIPES || !FindNetPipe(eosusbpipe) ||
            m_osusbopen.aosusbopenpipe[eosusbpipe].eosusbpipe != eosusbpipe)
        {
            continue;
        }
        uint32_t u32Port = m_aulSocketPort[FindNetPipe(eosusbpipe)->i32PortSlot];
        if (eosusbpipe == OS_USBPIPE_INTERRUPT)
        {
            // The interrupt line goes to the bulk interrupt port when the
            // scanner names one.
            const uint32_t u32Bulk = m_aulSocketPort[OS_USBSOCKETPORT_BULKINTERRUPT];
            if (u32Bulk)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: BulkInterrupt: port %s -> %u",
                           m_osusbopen.aosusbopenpipe[eosusbpipe].szSocketPort, u32Bulk);
                // With interrupt port 9100 and bulk interrupt port 9200 the interrupt pipe
                // connects to 9200.
                u32Port = u32Bulk;
            }
        }
        if (u32Port == 0)
        {
            continue;
        }
        EOSSTS eossts = NetConnConnect(eosusbpipe, u32Port, a_szEcho, 1, false);
        if (eossts != OS_STS_SUCCESS)
        {
            return OS_STS_BUSY;
        }
    }
    return OS_STS_SUCCESS;
}

// A pipe without a socket is left alone, so closing the same pipe twice is harmless and
// FreeSockets can pass over it again.
void COsUsbImpl::NetConnClose(int32_t a_eosusbpipe)
{
    // Taken out under the pipe's guard: a read or write of another thread
    // is woken and leaves before the connection goes.
    COsSocket* possocket = SocketDetach(a_eosusbpipe);
    if (!possocket)
    {
        return;
    }
    possocket->Close(IsWritePipe(a_eosusbpipe));
    OS_USB_DELETE(possocket);
}

// Does nothing without a device record or when the record's wire is none of those tested.
// Otherwise every pipe is without a socket afterwards, also after an exchange that failed halfway.
void COsUsbImpl::FreeSockets()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> FreeSockets...");
    if (!m_posusbinfo)
    {
        return;
    }
    const int32_t eosusbwire = m_posusbinfo->osusbfind.eosusbwire;
    if (eosusbwire != OS_USBWIRE_ETHER && eosusbwire != OS_USBWIRE_WIFI && eosusbwire != OS_USBPIPE_STATICIP)
    {
        return;
    }
    // Each pipe's carry goes with its connection, under the pipe's guard
    // (SocketDetach).
    if (m_aeosusbpipeOrder[0])
    {
        // Backwards, so that the data connections close in the reverse of the order in which they
        // were made.
        for (int32_t i32Slot = OS_USBIMPL_PIPES - 1; i32Slot >= 0; --i32Slot)
        {
            const int32_t eosusbpipe = m_aeosusbpipeOrder[i32Slot];
            if (eosusbpipe > 0 && eosusbpipe < OS_USBIMPL_PIPES)
            {
                NetConnClose(eosusbpipe);
            }
        }
    }
    // Catches what the order does not list, above all the lock connections, which never appear in
    // it. Pipes closed above have no socket left and are passed over.
    for (int32_t eosusbpipe = 1; eosusbpipe < OS_USBIMPL_PIPES; ++eosusbpipe)
    {
        NetConnClose(eosusbpipe);
    }
    // Cleared only once the sockets are gone; the early returns above leave both flags as they
    // are.
    m_blLockPending.store(0);
    m_blUnlockPending.store(0);
}
