// The arguments text: built by the process that founds a run, exported to
// child processes and loaded libraries through the environment, imported by
// utilities, and cleared.
#include "os_coscfg.h"

#include "os_coscfgimpl.h"
#include "os_coscfgservicesstate.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmlvalue.h"
#include "os_platenv.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

// Keeps one marked-up text describing a run in a shared buffer of g_osservicesstate and moves it
// through environment variables. The build step fills the buffer from a ready text or from the
// configuration and log, the export step publishes whatever the buffer holds at that moment, and
// the import step takes the first variable that carries a complete text. Building therefore has to
// come before exporting. Export works as a pair of calls on one thread: the first takes a lock and
// sets the variables, the second gives the lock back and leaves the variables in place until they
// are cleared.
OsServicesState g_osservicesstate;

namespace
{
constexpr char s_szFormModel[] =
    "<arguments>\n\t<rootpath>%s</rootpath>\n\t<logpath>%s</logpath>\n\t<logmodel>%s</logmodel>\n\t"
    "<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n\t"
    "<frominterfaceopen>%s</frominterfaceopen>\n\t<forcesetaccess>%s</forcesetaccess>\n\t"
    "<app><![CDATA[%s]]></app>\n</arguments>";
constexpr char s_szFormNoModel[] =
    "<arguments>\n\t<rootpath>%s</rootpath>\n\t<logpath>%s</logpath>\n\t<loglevel>%d</loglevel>\n\t"
    "<callersuniquename>%s</callersuniquename>\n\t<frominterfaceopen>%s</frominterfaceopen>\n\t"
    "<forcesetaccess>%s</forcesetaccess>\n\t<app><![CDATA[%s]]></app>\n</arguments>";

const char* OrEmpty(const char* a_sz)
{
    // Lets a missing parameter go through "%s", which must not receive a null pointer.
    return a_sz ? a_sz : "";
}

// Formats into the arguments buffer, cut at its size rather than refused.
void FormatArguments(const char* a_szFormat, ...) __attribute__((format(printf, 1, 2)));
void FormatArguments(const char* a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    // vsnprintf terminates the text even when it cuts it. The closing </arguments> stands last, so
    // a cut normally loses it and HasBothMarkers then turns the text down on import.
    vsnprintf(g_osservicesstate.szArguments, sizeof(g_osservicesstate.szArguments), a_szFormat, valist);
    va_end(valist);
}

// The caller's thread id, as the arguments lock records its holder.
uint64_t CurrentThreadId()
{
    // A Linux thread id is never 0, which leaves 0 free to mean "no holder" in u64ArgumentsOwner.
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

// A value that would change the structure of the text: "<" outside the
// CDATA section, "]]>" inside it. Paths on Linux may hold either.
bool IsUnsafeValue(const char* a_szValue, bool a_blCdata)
{
    // A null value passes as harmless. "/tmp/a<b" is refused as a root path but accepted as the
    // application path, which stands inside the CDATA section.
    return a_szValue && std::strstr(a_szValue, a_blCdata ? "]]>" : "<");
}

// Tests presence alone; the order of the two markers and what lies between them are not looked at.
bool HasBothMarkers(const char* a_szText)
{
    return std::strstr(a_szText, "<arguments>") && std::strstr(a_szText, "</arguments>");
}

// Reads one variable into the buffer; true when it holds a whole arguments text.
bool ReadArgumentsVariable(const char* a_szName, char* a_szBuffer, size_t a_sizetBuffer)
{
    // Clearing first means a missing variable leaves an empty text, and the copy below ends in a
    // zero byte. The size must be at least 1, or the subtraction below would wrap around.
    std::memset(a_szBuffer, 0, a_sizetBuffer);
    std::string strValue;
    if (!OsPlatEnvGet(a_szName, &strValue))
    {
        return false;
    }
    // A value longer than the buffer is cut, not reported. It then usually lacks its closing
    // marker, and the caller goes on to the next variable.
    size_t sizetCopy = std::min(strValue.size(), a_sizetBuffer - 1);
    std::memcpy(a_szBuffer, strValue.data(), sizetCopy);
    a_szBuffer[a_sizetBuffer - 1] = 0;
    return a_szBuffer[0] && HasBothMarkers(a_szBuffer);
}
} // namespace

void OsServicesUnwrapValue(char* a_szValue)
{
    // The length is taken before the move because both steps below count from it. The wrapper is 4
    // characters in front and 2 behind, so 6 is the shortest text that can be unwrapped.
    size_t sizetValue = std::strlen(a_szValue);
    if (std::strncmp(a_szValue, "_T(\"", 4) == 0 && sizetValue >= 6)
    {
        // For _T("abc") the length is 9: five bytes, abc"), move to the front and index 3 becomes
        // zero, leaving abc. The areas overlap, hence memmove, and the terminator is not moved but
        // written by the next line.
        std::memmove(a_szValue, a_szValue + 4, sizetValue - 4);
        a_szValue[sizetValue - 6] = 0;
    }
    // Runs after the unwrapping, so _T("NULL") ends up empty just as a bare NULL does.
    if (std::strcmp(a_szValue, "0") == 0 || strcasecmp(a_szValue, "NULL") == 0)
    {
        a_szValue[0] = 0;
    }
}

void OsServicesPerThreadVariable(char* a_szName, size_t a_sizetName)
{
    // Process and thread id in hexadecimal: thread 4661 of process 4660 gives the ending
    // _1234_1235. A library called on this thread computes the same name, while a child process
    // has another id and falls back to the plain variables.
    SStrPrintf(a_szName, a_sizetName, "TQV_OSSERVICESARGUMENTS_%llx_%llx", static_cast<unsigned long long>(getpid()),
               static_cast<unsigned long long>(syscall(SYS_gettid)));
}

void OsServicesArgumentsRemoveVariables(bool a_blPlain)
{
    // The prefix has 24 characters and two 64-bit numbers in hexadecimal with their separator need
    // at most 33, so 64 bytes hold the longest name.
    char szName[64];
    OsServicesPerThreadVariable(szName, sizeof(szName));
    SetEnv(szName, nullptr);
    // The plain variables are shared by the whole process and inherited by its children, so the
    // caller decides whether they go too. The name above covers the calling thread alone.
    if (a_blPlain)
    {
        SetEnv("TQV_OSSERVICESARGUMENTS", nullptr);
        SetEnv("TQV_OSSERVICESARGUMENTSUNICODE", nullptr);
    }
}

const char* OsServicesArgumentsGet()
{
    // Hands out the live buffer, not a copy: a later build or import changes the text under the
    // pointer.
    return g_osservicesstate.szArguments;
}

const char* OsServicesUniqueName()
{
    return g_osservicesstate.szUniqueName;
}

void OsServicesArgumentsBuild(const char* a_szLogPath, const char* a_szModel, const char* a_szLevel,
                              const char* a_szReady, const char* a_szRoot, bool a_blFromInterfaceOpen,
                              bool a_blForce)
{
    if (std::strstr(g_szOsServicesArguments, "<inherit>false</inherit>"))
    {
        return;
    }
    // Without a configuration this stays null, and the values further down come from the
    // parameters instead.
    COsCfgImpl* pimpl = g_poscfg ? g_poscfg->m_poscfgimpl : nullptr;
    if (a_szReady)
    {
        // A ready text is taken over as it stands, without the marker checks made for a text built
        // here.
        SStrNcpy(g_osservicesstate.szArguments, sizeof(g_osservicesstate.szArguments), a_szReady,
                 sizeof(g_osservicesstate.szArguments) - 1);
        if (!g_osservicesstate.szArguments[0])
        {
            return;
        }
        char szLogFile[512];
        char szLogModel[512];
        char szLogLevel[512];
        OsXmlGetValue(static_cast<const char*>(g_osservicesstate.szArguments), "<logfile>", "</logfile>", szLogFile,
                      sizeof(szLogFile), false);
        OsXmlGetValue(static_cast<const char*>(g_osservicesstate.szArguments), "<logmodel>", "</logmodel>",
                      szLogModel, sizeof(szLogModel), false);
        OsXmlGetValue(static_cast<const char*>(g_osservicesstate.szArguments), "<loglevel>", "</loglevel>",
                      szLogLevel, sizeof(szLogLevel), false);
        OsServicesUnwrapValue(szLogFile);
        OsServicesUnwrapValue(szLogModel);
        OsServicesUnwrapValue(szLogLevel);
        // On this path the three parameters act as switches: a non-null one asks for the value
        // found in the ready text, and its own content is not used.
        if (a_szLogPath && pimpl)
        {
            SStrCpy(pimpl->m_szLogDirectory, sizeof(pimpl->m_szLogDirectory), szLogFile);
        }
        if (a_szModel && pimpl)
        {
            SStrCpy(pimpl->m_szModelDirectory, sizeof(pimpl->m_szModelDirectory), szLogModel);
        }
        if (a_szLevel && g_poslog)
        {
            g_poslog->SetDebug(static_cast<int32_t>(std::atol(szLogLevel)));
        }
        return;
    }
    // The overrides go in before the values are read back below, so that the text describes the
    // configuration after the change.
    if (pimpl)
    {
        if (a_szLogPath)
        {
            SStrCpy(pimpl->m_szLogDirectory, sizeof(pimpl->m_szLogDirectory), a_szLogPath);
        }
        if (a_szModel)
        {
            SStrCpy(pimpl->m_szModelDirectory, sizeof(pimpl->m_szModelDirectory), a_szModel);
        }
        if (a_szLevel && g_poslog)
        {
            g_poslog->SetDebug(static_cast<int32_t>(std::atol(a_szLevel)));
        }
    }
    const char* szRoot = pimpl ? pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTPATH) : OrEmpty(a_szRoot);
    const char* szLogPath = pimpl ? pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : OrEmpty(a_szLogPath);
    const char* szModel = pimpl ? pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORY) : OrEmpty(a_szModel);
    // An existing log's level wins over the parameter, which is converted here only when there is
    // no log.
    int iLevel = g_poslog ? g_poslog->GetDebug() : (a_szLevel ? static_cast<int>(std::atol(a_szLevel)) : 0);
    const char* szFromInterfaceOpen = a_blFromInterfaceOpen ? "true" : "false";
    const char* szForce = a_blForce ? "true" : "false";
    // An empty model counts as none and selects the form without a <logmodel> element.
    bool blModel = a_szModel && a_szModel[0];
    const char* szApp = pimpl ? pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION) : (blModel ? "" : "(null oscfg)");
    // Every reader takes the values out with plain markers: a value that holds
    // a marker would corrupt the text for every child, so the text is kept.
    const char* aszValue[] = {szRoot, szLogPath, blModel ? szModel : "", g_osservicesstate.szUniqueName};
    // All checks come before any formatting, so a refusal leaves the earlier text whole. An unused
    // model is checked as an empty string and cannot block the build.
    for (const char* szValue : aszValue)
    {
        if (IsUnsafeValue(szValue, false))
        {
            OS_LOG(OS_LOG_ERROR, "arguments not built, a value holds a marker...<%s>", szValue);
            return;
        }
    }
    if (IsUnsafeValue(szApp, true))
    {
        OS_LOG(OS_LOG_ERROR, "arguments not built, a value holds a marker...<%s>", szApp);
        return;
    }
    if (blModel)
    {
        FormatArguments(s_szFormModel, szRoot, szLogPath, szModel, iLevel, g_osservicesstate.szUniqueName,
                        szFromInterfaceOpen, szForce, szApp);
    }
    else
    {
        FormatArguments(s_szFormNoModel, szRoot, szLogPath, iLevel, g_osservicesstate.szUniqueName,
                        szFromInterfaceOpen, szForce, szApp);
    }
}

EOSSTS OsServicesArgumentsExport(bool a_blLock)
{
    uint64_t u64Self = CurrentThreadId();
    if (!a_blLock)
    {
        // Only the holder releases: a stray release would let two exports mix.
        if (g_osservicesstate.u64ArgumentsOwner.load() != u64Self)
        {
            OS_LOG(OS_LOG_ERROR, "TQV_OSSERVICESARGUMENTS not held by this thread, not released...");
            return OS_STS_FAILURE;
        }
        // The owner is cleared while the lock is still held. After the unlock, this store could
        // wipe out the id of the next holder.
        g_osservicesstate.u64ArgumentsOwner.store(0);
        OsSpinUnlock(&g_osservicesstate.u32ArgumentsLock);
        return OS_STS_SUCCESS;
    }
    // The lock does not nest: a second take by its holder would wait for ever.
    if (g_osservicesstate.u64ArgumentsOwner.load() == u64Self)
    {
        OS_LOG(OS_LOG_ERROR, "TQV_OSSERVICESARGUMENTS already held by this thread, refused...");
        return OS_STS_BUSY;
    }
    OsSpinLock(&g_osservicesstate.u32ArgumentsLock);
    g_osservicesstate.u64ArgumentsOwner.store(u64Self);
    OS_LOG_DBG(OS_LOG_DEBUG, "TQV_OSSERVICESARGUMENTS set...<%s>", g_osservicesstate.szArguments);
    char szName[64];
    OsServicesPerThreadVariable(szName, sizeof(szName));
    SetEnv(szName, g_osservicesstate.szArguments);
    SetEnv("TQV_OSSERVICESARGUMENTS", g_osservicesstate.szArguments);
    // Linux variables carry UTF-8, so the "Unicode" variable holds the same text.
    SetEnvUnicode("TQV_OSSERVICESARGUMENTSUNICODE", g_osservicesstate.szArguments);
    // Returns with the lock still held; the same thread must call again with false to let other
    // threads export.
    return OS_STS_SUCCESS;
}

void OsServicesArgumentsImport(char* a_szBuffer, size_t a_sizetBuffer)
{
    // Without a usable buffer the import goes into the process's own arguments text.
    if (!a_szBuffer || !a_sizetBuffer)
    {
        a_szBuffer = g_osservicesstate.szArguments;
        a_sizetBuffer = sizeof(g_osservicesstate.szArguments);
    }
    char szName[64];
    OsServicesPerThreadVariable(szName, sizeof(szName));
    std::string strDisabled;
    // Has to come before the reads, which would otherwise take in the text that is to be dropped.
    // An empty value is harmless, as index 0 of an empty string reads as a zero character.
    if (OsPlatEnvGet("TQV_OSSERVICESARGUMENTSDISABLED", &strDisabled) && strDisabled[0] == '1')
    {
        SetEnv("TQV_OSSERVICESARGUMENTSDISABLED", nullptr);
        OsServicesArgumentsRemoveVariables(true);
    }
    // Goes from the narrowest to the widest variable and stops at the first complete text, so a
    // text exported for this very thread wins over one inherited from a parent.
    if (ReadArgumentsVariable(szName, a_szBuffer, a_sizetBuffer) ||
        ReadArgumentsVariable("TQV_OSSERVICESARGUMENTS", a_szBuffer, a_sizetBuffer) ||
        ReadArgumentsVariable("TQV_OSSERVICESARGUMENTSUNICODE", a_szBuffer, a_sizetBuffer))
    {
        return;
    }
    // The last failed read may have left an incomplete text behind; callers get an empty one
    // instead.
    std::memset(a_szBuffer, 0, a_sizetBuffer);
}

void OsServicesArgumentsClear()
{
    // A process that does not own the arguments leaves the plain variables alone and gives up just
    // its per-thread one.
    OsServicesArgumentsRemoveVariables(g_osservicesstate.blArgumentsOwner != 0);
}
