// Creating a directory level by level from opened parents (never through a
// link planted in an open folder), with the optional creation trace named by
// TQV_TRACE_COSFILE_CREATE (one line per call: exists, error or pass).
#include "os_cosfileimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_platerror.h"
#include "os_platfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
// Read once per process under the spin lock.
OsSpinWord s_u32TraceLock{0};
bool s_blTraceRead = false;
char s_szTracePath[OS_PATH_SIZE];
char s_szTraceProgram[OS_PATH_SIZE];
char s_szTraceModule[OS_PATH_SIZE];

// "/usr/bin/prepworkarea.bin" -> "prepworkarea"
void ProgramBaseName(char* a_szOut, size_t a_sizetOut)
{
    char szExe[OS_PATH_SIZE] = {};
    if (!OsPlatModulePath(szExe, sizeof(szExe)) || !szExe[0])
    {
        SStrCpy(a_szOut, a_sizetOut, "");
        return;
    }
    char* szName = nullptr;
    OsFilePathSplit(szExe, nullptr, &szName);
    if (char* szDot = std::strrchr(szName, '.'))
    {
        *szDot = 0;
    }
    SStrCpy(a_szOut, a_sizetOut, szName);
}

void TraceInit()
{
    OsSpinLock(&s_u32TraceLock);
    if (!s_blTraceRead)
    {
        GetEnv("TQV_TRACE_COSFILE_CREATE", "", sizeof(s_szTracePath), s_szTracePath, true);
        if (s_szTracePath[0])
        {
            // The services are linked into the program: the module is the program.
            ProgramBaseName(s_szTraceProgram, sizeof(s_szTraceProgram));
            SStrCpy(s_szTraceModule, sizeof(s_szTraceModule), s_szTraceProgram);
        }
        s_blTraceRead = true;
    }
    OsSpinUnlock(&s_u32TraceLock);
}

void Trace(const char* a_szFormat, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* a_szFormat, ...)
{
    if (!s_szTracePath[0])
    {
        return;
    }
    COsPlatLastErrorKeeper keeper;
    FILE* pfile = std::fopen(s_szTracePath, "a+e");
    if (!pfile)
    {
        return;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    std::vfprintf(pfile, a_szFormat, valist);
    va_end(valist);
    std::fflush(pfile);
    std::fclose(pfile);
}

} // namespace

EOSSTS OsFileCreateDirectory(const char* a_szPath, const OsSecurityAttributes* a_possecurity)
{
    return OsFileCreateDirectoryFd(a_szPath, a_possecurity, nullptr);
}

EOSSTS OsFileCreateDirectoryFd(const char* a_szPath, const OsSecurityAttributes* a_possecurity, int* a_piFd)
{
    if (a_piFd)
    {
        *a_piFd = -1;
    }
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szDirectory is NULL...");
        return OS_STS_FAILURE;
    }
    TraceInit();
    // A path that does not fit, or an empty one, is an error: never the current folder.
    char szPath[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szPath) != OS_STS_SUCCESS)
    {
        OsPlatSetLastError(0);
        Trace("error:  %15.15s %15.15s %s %d %x\r\n", s_szTraceProgram, s_szTraceModule, a_szPath, 0,
              OsPlatErrorFromErrno(ENAMETOOLONG));
        return OS_STS_FAILURE;
    }
    // Level by level from "/": a link planted below the trusted levels is
    // refused. The walk makes nothing where an entry is in the way, so what
    // stands at the path is looked at only when it fails.
    bool blCreated = false;
    int iFd = OsFileWalkDirectory(szPath, true, a_possecurity, &blCreated);
    if (blCreated)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Creating directory...<%s>", a_szPath);
    }
    if (iFd < 0)
    {
        int iErrno = errno;
        // Something other than a folder or a link already at the path counts as existing.
        struct stat st;
        bool blFound = lstat(szPath, &st) == 0;
        if (blFound && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        {
            Trace("exists: %15.15s %15.15s %s\r\n", s_szTraceProgram, s_szTraceModule, a_szPath);
            return OS_STS_ALREADYEXISTS;
        }
        if (!blFound)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Creating directory...<%s>", a_szPath);
        }
        OsPlatSetLastError(0);
        Trace("error:  %15.15s %15.15s %s %d %x\r\n", s_szTraceProgram, s_szTraceModule, a_szPath, 0,
              OsPlatErrorFromErrno(iErrno));
        return OsFileStatusFromErrno(iErrno);
    }
    if (a_piFd)
    {
        *a_piFd = iFd;
    }
    else
    {
        close(iFd);
    }
    if (!blCreated)
    {
        Trace("exists: %15.15s %15.15s %s\r\n", s_szTraceProgram, s_szTraceModule, a_szPath);
        return OS_STS_ALREADYEXISTS;
    }
    Trace("pass:   %15.15s %15.15s %s\r\n", s_szTraceProgram, s_szTraceModule, a_szPath);
    return OS_STS_SUCCESS;
}
