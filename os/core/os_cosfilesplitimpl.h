// What the split-stream writer and reader (and the package operations on top
// of them) share: how a step is reported to the progress callback.
#pragma once

#include "os_cosfilesplit.h"

// Fills the record (its size, the file's name and size, the step, the done
// count raised by a_u64Done) and calls the callback when there is one: 0, or
// the callback's value, which cancels the operation (logged while debug is on).
EOSSTS OsFileSplitReport(OsFilePackageProgressCallback a_pfnProgress, OsFilePackageProgress* a_pprogress,
                         const char* a_szFilename, uint64_t a_u64FileBytes, uint64_t a_u64StepBytes,
                         uint64_t a_u64Done);
