// The online marker of the scanner service: set and cleared by the service,
// tested by clients.
#include "os_cosmonitoronline.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbnew.h"

#include <cstring>

namespace
{
// Shows whether the scanner service is up through a marker file whose first byte the service keeps
// locked. A service object holds the open, locked file from SetOnline to SetOffline, so there
// m_posfile doubles as the online state. Other objects get a file object at construction and use
// it in IsOnline to probe the marker. The lock is what counts: a file left behind with no lock on
// it does not pass as online.
constexpr int OS_ONLINE_TRIES = 5;
// The wait follows each failed try, the last one included, so a missing marker takes about 5 x
// 1000 ms to be reported.
constexpr int32_t OS_ONLINE_RETRYMS = 1000;
constexpr int32_t OS_ONLINE_LOCKMS = 3000;
} // namespace

COsMonitorOnline::COsMonitorOnline(int32_t a_eosmonitormode)
    : m_eosmonitormode(a_eosmonitormode), m_blServiceProcess(OsUsbIsServiceProcess()), m_szPath(), m_posfile(nullptr)
{
    OsUsbListsFile(m_szPath, sizeof(m_szPath), "online", true, true);
    // An unknown mode falls back to a client mode but gets no file object, so IsOnline answers
    // false for it.
    if (a_eosmonitormode < OS_MONITORMODE_CLIENTFILTER || a_eosmonitormode > OS_MONITORMODE_CLIENT)
    {
        OS_LOG(OS_LOG_ERROR, "Unrecognized monitor mode...%d", a_eosmonitormode);
        m_eosmonitormode = OS_MONITORMODE_CLIENTCALLBACK;
        return;
    }
    // A service object starts without a file, because a set m_posfile would mean it is already
    // online.
    if (m_eosmonitormode != OS_MONITORMODE_SERVICE)
    {
        m_posfile = OS_USB_NEW(COsFile, "COsFile");
    }
}

COsMonitorOnline::~COsMonitorOnline()
{
    if (m_eosmonitormode == OS_MONITORMODE_SERVICE)
    {
        SetOffline();
    }
    else
    {
        OS_USB_DELETE(m_posfile);
    }
}

// For service mode only. A second call without SetOffline in between fails and leaves the held
// lock alone.
EOSSTS COsMonitorOnline::SetOnline()
{
    if (m_eosmonitormode != OS_MONITORMODE_SERVICE)
    {
        OS_LOG(OS_LOG_ERROR, "Mode should be monitor...%d", m_eosmonitormode);
        return OS_STS_FAILURE;
    }
    if (m_posfile)
    {
        OS_LOG(OS_LOG_ERROR, "We're already online...");
        return OS_STS_FAILURE;
    }
    m_posfile = OS_USB_NEW(COsFile, "COsFile");
    if (!m_posfile)
    {
        return OS_STS_FAILURE;
    }
    // Shared access lets clients open the marker in IsOnline while the service holds it.
    EOSSTS eossts = m_posfile->Open(m_szPath, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Open failed...<%s> %d", m_szPath, eossts);
        OS_USB_DELETE(m_posfile);
        return OS_STS_FAILURE;
    }
    // The range, one byte at offset 0, must match the one IsOnline tries.
    eossts = m_posfile->Lock(0, 1, OS_ONLINE_LOCKMS, "COsMonitorOnline::SetOnline", true);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Lock failed...<%s> %d", m_szPath, eossts);
        OS_USB_DELETE(m_posfile);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Does nothing when no file is held, as when a service object is destroyed without having gone
// online.
void COsMonitorOnline::SetOffline()
{
    if (m_eosmonitormode != OS_MONITORMODE_SERVICE)
    {
        OS_LOG(OS_LOG_ERROR, "Mode should be monitor...%d", m_eosmonitormode);
        return;
    }
    if (!m_posfile)
    {
        return;
    }
    // Closing the file drops the lock; then the marker goes.
    OS_USB_DELETE(m_posfile);
    if (m_szPath[0])
    {
        OsFileDelete(m_szPath, OS_FILETYPE_FILE, false, false);
    }
}

bool COsMonitorOnline::IsOnline()
{
    // No probing here: a service object answers from its own state, and a client object inside the
    // service process answers true if it has its file object.
    if (m_eosmonitormode == OS_MONITORMODE_SERVICE || m_blServiceProcess)
    {
        return m_posfile != nullptr;
    }
    if (!m_posfile || !m_szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "vqscannerservice is offline...");
        return false;
    }
    // Three stages, each retried: the marker exists, it opens, and its first
    // byte is locked by someone else (the try-lock answers busy).
    for (int iStage = 0; iStage < 3; ++iStage)
    {
        bool blPassed = false;
        // A stage has to pass before the next one starts, and each has its own set of tries.
        for (int iTry = 1; iTry <= OS_ONLINE_TRIES && !blPassed; ++iTry)
        {
            switch (iStage)
            {
            case 0:
                blPassed = OsFileExists(m_szPath);
                break;
            case 1:
                blPassed = m_posfile->Open(m_szPath, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE,
                                           OS_FILESHARE_READWRITE) == OS_STS_SUCCESS;
                break;
            default:
                // Getting the lock means that nobody holds the marker, so only busy passes.
                blPassed = m_posfile->TryLock(0, 1) == OS_STS_BUSY;
                break;
            }
            if (!blPassed)
            {
                OS_LOG(OS_LOG_ERROR, "vqscannerservice maybe be offline, retrying...%d of %d", iTry, OS_ONLINE_TRIES);
                OS_SLEEP(OS_ONLINE_RETRYMS);
            }
        }
        if (!blPassed)
        {
            // Also gives up a lock that one of the tries may have gained.
            m_posfile->Close();
            OS_LOG(OS_LOG_ERROR, "vqscannerservice is offline...");
            return false;
        }
    }
    // Only the file is closed; the object stays for the next call.
    m_posfile->Close();
    return true;
}
