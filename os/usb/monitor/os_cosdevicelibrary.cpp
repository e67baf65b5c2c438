// A family's device and deviceevent libraries: where they lie, loading them
// from the trusted folders, calling their one entry and reading its reply.
#include "os_cosdevicelibrary.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbprobe.h"

#include <cstring>
#include <exception>

namespace
{
// Ten pauses of 1000 ms: loading an event library can block its caller for about 10 seconds.
constexpr int OS_DEVICELIB_COPYWAITS = 10;
constexpr int32_t OS_DEVICELIB_COPYPAUSEMS = 1000;
} // namespace

// The order of the names is the order of the steps: the interface is opened and the resource
// locked before the session begins, and the unlocks come last. A repeated name holds a position of
// its own.
const char* const g_aszDeviceEntryOpen[8] = {"interfaceopen", "resourcelock",     "sessionbegin",   "setocpbuttons",
                                             "registercallback", "registercallback", "resourceunlock", "resourceunlock"};
const char* const g_aszDeviceEventOpen[3] = {"interfaceopen", "monitorbegin", "userchanged"};
// Closing runs the other way round from opening: the session ends before the interface it runs on
// is closed.
const char* const g_aszDeviceEntryClose[2] = {"sessionend", "interfaceclose"};
const char* const g_aszDeviceEventClose[2] = {"monitorend", "interfaceclose"};

// Sorts a reply by searching for the exact element text, so other spacing or case inside it counts
// as OTHER. Success is looked for first and wins if both are present. A null reply is FAILED,
// while an empty one is OTHER.
eosdevicereply OsDeviceReplyStatus(const char* a_szReply)
{
    if (!a_szReply)
    {
        return OS_DEVICEREPLY_FAILED;
    }
    if (std::strstr(a_szReply, "<status>success</status>"))
    {
        return OS_DEVICEREPLY_SUCCESS;
    }
    if (std::strstr(a_szReply, "<status>busy</status>"))
    {
        return OS_DEVICEREPLY_BUSY;
    }
    return OS_DEVICEREPLY_OTHER;
}

// An empty a_szOut is the one sign of failure. System folder "/opt/sys", family "fam" and name
// "deviceevent" give "/opt/sys/fam/lib/deviceevent" plus the platform's library extension.
void OsDeviceLibraryPath(char* a_szOut, size_t a_sizetOut, const char* a_szFamily, const char* a_szName)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return;
    }
    a_szOut[0] = 0;
    const char* szSystem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY) : nullptr;
    // Family and name are set between slashes below, so each must be a single path component;
    // otherwise the result could lie outside the family's lib folder.
    if (!szSystem || !szSystem[0] || !a_szFamily || !OsFileIsPlainComponent(a_szFamily) || !a_szName ||
        !OsFileIsPlainComponent(a_szName))
    {
        return;
    }
    // Formatted in one step: a path that does not fit is no path.
    if (SStrPrintf(a_szOut, a_sizetOut, "%s/%s/lib/%s", szSystem, a_szFamily, a_szName) < 0)
    {
        a_szOut[0] = 0;
        return;
    }
    OsFileNormalizeSlashes(a_szOut, OS_FILE_SEPARATOR);
    // Measured after the slashes are normalized, so that a change in length can come from the
    // extension alone.
    size_t sizetLength = std::strlen(a_szOut);
    OsFileAddDllExtension(a_szOut, a_sizetOut);
    if (std::strlen(a_szOut) == sizetLength)
    {
        a_szOut[0] = 0; // the extension did not fit
    }
}

// Replaces whatever was loaded before. FAILURE means no path or no library, BUSY an event library
// that is still loaded, and NOSUCHNODE a library without the expected entry. After each of these
// there is no entry to call.
EOSSTS COsDeviceLibrary::Load(const char* a_szFamily, const char* a_szName)
{
    Free();
    OsDeviceLibraryPath(m_szPath, sizeof(m_szPath), a_szFamily, a_szName);
    if (!m_szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "Device LoadLibrary <%s>, could not find or load DLL file...", a_szName ? a_szName : "");
        return OS_STS_FAILURE;
    }
    // A null name has already led to an empty path and a return, so the comparison gets a real
    // string. The result decides both the wait and the entry's name.
    const bool blEvent = std::strcmp(a_szName, "deviceevent") == 0;
    if (blEvent)
    {
        for (int ii = 0; ii < OS_DEVICELIB_COPYWAITS && OsUsbProbeModuleLoaded(m_szPath); ++ii)
        {
            OS_SLEEP(OS_DEVICELIB_COPYPAUSEMS);
        }
        // Asked again because the loop may have ended on its count. A module gone after three
        // pauses is loaded after about 3 seconds; one still there after ten gives BUSY.
        if (OsUsbProbeModuleLoaded(m_szPath))
        {
            OS_LOG(OS_LOG_ERROR, "Device LoadLibrary <%s>, already loaded...", m_szPath);
            return OS_STS_BUSY;
        }
    }
    if (m_osfilelibrary.SharedLibraryLoad(m_szPath, OS_LIBRARYOPEN_LOAD, nullptr, OS_LIBRARYFLAGS_ALTEREDSEARCHPATH) !=
        OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Device LoadLibrary <%s>, could not find or load DLL file...", m_szPath);
        return OS_STS_FAILURE;
    }
    const char* szEntry = blEvent ? "DeviceEventHttp" : "ScannerEntry";
    m_pfnEntry = reinterpret_cast<OsDeviceEntryFn>(
        m_osfilelibrary.SharedLibraryGetProc(szEntry, OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN));
    if (!m_pfnEntry)
    {
        // A library without its entry is of no use here, so it is let go before returning.
        OS_LOG(OS_LOG_ERROR, "Unabled to load the %s for the library", szEntry);
        Free();
        return OS_STS_NOSUCHNODE;
    }
    // Points to a string literal, so nothing has to be copied or freed.
    m_szEntry = szEntry;
    return OS_STS_SUCCESS;
}

// Null means nothing is loaded, the task is null, or the library threw.
const char* COsDeviceLibrary::Call(const char* a_szTask)
{
    if (!m_pfnEntry || !a_szTask)
    {
        return nullptr;
    }
    // C++ exceptions from the library end here, so one failed task does not unwind through the
    // caller. The log shows at most 64 characters of the path.
    try
    {
        return m_pfnEntry(a_szTask);
    }
    catch (const std::exception& exception)
    {
        OS_LOG(OS_LOG_ERROR, "scannerentry crashed...<%s> <%.64s>", exception.what(), m_szPath);
    }
    catch (...)
    {
        OS_LOG(OS_LOG_ERROR, "scannerentry crashed...<%.64s>", m_szPath);
    }
    return nullptr;
}

// A null from Call becomes FAILED, so callers of this method cannot tell a library that threw from
// one that is not loaded.
eosdevicereply COsDeviceLibrary::Send(const char* a_szTask)
{
    return OsDeviceReplyStatus(Call(a_szTask));
}

// This export is separate from "DeviceEventHttp", the entry that Load binds, so it has to be asked
// for by name.
bool COsDeviceLibrary::ExportsDeviceEvent() const
{
    return IsLoaded() &&
           m_osfilelibrary.SharedLibraryGetProc("DeviceEvent", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN) != nullptr;
}

// The pointer leads into the library's code, so it must not be used once Free has run.
void* COsDeviceLibrary::SimulationCallback() const
{
    return IsLoaded() ? m_osfilelibrary.SharedLibraryGetProc("SimulationCallback", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN)
                      : nullptr;
}

void COsDeviceLibrary::Free()
{
    // The pointer is dropped before the library it leads into. Load calls this first, so it also
    // runs when nothing is loaded.
    m_pfnEntry = nullptr;
    m_szEntry = nullptr;
    m_osfilelibrary.SharedLibraryFree();
}
