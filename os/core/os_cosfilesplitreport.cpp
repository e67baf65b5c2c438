// Progress reports of split streams and packages (os_cosfilesplitimpl.h).
#include "os_cosfilesplitimpl.h"

#include "os_coslog.h"
#include "os_cosstring.h"

// Fills the caller's progress record for one step of a split file and hands it to the callback,
// whose status goes back unchanged so that a caller can stop on anything but success.
EOSSTS OsFileSplitReport(OsFilePackageProgressCallback a_pfnProgress, OsFilePackageProgress* a_pprogress,
                         const char* a_szFilename, uint64_t a_u64FileBytes, uint64_t a_u64StepBytes,
                         uint64_t a_u64Done)
{
    a_pprogress->u32OsFilePackageProgress = sizeof(OsFilePackageProgress);
    SStrCpy(a_pprogress->szFilename, sizeof(a_pprogress->szFilename), a_szFilename);
    a_pprogress->u64FileBytes = a_u64FileBytes;
    a_pprogress->u64StepBytes = a_u64StepBytes;
    // This field alone adds up while the others are overwritten, so a record passed along keeps a
    // running total, even without a callback.
    a_pprogress->u64DoneBytes += a_u64Done;
    if (!a_pfnProgress)
    {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = a_pfnProgress(a_pprogress);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Cancel requested...<%s>", a_szFilename);
    }
    return eossts;
}
