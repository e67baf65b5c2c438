// Start and stop of the services as a whole: the process-wide objects are
// created in a fixed order (marker, log, memory manager, configuration, text
// conversion) and destroyed in the reverse order, and the unit's statics are
// reset so that the services can be started again in the same process.
#include "os_coscfg.h"

#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgsysinfo.h"
#include "os_coscfgservicesstate.h"
#include "os_cosfile.h"
#include "os_cosfilepin.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxmlvalue.h"
#include "os_platenv.h"
#include "os_platfolder.h"
#include "os_version.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

// Allocated by OsServicesStart once the start values are complete, and deleted by OsServicesStop
// after the log. A start that fails in PrepareUtility returns before this pointer is set.
uint8_t* g_pu8OsServicesMarker = nullptr;

namespace
{
// Collects what the start learns from the environment, the built-in arguments and, for utilities,
// the arguments text, before a service object exists. The constructors in OsServicesStart then
// take their settings from it.
struct StartValues
{
    char szUniqueName[512];
    char szLogPath[512];
    char szLogFilter[512];
    char szApplication[512];
    // Zero means that no debug level has been asked for yet, which lets PrepareUtility take one
    // from the arguments text.
    int32_t i32Level;
    ::eoscfgentity eoscfgentity;
    int32_t i32MemoryMethod;
    bool blForce;
    OsCfgVersion oscfgversion;
};

// Reads one value of the built-in arguments text into a 512-byte buffer.
void ReadBuiltIn(const char* a_szOpen, const char* a_szClose, char* a_szOut)
{
    // The 512 is written by hand because a_szOut carries no size, so a caller must pass a buffer
    // of at least 512 bytes.
    OsXmlGetValue(g_szOsServicesArguments, a_szOpen, a_szClose, a_szOut, 512, false);
}

} // namespace

// The match is exact and case-sensitive: "driver" gives OS_CFGENTITY_DRIVER, while "Driver" or an
// empty text gives OS_CFGENTITY_UNDEFINED. With that result the start goes on without preparing an
// arguments text.
eoscfgentity OsServicesEntityFromKeyword(const char* a_szKeyword)
{
    struct Keyword
    {
        const char* szKeyword;
        ::eoscfgentity eoscfgentity;
    };
    static const Keyword s_akeyword[] = {
        {"application", OS_CFGENTITY_APPLICATION}, {"driver", OS_CFGENTITY_DRIVER},
        {"utility", OS_CFGENTITY_UTILITY},         {"apputility", OS_CFGENTITY_APPUTILITY},
        {"dll", OS_CFGENTITY_DLL},
    };
    for (const Keyword& keyword : s_akeyword)
    {
        if (std::strcmp(a_szKeyword, keyword.szKeyword) == 0)
        {
            return keyword.eoscfgentity;
        }
    }
    return OS_CFGENTITY_UNDEFINED;
}

namespace
{
// "*" as unique name stands for the module's file name, lower-cased, cut at
// an inner "wia.dll" and at its first ".".
void ResolveStarName(StartValues* a_pstart)
{
    char szModule[OS_PATH_SIZE] = {};
    OsPlatModulePath(szModule, sizeof(szModule));
    // Just the first character is tested, so a name such as "*x" is replaced as well.
    if (g_osservicesstate.szUniqueName[0] != '*')
    {
        return;
    }
    // Both kinds of slash count as separators, and a path without one is taken whole as the file
    // name.
    const char* szFile = szModule;
    for (const char* sz = szModule; *sz; ++sz)
    {
        if (*sz == '/' || *sz == '\\')
        {
            szFile = sz + 1;
        }
    }
    char szName[512];
    SStrCpy(szName, sizeof(szName), szFile);
    for (char* sz = szName; *sz; ++sz)
    {
        *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
    }
    // "ScanWia.dll" becomes "scanwia.dll" and is cut to "scan". A module called just "wia.dll" is
    // not cut here, as that would leave an empty name; the cut at the dot then gives "wia".
    char* szWia = std::strstr(szName, "wia.dll");
    if (szWia && szWia != szName)
    {
        *szWia = 0;
    }
    if (char* szDot = std::strchr(szName, '.'))
    {
        *szDot = 0;
    }
    // Both copies have to change together: PrepareUtility builds paths from the one in
    // g_osservicesstate, while the log and the configuration are constructed with the one in
    // a_pstart.
    SStrNcpy(g_osservicesstate.szUniqueName, sizeof(g_osservicesstate.szUniqueName), szName,
             sizeof(g_osservicesstate.szUniqueName) - 1);
    SStrCpy(a_pstart->szUniqueName, sizeof(a_pstart->szUniqueName), szName);
}

// A "<version>" tag in the built-in arguments decides the source for all seven fields. The two
// sources are not mixed, so a field missing from the tagged text stays empty and does not fall
// back to the build's number.
void ReadVersion(OsCfgVersion* a_pversion)
{
    std::memset(a_pversion, 0, sizeof(*a_pversion));
    if (std::strstr(g_szOsServicesArguments, "<version>"))
    {
        struct Field
        {
            const char* szOpen;
            const char* szClose;
            char* szOut;
            const char* szFormat;
        };
        const Field afield[] = {
            {"<major>", "</major>", a_pversion->szMajor, "%02d"}, {"<minor>", "</minor>", a_pversion->szMinor, "%02d"},
            {"<patch>", "</patch>", a_pversion->szPatch, "%02d"}, {"<build>", "</build>", a_pversion->szBuild, "%02d"},
            {"<day>", "</day>", a_pversion->szDay, "%02d"},       {"<month>", "</month>", a_pversion->szMonth, "%02d"},
            {"<year>", "</year>", a_pversion->szYear, "%04d"},
        };
        for (const Field& field : afield)
        {
            char szValue[512];
            if (OsXmlGetValue(g_szOsServicesArguments, field.szOpen, field.szClose, szValue, sizeof(szValue), false) &&
                OsXmlFind(g_szOsServicesArguments, field.szOpen, -1))
            {
                // atoi and the format bring the text to a fixed minimum width: "7" becomes "07", a
                // year "24" becomes "0024", and text that is no number becomes zeros. The 16 must
                // match the room in the OsCfgVersion members, since szOut is a bare pointer.
                SStrPrintf(field.szOut, 16, field.szFormat, std::atoi(szValue));
            }
        }
        return;
    }
    // The program's version numbers come from the build in place of a version resource.
    SStrPrintf(a_pversion->szMajor, 16, "%02d", OS_VERSION_MAJOR);
    SStrPrintf(a_pversion->szMinor, 16, "%02d", OS_VERSION_MINOR);
    SStrPrintf(a_pversion->szPatch, 16, "%02d", OS_VERSION_PATCH);
    SStrPrintf(a_pversion->szBuild, 16, "%02d", OS_VERSION_BUILD);
    // The build constants used here include no date, so the date fields get zeros in the same
    // widths as a real one.
    SStrCpy(a_pversion->szDay, 16, "00");
    SStrCpy(a_pversion->szMonth, 16, "00");
    SStrCpy(a_pversion->szYear, 16, "0000");
}

// Steps of a utility (and apputility) start: found or take the arguments
// text, and read the log path, level, root and caller from it. False when the
// start must end here.
bool PrepareUtility(StartValues* a_pstart)
{
    // An empty text means that nothing was handed over, so this process makes its own and owns it.
    // OsServicesStop uses the flag to decide about the log folder and the variables. With a text
    // present the flag keeps its value, which OsServicesInterfaceOpen may have set to 1.
    if (!g_osservicesstate.szArguments[0])
    {
        g_osservicesstate.blArgumentsOwner = 1;
    }
    char szRootPath[512] = {};
    char szProgramFolder[64] = {};
    {
        // g_poscfg does not exist yet, so a short-lived implementation object works out the
        // folders. A failed allocation is turned into OS_STS_FAILURE and ends the start like a
        // failed SetDirectories.
        COsCfgImpl* pimplTemporary = new (std::nothrow) COsCfgImpl("isis", OS_CFGENTITY_UTILITY);
        EOSSTS eossts = pimplTemporary ? pimplTemporary->SetDirectories(true, szRootPath, sizeof(szRootPath),
                                                                         szProgramFolder, sizeof(szProgramFolder),
                                                                         nullptr, 0, nullptr, 0)
                                       : OS_STS_FAILURE;
        delete pimplTemporary;
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "SetDirectories failed...");
            return false;
        }
    }
    char szModel[64] = {};
    if (!g_osservicesstate.szArguments[0])
    {
        // Without a handed-over text the log path is put together as root, program folder, "isis",
        // "log". Each join uses the previous result as its left part, so the order of the
        // conditions is the order of the folders.
        SStrCpy(szModel, sizeof(szModel), szProgramFolder);
        char szLogPath[512];
        if (!OsCfgPathJoin(szLogPath, sizeof(szLogPath), szRootPath, szModel) ||
            !OsCfgPathJoin(szLogPath, sizeof(szLogPath), szLogPath, "isis") ||
            !OsCfgPathJoin(szLogPath, sizeof(szLogPath), szLogPath, "log"))
        {
            return false;
        }
        char szLevel[32] = "0";
        OsServicesArgumentsBuild(szLogPath, szModel, szLevel, nullptr, nullptr, false, false);
        OsServicesArgumentsExport(true);
        OsServicesArgumentsExport(false);
    }
    // From here on it makes no difference whether the text was handed over or has just been built;
    // the same tags are read from it.
    const char* szArguments = g_osservicesstate.szArguments;
    char szLogModel[64];
    OsXmlGetValue(szArguments, "<logmodel>", "</logmodel>", szLogModel, sizeof(szLogModel), false);
    OsServicesUnwrapValue(szLogModel);
    char szLogPath[512];
    OsXmlGetValue(szArguments, "<logpath>", "</logpath>", szLogPath, sizeof(szLogPath), false);
    OsServicesUnwrapValue(szLogPath);
    if (szLogPath[0])
    {
        // The log folder and file name: a path that does not fit ends the start.
        if (!OsCfgPathJoin(szLogPath, sizeof(szLogPath), szLogPath, g_osservicesstate.szUniqueName))
        {
            return false;
        }
        // The folder has to be created now, because the next join reuses szLogPath for the file
        // name and the folder's own path is then gone.
        OsFileCreateDirectory(szLogPath, nullptr);
        if (!OsCfgPathJoin(szLogPath, sizeof(szLogPath), szLogPath, g_osservicesstate.szUniqueName))
        {
            return false;
        }
        // The program folder has precedence over the <logmodel> value. With log path "/logs",
        // unique name "scan" and suffix "m1" the file is "/logs/scan/scan_m1.log"; with both
        // suffixes empty it is "/logs/scan/scan.log".
        const char* szSuffix = szProgramFolder[0] ? szProgramFolder : szLogModel;
        if ((szSuffix[0] ? SStrCatf(szLogPath, sizeof(szLogPath), "_%s.log", szSuffix)
                         : SStrCatf(szLogPath, sizeof(szLogPath), ".log")) < 0)
        {
            OS_LOG(OS_LOG_ERROR, "path too long...<%s>", g_osservicesstate.szUniqueName);
            return false;
        }
        SStrCpy(a_pstart->szLogPath, sizeof(a_pstart->szLogPath), szLogPath);
    }
    else
    {
        // This also drops a path read earlier from the built-in <logfile>, so a utility's log path
        // comes from the arguments text alone.
        a_pstart->szLogPath[0] = 0;
    }
    // A level from TQV_DEBUG or from the built-in arguments has precedence. atol stops at the
    // closing tag, so "<loglevel>3</loglevel>" gives 3.
    if (a_pstart->i32Level == 0)
    {
        if (const char* szLevel = std::strstr(szArguments, "<loglevel>"))
        {
            a_pstart->i32Level = static_cast<int32_t>(std::atol(szLevel + std::strlen("<loglevel>")));
        }
    }
    OsXmlGetValue(szArguments, "<rootpath>", "</rootpath>", g_osservicesstate.szArgumentsRootPath,
                  sizeof(g_osservicesstate.szArgumentsRootPath), false);
    OsXmlGetValue(szArguments, "<callersuniquename>", "</callersuniquename>", g_osservicesstate.szCallersUniqueName,
                  sizeof(g_osservicesstate.szCallersUniqueName), false);
    OsXmlGetValue(szArguments, "<app>", "</app>", a_pstart->szApplication, sizeof(a_pstart->szApplication), true);
    return true;
}

// Rebuilds the arguments text from the configuration once it exists.
void RebuildArguments(const StartValues& a_start)
{
    // If the configuration or one of the three values below is missing, the function leaves the
    // existing arguments text as it is.
    if (!g_poscfg)
    {
        return;
    }
    const char* szLogDirectory = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY);
    const char* szDebug = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG);
    const char* szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTPATH);
    if (!szLogDirectory || !szDebug || !szRoot)
    {
        return;
    }
    switch (a_start.eoscfgentity)
    {
        case OS_CFGENTITY_APPLICATION:
        case OS_CFGENTITY_DLL:
            OsServicesArgumentsBuild(szLogDirectory, "", szDebug, nullptr, szRoot, false, false);
            break;
        case OS_CFGENTITY_DRIVER:
            OsServicesArgumentsBuild(szLogDirectory, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL),
                                     szDebug, nullptr, szRoot, false, false);
            break;
        case OS_CFGENTITY_UTILITY:
        case OS_CFGENTITY_APPUTILITY:
        {
            // The flag is set by OsServicesInterfaceOpen when const.ini could not be opened.
            // Otherwise a utility keeps the text it was started with.
            if (!g_osservicesstate.blInterfaceOpenRebuild)
            {
                break;
            }
            // This replaces the unique name in g_osservicesstate by the caller's. The log and the
            // configuration already exist and were constructed with the name in a_start, which
            // stays unchanged.
            OsXmlGetValue(static_cast<const char*>(g_osservicesstate.szArguments), "<callersuniquename>",
                          "</callersuniquename>", g_osservicesstate.szUniqueName,
                          sizeof(g_osservicesstate.szUniqueName), false);
            char szLogPath[512];
            // The cut is made on a copy, because the text returned by Get belongs to the
            // configuration.
            SStrCpy(szLogPath, sizeof(szLogPath), szLogDirectory);
            size_t sizetDirectory = 0;
            OsFilePathSplit(szLogPath, &sizetDirectory, nullptr);
            // The bounds keep the terminator inside the 512-byte buffer, and a directory length of
            // 0 leaves the path whole instead of emptying it.
            if (sizetDirectory >= 1 && sizetDirectory <= 511)
            {
                szLogPath[sizetDirectory] = 0;
            }
            OsServicesArgumentsBuild(szLogPath, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL),
                                     szDebug, nullptr, szRoot, true, false);
            break;
        }
        case OS_CFGENTITY_UNDEFINED: break;
    }
}
} // namespace

// Gathers the start values, lets utilities prepare their arguments text, creates the objects and
// then rebuilds the text from the configuration. OS_STS_FAILURE comes from PrepareUtility alone;
// the later steps test g_poscfg and g_posmem before using them.
EOSSTS OsServicesStart(const char* a_szHostTables)
{
    StartValues start{};
    g_osservicesstate.szUniqueName[0] = 0;
    g_osservicesstate.szCallersUniqueName[0] = 0;
    start.i32MemoryMethod = OS_MEM_METHOD_GLOBALALLOC;
    start.eoscfgentity = OS_CFGENTITY_UNDEFINED;
    start.i32Level = GetEnvLong("TQV_DEBUG", 0);

    char szValue[512];
    ReadBuiltIn("<uniquename>", "</uniquename>", szValue);
    if (szValue[0])
    {
        SStrNcpy(g_osservicesstate.szUniqueName, sizeof(g_osservicesstate.szUniqueName), szValue,
                 sizeof(g_osservicesstate.szUniqueName) - 1);
        SStrCpy(start.szUniqueName, sizeof(start.szUniqueName), g_osservicesstate.szUniqueName);
    }
    ReadBuiltIn("<entity>", "</entity>", szValue);
    start.eoscfgentity = OsServicesEntityFromKeyword(szValue);
    // This has to follow the reading of <uniquename> and precede PrepareUtility, which uses the
    // resolved name for the log folder and file.
    ResolveStarName(&start);

    ReadBuiltIn("<logfile>", "</logfile>", start.szLogPath);
    OsServicesUnwrapValue(start.szLogPath);
    ReadBuiltIn("<loglevel>", "</loglevel>", szValue);
    // The two sources are combined bit by bit: 1 from TQV_DEBUG and 2 from <loglevel> give 3. The
    // result is zero only if both are zero.
    start.i32Level |= static_cast<int32_t>(std::atol(szValue));
    ReadBuiltIn("<logfilter>", "</logfilter>", start.szLogFilter);
    OsServicesUnwrapValue(start.szLogFilter);
    ReadBuiltIn("<memorymethod>", "</memorymethod>", szValue);
    // Any other text, an empty one included, keeps OS_MEM_METHOD_GLOBALALLOC.
    if (std::strcmp(szValue, "OS_MEM_METHOD_MALLOC") == 0)
    {
        start.i32MemoryMethod = OS_MEM_METHOD_MALLOC;
    }
    ReadBuiltIn("<forcesetaccess>", "</forcesetaccess>", szValue);
    start.blForce = std::strcmp(szValue, "true") == 0;
    ReadVersion(&start.oscfgversion);

    switch (start.eoscfgentity)
    {
        case OS_CFGENTITY_APPLICATION:
        case OS_CFGENTITY_DRIVER:
        case OS_CFGENTITY_DLL:
            // These entities do not take over an arguments text. They begin with an empty one that
            // they own, and RebuildArguments can fill it once the configuration exists.
            std::memset(g_osservicesstate.szArguments, 0, sizeof(g_osservicesstate.szArguments));
            g_osservicesstate.blArgumentsOwner = 1;
            break;
        case OS_CFGENTITY_APPUTILITY:
            // An apputility first tries to import a text and then continues like a utility. A
            // plain utility does not import here; it uses what OsServicesInterfaceOpen left in
            // g_osservicesstate, or builds its own.
            OsServicesArgumentsImport(nullptr, 0);
            [[fallthrough]];
        case OS_CFGENTITY_UTILITY:
            if (!PrepareUtility(&start))
            {
                return OS_STS_FAILURE;
            }
            break;
        case OS_CFGENTITY_UNDEFINED: break;
    }

    // OsCfgSecurityCreate ignores the name and fills the access records. Until it has run, the
    // directory mode is zero and OsCfgSetPathAccess can report failure for want of a descriptor.
    OsCfgSecurityCreate(start.szUniqueName);
    g_pu8OsServicesMarker = new (std::nothrow) uint8_t(0);
    g_poslog = new (std::nothrow) COsLog(start.szUniqueName, start.szLogPath, start.i32Level, start.szLogFilter);
    new (std::nothrow) COsMem(start.i32MemoryMethod, 1); // stores itself in g_posmem
    new (std::nothrow) COsCfg(start.szUniqueName, start.eoscfgentity, a_szHostTables, &start.oscfgversion,
                              start.blForce, start.szApplication); // stores itself in g_poscfg
    g_poslocale = new (std::nothrow) COsLocale;

    if (g_poscfg)
    {
        const char* szDebug = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG);
        // A level requested for this start must also show in the configuration. It becomes "1"
        // whatever its size, so a level of 3 is stored as "1" too, and a configured value other
        // than "0" is kept.
        if (szDebug && std::strcmp(szDebug, "0") == 0 && start.i32Level != 0)
        {
            g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG, "1");
        }
        if (OsLogIsDebug())
        {
            g_poscfg->Dump(nullptr);
            OS_LOG(OS_LOG_DEBUG, "TQV_OSSERVICESARGUMENTS before...<%s>", g_osservicesstate.szArguments);
        }
    }
    // This follows the adjustment of the debug key above, because the rebuilt text takes its level
    // from that key.
    RebuildArguments(start);
    OS_LOG_DBG(OS_LOG_DEBUG, "TQV_OSSERVICESARGUMENTS after...<%s>", g_osservicesstate.szArguments);

    // Zero, or a missing configuration, leaves the thread affinity untouched.
    long lAffinity = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCETHREADAFFINITY) : 0;
    if (lAffinity)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "ForceThreadAffinity set to %d...", static_cast<int>(lAffinity));
        OsThreadSetAffinity(static_cast<uint64_t>(lAffinity));
    }
    // The named globals come last: nothing of the start uses them, and a
    // global found by a callback is then one made after every service stands.
    if (g_posmem)
    {
        g_posmem->GlobalsCreate();
    }
    return OS_STS_SUCCESS;
}

// The parts tolerate services that were not created: the globals are tested before use, and
// deleting a null pointer does nothing. The state is reset at the end because the steps before it
// still read it.
void OsServicesStop()
{
    OsFileSoundUnload();
    // The release callbacks of the named globals run first, while every service still stands.
    if (g_posmem)
    {
        g_posmem->GlobalsDestroy();
    }
    // The folder name is copied out because the configuration that holds it is deleted long before
    // OsFileUnpinDirectory is called.
    char szLogDirectory[OS_PATH_SIZE] = {};
    bool blHadConfiguration = false;
    if (g_poscfg)
    {
        const char* szItem = g_poscfg->m_poscfgimpl ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : nullptr;
        if (szItem)
        {
            SStrCpy(szLogDirectory, sizeof(szLogDirectory), szItem);
        }
        else
        {
            OS_LOG(OS_LOG_WARNING, "null impl...");
        }
        for (const auto& pair : OsPlatEnvList())
        {
            // 23 is the length of the name, so this is a prefix match regardless of letter case.
            // It also removes TQV_OSSERVICESARGUMENTSDISABLED.
            if (strncasecmp(pair.first.c_str(), "TQV_OSSERVICESARGUMENTS", 23) == 0)
            {
                SetEnv(pair.first.c_str(), nullptr);
            }
        }
        blHadConfiguration = true;
    }

    // Each global is set to null before its object is deleted, so code reached from the destructor
    // finds no service instead of one that is half destroyed.
    COsLocale* poslocale = g_poslocale;
    g_poslocale = nullptr;
    delete poslocale;
    COsCfg* poscfg = g_poscfg;
    g_poscfg = nullptr;
    delete poscfg;
    OsCfgSystemInfoClear();
    COsMem* posmem = g_posmem;
    g_posmem = nullptr;
    delete posmem;

    // The log goes after the other services so that their destructors can still write to it, and
    // its own closing lines are written before the pointer is cleared.
    if (g_poslog)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(g_poslog));
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> stack:%llu", static_cast<unsigned long long>(OsLogStackSize()));
        OsLogProcessMemory();
        OS_LOG_DBG(OS_LOG_PROTOCOL, "### OsServicesStop...");
        COsLog* poslog = g_poslog;
        g_poslog = nullptr;
        delete poslog;
    }
    delete g_pu8OsServicesMarker;
    g_pu8OsServicesMarker = nullptr;

    // The run's log folder goes when empty, and only the folder this run
    // made (never what another user put under its name).
    OsFileUnpinDirectory(szLogDirectory[0] && g_osservicesstate.blArgumentsOwner);
    // Like the call before it, this needs the owner flag and must therefore stay ahead of the
    // reset below.
    OsServicesArgumentsRemoveVariables(g_osservicesstate.blArgumentsOwner != 0);
    if (blHadConfiguration)
    {
        SetEnv("TQV_OVERRIDEINI", nullptr);
    }

    // With the records back at zero, OsCfgSecurityApplyFd changes no mode and sets no default ACL
    // through them.
    OsCfgSecurityFree();
    g_osservicesstate.u32ArgumentsLock = 0;
    g_osservicesstate.blArgumentsOwner = 0;
    g_osservicesstate.szUniqueName[0] = 0;
    g_osservicesstate.szCallersUniqueName[0] = 0;
    g_osservicesstate.szViroRarudVersion[0] = 0;
    // A utility started later in this process tests the first byte, and an empty text tells it to
    // build its own arguments.
    std::memset(g_osservicesstate.szArguments, 0, sizeof(g_osservicesstate.szArguments));
}

// Prepares the arguments text that a later utility start will read; it starts no service itself.
// It either adopts a complete text found in the environment or works out the folders and level and
// exports a new one.
EOSSTS OsServicesInterfaceOpen(const char* a_szTask, bool a_blDiscard)
{
    if (!a_szTask || !std::strstr(a_szTask, "<interfaceopen>"))
    {
        return OS_STS_BADARGUMENT;
    }
    char szDisabled[16];
    bool blDisabled = GetEnv("TQV_OSSERVICESARGUMENTSDISABLED", "", sizeof(szDisabled), szDisabled, false) ==
                          OS_STS_SUCCESS &&
                      szDisabled[0] == '1';
    if (blDisabled || a_blDiscard)
    {
        // Clearing the variable makes the switch work once. The removal has to come before the
        // environment is read below.
        SetEnv("TQV_OSSERVICESARGUMENTSDISABLED", nullptr);
        OsServicesArgumentsRemoveVariables(true);
    }
    std::string strInherited;
    std::memset(g_osservicesstate.szArguments, 0, sizeof(g_osservicesstate.szArguments));
    if (OsPlatEnvGet("TQV_OSSERVICESARGUMENTS", &strInherited))
    {
        SStrNcpy(g_osservicesstate.szArguments, sizeof(g_osservicesstate.szArguments), strInherited.c_str(),
                 sizeof(g_osservicesstate.szArguments) - 1);
    }
    // Both tags are required, so a text that lost its end when copied into the fixed buffer is
    // dropped as a whole instead of being half used.
    if (!std::strstr(g_osservicesstate.szArguments, "<arguments>") ||
        !std::strstr(g_osservicesstate.szArguments, "</arguments>"))
    {
        std::memset(g_osservicesstate.szArguments, 0, sizeof(g_osservicesstate.szArguments));
    }
    if (g_osservicesstate.szArguments[0])
    {
        char szInherit[64];
        OsXmlGetValue(a_szTask, "<inherit>", "</inherit>", szInherit, sizeof(szInherit), false);
        // Only "false", in any letter case, rejects the inherited text; a missing tag or another
        // word keeps it. On this return the owner flag is left as it was, since the text was not
        // made here.
        if (!szInherit[0] || strcasecmp(szInherit, "false") != 0)
        {
            return OS_STS_SUCCESS;
        }
        OsServicesArgumentsClear();
    }

    char szCaller[64];
    OsXmlGetValue(a_szTask, "<callername>", "</callername>", szCaller, sizeof(szCaller), false);
    if (!szCaller[0])
    {
        SStrCpy(szCaller, sizeof(szCaller), "isis");
    }
    // The caller's name becomes a folder name, used as it is.
    if (!OsCfgIsFolderName(szCaller))
    {
        OS_LOG(OS_LOG_ERROR, "bad callername...<%s>", szCaller);
        return OS_STS_BADARGUMENT;
    }
    SStrCpy(g_osservicesstate.szUniqueName, sizeof(g_osservicesstate.szUniqueName), szCaller);

    char szLogging[64];
    char szLoggingLevel[64];
    OsXmlGetValue(a_szTask, "<logging>", "</logging>", szLogging, sizeof(szLogging), false);
    OsXmlGetValue(a_szTask, "<logginglevel>", "</logginglevel>", szLoggingLevel, sizeof(szLoggingLevel), false);
    long lLevel = 0;
    // "off" beats a given level, and "on" without a level means 1. If <logging> is neither, the
    // level alone counts: "off" with "5" gives 0, while no <logging> with "5" gives 5.
    if (std::strcmp(szLogging, "off") == 0)
    {
        lLevel = 0;
    }
    else if (std::strcmp(szLogging, "on") == 0)
    {
        lLevel = szLoggingLevel[0] ? std::atol(szLoggingLevel) : 1;
    }
    else
    {
        lLevel = szLoggingLevel[0] ? std::atol(szLoggingLevel) : 0;
    }
    char szForce[64];
    OsXmlGetValue(a_szTask, "<forcesetaccess>", "</forcesetaccess>", szForce, sizeof(szForce), false);
    bool blForce = std::strcmp(szForce, "true") == 0;

    char szRootPath[512] = {};
    char szProgramFolder[512] = {};
    char szParentFolder[64] = {};
    char szCompanyRoot[512] = {};
    {
        COsCfgImpl* pimplTemporary = new (std::nothrow) COsCfgImpl(szCaller, OS_CFGENTITY_UTILITY);
        EOSSTS eossts = pimplTemporary ? pimplTemporary->SetDirectories(
                                             true, szRootPath, sizeof(szRootPath), szProgramFolder,
                                             sizeof(szProgramFolder), szParentFolder, sizeof(szParentFolder),
                                             szCompanyRoot, sizeof(szCompanyRoot))
                                       : OS_STS_FAILURE;
        delete pimplTemporary;
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    // This one parent folder name is replaced, in whatever letter case it comes, before the log
    // folder path is built from it.
    if (strcasecmp(szParentFolder, "Tarvo") == 0)
    {
        SStrCpy(szParentFolder, sizeof(szParentFolder), "tqv_tarvo");
    }
    OsTimeRecord timerecord{};
    uint64_t u64Micro = 0;
    OsTimeGetUtc(&timerecord, &u64Micro);
    char szTimeStamp[32];
    OsTimeToStringMicro(&timerecord, u64Micro, szTimeStamp, sizeof(szTimeStamp));

    // The caller's folder below the root; a path that does not fit creates nothing.
    char szLogFolder[512];
    char szConstIni[512];
    // The parts are nested as root, parent folder, program folder, caller: "/r", "p", "g" and
    // "isis" give "/r/p/g/isis/const.ini".
    if (!OsCfgPathJoin(szLogFolder, sizeof(szLogFolder), szRootPath, szParentFolder) ||
        !OsCfgPathJoin(szLogFolder, sizeof(szLogFolder), szLogFolder, szProgramFolder) ||
        !OsCfgPathJoin(szLogFolder, sizeof(szLogFolder), szLogFolder, szCaller) ||
        !OsCfgPathJoin(szConstIni, sizeof(szConstIni), szLogFolder, "const.ini"))
    {
        return OS_STS_FAILURE;
    }
    if (!OsFileExists(szLogFolder))
    {
        OsFileCreateDirectory(szLogFolder, nullptr);
    }
    int iFd = OsCfgOpenConfigFile(szConstIni);
    // Without a readable const.ini, RebuildArguments later replaces the text built here with one
    // from the configuration.
    g_osservicesstate.blInterfaceOpenRebuild = iFd < 0 ? 1 : 0;
    if (iFd >= 0)
    {
        char szHead[128] = {};
        ssize_t ssRead = read(iFd, szHead, 127);
        close(iFd);
        // At most 127 bytes are read into 128, which leaves room for this terminator. A failed or
        // empty read gives an empty text, and the search below then finds nothing.
        szHead[ssRead > 0 ? ssRead : 0] = 0;
        for (char* sz = szHead; *sz; ++sz)
        {
            *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
        }
        if (const char* szDebug = std::strstr(szHead, "debug="))
        {
            // The 6 skips "debug=". The text was lower-cased, so "Debug=2" sets the level to 2,
            // overriding the task's logging tags, while "debug=0" or a word leaves the level as it
            // was.
            long lDebug = std::atol(szDebug + 6);
            if (lDebug)
            {
                lLevel = lDebug;
            }
        }
    }
    char szLogName[64];
    SStrPrintf(szLogName, sizeof(szLogName), "log.%s", szTimeStamp);
    char szLogPath[512];
    // The time-stamped name stands for a folder: PrepareUtility adds the unique name to the log
    // path, first as a folder and then as the start of the file name.
    if (!OsCfgPathJoin(szLogPath, sizeof(szLogPath), szLogFolder, szLogName))
    {
        return OS_STS_FAILURE;
    }
    char szLevel[32];
    SStrPrintf(szLevel, sizeof(szLevel), "%ld", lLevel);
    OsServicesArgumentsBuild(szLogPath, szProgramFolder, szLevel, nullptr, szCompanyRoot, true, blForce);
    OsServicesArgumentsExport(true);
    OsServicesArgumentsExport(false);
    // The text was made here, so this process owns it. A following utility start finds the text
    // filled and leaves the flag set for OsServicesStop.
    g_osservicesstate.blArgumentsOwner = 1;
    return OS_STS_SUCCESS;
}
