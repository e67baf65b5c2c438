// State of the services unit shared by the start and stop code and the
// arguments text. Reset by OsServicesStop so that a second start behaves
// like the first.
#pragma once

#include "os_coscfg.h"
#include "os_cossync.h"
#include "os_types.h"

#include <atomic>
#include <cstdint>

struct OsServicesState
{
    char szUniqueName[64];         // this program's unique name
    char szCallersUniqueName[64];  // the program that handed down the arguments text
    char szArgumentsRootPath[512]; // <rootpath> handed down (survives a stop)
    char szArguments[2048];        // the arguments text of this process
    uint8_t blArgumentsOwner;      // this process founded the arguments text
    uint8_t blInterfaceOpenRebuild; // an interface open found no const.ini (survives a stop)
    OsSpinWord u32ArgumentsLock;   // held from an export until the spawn or load
    std::atomic<uint64_t> u64ArgumentsOwner; // thread id holding u32ArgumentsLock, 0 when free
    char szViroRarudVersion[32];   // VIRORARUD_VERSION as the defaults bound it
};

extern OsServicesState g_osservicesstate;

// Applies the wrapper rule to a value read from an arguments text: a _T("...")
// wrapper is removed; "0" and "NULL" (any case) become empty.
void OsServicesUnwrapValue(char* a_szValue);

// The entity of a keyword of <entity> ("application", "driver", "utility",
// "apputility", "dll"; exact case); 0 for anything else.
eoscfgentity OsServicesEntityFromKeyword(const char* a_szKeyword);

// "TQV_OSSERVICESARGUMENTS_%llx_%llx" of the current process and thread.
void OsServicesPerThreadVariable(char* a_szName, size_t a_sizetName);

// Removes the per-thread and, for the owner, the plain argument variables.
void OsServicesArgumentsRemoveVariables(bool a_blPlain);

// Holds the arguments exported for one child start or library load and
// releases them at the end of the scope, whatever path leaves it. A thread
// that already holds them (a library that starts a child or loads another
// library while it is being loaded) is refused instead of waiting for itself:
// IsHeld is then false and the caller fails its start or load.
class COsServicesArgumentsExport
{
public:
    COsServicesArgumentsExport() : m_blHeld(OsServicesArgumentsExport(true) == OS_STS_SUCCESS) {}
    ~COsServicesArgumentsExport()
    {
        if (m_blHeld)
        {
            OsServicesArgumentsExport(false);
        }
    }
    COsServicesArgumentsExport(const COsServicesArgumentsExport&) = delete;
    COsServicesArgumentsExport& operator=(const COsServicesArgumentsExport&) = delete;
    bool IsHeld() const { return m_blHeld; }

private:
    bool m_blHeld;
};
