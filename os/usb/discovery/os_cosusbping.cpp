// The network scanner ping under the computer-wide ping lock.
#include "os_cosusbping.h"

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_cossocket.h"

#include <memory>
#include <new>

namespace
{
constexpr uint32_t kKeyPingLockTimeout = 228; // ForceNetPingLockTimeout
// Used only when there is no configuration object; with one, the value GetLong returns is taken as
// it is.
constexpr long kPingLockTimeoutDefault = 1000;
constexpr int32_t kIntegrityLow = 1;
} // namespace

// At low integrity the file is first opened for reading only and must already exist. If that
// fails, or at any other integrity, the same path is opened for reading and writing and created
// when missing. Sharing is read and write in both cases, so several processes can hold the file
// open and compete for its lock.
EOSSTS OsUsbLockFileOpen(COsFile* a_posfile, const char* a_szPath, const char* a_szWho)
{
    if (OsGetIntegrityLevel() == kIntegrityLow)
    {
        if (a_posfile->Open(a_szPath, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) ==
            OS_STS_SUCCESS)
        {
            return OS_STS_SUCCESS;
        }
        OS_LOG(OS_LOG_ERROR, "usb>>> %s: device lock couldn't open <%s>, so we're going to do it in LocalLow...",
               a_szWho, a_szPath);
    }
    return a_posfile->Open(a_szPath, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
}

// Builds the lock file path and creates its directory on the way. An empty result is the only sign
// of failure, and OpenLockFile tests for it. A root of "/data" gives
// "/data/vqscannerservice/ping/lock", before separators are normalized.
void OsUsbPingLockPath(char* a_szPath, size_t a_sizetPath)
{
    a_szPath[0] = 0;
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED) : nullptr;
    if (!szRoot || !szRoot[0] || SStrPrintf(a_szPath, a_sizetPath, "%s/vqscannerservice/ping", szRoot) < 0)
    {
        a_szPath[0] = 0;
        return;
    }
    OsFileNormalizeSlashes(a_szPath, OS_FILE_SEPARATOR);
    // The directory is created before "/lock" is appended, while the buffer still names the
    // directory and not the file.
    OsFileCreateDirectory(a_szPath, OsCfgGetFileSecurityAttributes());
    if (SStrCatf(a_szPath, a_sizetPath, "/lock") < 0)
    {
        a_szPath[0] = 0;
    }
}

namespace
{
// Opens the ping lock file, logging a failure.
bool OpenLockFile(COsFile* a_posfile, const char* a_szPath)
{
    // An empty path becomes OS_STS_BADARGUMENT here, so no open is tried with it.
    EOSSTS eossts = a_szPath[0] ? OsUsbLockFileOpen(a_posfile, a_szPath, "COsUsb::Ping") : OS_STS_BADARGUMENT;
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d",
               a_szPath, static_cast<int>(eossts));
        return false;
    }
    return true;
}
} // namespace

// False means that the host did not resolve or that no attempt connected. True means a connection,
// but also that the ping could not be carried out: nothing asked for, no memory, or no lock.
// Callers must not read true as proof that the scanner answered.
bool OsUsbPing(const char* a_szHost, uint32_t a_u32PortOut, uint32_t /*a_u32Reserved*/, int32_t a_i32Attempts,
               int32_t a_i32TimeoutMs)
{
    if (a_i32Attempts <= 0 || a_i32TimeoutMs == 0)
    {
        return true;
    }
    char szPort[16];
    SStrPrintf(szPort, sizeof(szPort), "%u", a_u32PortOut ? a_u32PortOut : OS_USBPING_DEFAULTPORT);
    char szLock[OS_PATH_SIZE];
    OsUsbPingLockPath(szLock, sizeof(szLock));
    std::unique_ptr<COsFile> posfile(new (std::nothrow) COsFile());
    std::unique_ptr<COsDnsResolver> posdnsresolver(new (std::nothrow) COsDnsResolver());
    std::unique_ptr<COsSocket> possocket(new (std::nothrow) COsSocket());
    if (!posfile || !posdnsresolver || !possocket)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsb::Ping: OsMemNew failed...");
        return true;
    }
    if (!OpenLockFile(posfile.get(), szLock))
    {
        return true;
    }
    char szAddress[256] = "";
    if (!a_szHost || posdnsresolver->QueryA(a_szHost, szAddress, sizeof(szAddress)) != 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "QueryA failed...<%s>", a_szHost ? a_szHost : "");
        return false;
    }
    long lLockTimeout = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, kKeyPingLockTimeout) : kPingLockTimeoutDefault;
    bool blLocked = false;
    bool blAnswered = false;
    // The lock is taken anew for each attempt and given back after a failed one, so other
    // processes can ping in between. Three failed attempts lock and unlock three times; a
    // successful one leaves the loop with the lock still held.
    for (int32_t i32Attempt = 0; i32Attempt < a_i32Attempts && !blAnswered; ++i32Attempt)
    {
        if (posfile->Lock(0, 1, static_cast<int32_t>(lLockTimeout), "ping", true) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsb::Ping: Lock failed...<%s> %d", szLock, static_cast<int>(lLockTimeout));
            return true;
        }
        blLocked = true;
        if (possocket->Connect(szAddress, szPort, "COsUsb::Ping:Lockportout", 0, 0, a_i32TimeoutMs, false) ==
            OS_STS_SUCCESS)
        {
            blAnswered = true;
            break;
        }
        posfile->Unlock(0, 1);
        blLocked = false;
    }
    if (!blAnswered)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsb::Ping: Scanner not found...<%s> <%s> <%s>", szLock, szAddress,
                   szPort);
    }
    // The connection closes before the lock is released, so that the next
    // process's ping never meets it on the scanner.
    possocket.reset();
    // Still set only after a successful connect, because each failed attempt has already unlocked.
    if (blLocked)
    {
        posfile->Unlock(0, 1);
    }
    posfile->Close();
    return blAnswered;
}
