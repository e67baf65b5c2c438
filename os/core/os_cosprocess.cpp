// Process-wide queries and the sleep with a wake timer.
#include "os_cosprocess.h"

#include "os_coslog.h"
#include "os_platerror.h"
#include "os_platidentity.h"
#include "os_platpower.h"
#include "os_platprocess.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Short names (comm) of processes are cut to this many bytes.
constexpr size_t s_sizetComm = 15;

std::atomic<int32_t> s_i32IntegrityLevel{0};

std::string Lower(std::string a_str)
{
    for (char& ch : a_str)
    {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return a_str;
}

// The name a process is searched by: its file-name part, lower case, without ".exe".
std::string SearchName(const char* a_szName)
{
    std::string strName(a_szName);
    size_t sizetSlash = strName.find_last_of("/\\");
    if (sizetSlash != std::string::npos)
    {
        strName = strName.substr(sizetSlash + 1);
    }
    strName = Lower(strName);
    if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".exe") == 0)
    {
        strName.resize(strName.size() - 4);
    }
    return strName;
}

// The program a name stands for, with every link resolved: a path as it
// is, a bare name through PATH; empty when there is no such file.
std::string ResolvedProgram(const char* a_szName)
{
    std::string strPath;
    if (!OsPlatProcessResolve(a_szName, &strPath))
    {
        return std::string();
    }
    char szReal[PATH_MAX];
    return realpath(strPath.c_str(), szReal) ? std::string(szReal) : std::string();
}

// A process runs the program searched for when its program file is the
// file the name resolves to (a link such as "python3" names the file its
// target runs), or when the file name of its program, its argument 0 or its
// short name is the name. The short name is cut to 15 bytes by the system:
// it decides alone only for a name that fits, or when nothing else of the
// process can be read (another user's process).
bool Matches(const OsPlatProcessEntry& a_entry, const std::string& a_strName, const std::string& a_strResolved)
{
    if (!a_strResolved.empty() && a_entry.strExe == a_strResolved)
    {
        return true;
    }
    if ((!a_entry.strProgram.empty() && Lower(a_entry.strProgram) == a_strName) ||
        (!a_entry.strArgv0.empty() && Lower(a_entry.strArgv0) == a_strName))
    {
        return true;
    }
    std::string strComm = Lower(a_entry.strComm);
    if (a_strName.size() <= s_sizetComm)
    {
        return strComm == a_strName;
    }
    return a_entry.strProgram.empty() && a_entry.strArgv0.empty() && strComm == a_strName.substr(0, s_sizetComm);
}

EOSSTS FindService(const char* a_szName, uint64_t* a_pu64Pids)
{
    std::string strName = SearchName(a_szName);
    if (strName.empty() || strName == "." || strName == "..")
    {
        return OS_STS_FAILURE;
    }
    std::string strPidFile = OsPlatServiceRunFolder() + "/" + strName + ".pid";
    std::ifstream stream(strPidFile);
    long long llPid = 0;
    if (!(stream >> llPid) || llPid <= 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "OpenService failed...");
        return OS_STS_FAILURE;
    }
    // A stale pid file names an ended process, or one whose id was reused.
    bool blAlive = kill(static_cast<pid_t>(llPid), 0) == 0 || errno == EPERM;
    std::string strComm = Lower(OsPlatProcessComm(static_cast<uint64_t>(llPid)));
    if (!blAlive || strComm != strName.substr(0, s_sizetComm))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "QueryServiceStatusEx failed...");
        return OS_STS_FAILURE;
    }
    if (a_pu64Pids)
    {
        a_pu64Pids[0] = static_cast<uint64_t>(llPid);
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsProcessFind(const char* a_szName, uint8_t a_u8Service, uint64_t* a_pu64Pids, uint32_t a_u32Count)
{
    if (!a_szName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    if (a_pu64Pids)
    {
        for (uint32_t u32 = 0; u32 < a_u32Count; ++u32)
        {
            a_pu64Pids[u32] = 0;
        }
    }
    if (a_u8Service)
    {
        return FindService(a_szName, a_u32Count ? a_pu64Pids : nullptr);
    }
    std::vector<OsPlatProcessEntry> ventry;
    if (!OsPlatProcessList(&ventry))
    {
        // Not "not running": the caller cannot tell, and says so.
        OS_LOG(OS_LOG_ERROR, "OsProcessFind: the process list cannot be read...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    std::string strName = SearchName(a_szName);
    std::string strResolved = ResolvedProgram(a_szName);
    uint32_t u32Found = 0;
    for (const OsPlatProcessEntry& entry : ventry)
    {
        if (!Matches(entry, strName, strResolved))
        {
            continue;
        }
        if (a_pu64Pids && u32Found < a_u32Count)
        {
            a_pu64Pids[u32Found] = entry.u64Pid;
        }
        ++u32Found;
        if (u32Found >= a_u32Count)
        {
            break;
        }
    }
    return u32Found ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

uint64_t OsGetCurrentProcessId()
{
    return static_cast<uint64_t>(getpid());
}

int32_t OsGetIntegrityLevel()
{
    int32_t i32Level = s_i32IntegrityLevel.load();
    if (i32Level)
    {
        return i32Level;
    }
    switch (OsPlatIdentityGet().u32IntegrityLevel)
    {
    case OS_PLAT_INTEGRITY_UNTRUSTED:
    case OS_PLAT_INTEGRITY_LOW:
        i32Level = 2;
        break;
    case OS_PLAT_INTEGRITY_MEDIUM:
        i32Level = 4;
        break;
    default:
        i32Level = 6;
        break;
    }
    s_i32IntegrityLevel.store(i32Level);
    return i32Level;
}

int64_t OsGetProcessStartTime(uint64_t a_u64Pid)
{
    int64_t i64Start = OsPlatProcessStartTime(a_u64Pid);
    return i64Start > 0 ? i64Start : 0;
}

EOSSTS OsPowerSuspend(uint8_t a_u8Hibernate, uint32_t a_u32Seconds, uint8_t a_u8Hybrid)
{
    const OsPlatPowerBackend& backend = OsPlatPowerBackendGet();
    int64_t i64Wake = static_cast<int64_t>(time(nullptr)) + a_u32Seconds;
    if (!backend.pfnSetWake(i64Wake))
    {
        OS_LOG(OS_LOG_ERROR, "SetWaitableTimer failed...%d", static_cast<int>(OsPlatGetLastError()));
        return OS_STS_FAILURE;
    }
    if (a_u8Hybrid)
    {
        if (!backend.pfnHybrid())
        {
            OS_LOG(OS_LOG_ERROR, "SetSystemPowerState failed...%d", static_cast<int>(OsPlatGetLastError()));
            return OS_STS_FAILURE;
        }
    }
    else if (!backend.pfnSuspend(a_u8Hibernate != 0))
    {
        OS_LOG(OS_LOG_ERROR, "SetSystemPowerState failed...%d", static_cast<int>(OsPlatGetLastError()));
        return OS_STS_FAILURE;
    }
    backend.pfnSettle();
    return OS_STS_SUCCESS;
}
