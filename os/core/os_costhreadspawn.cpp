// Child processes: start, retry, and the queries on a running child.
#include "os_costhreadspawn.h"

#include "os_coscfg.h"
#include "os_coscfgservicesstate.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_costhreadspawnimpl.h"
#include "os_platenv.h"
#include "os_platerror.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace
{
// Counts every pipe name made by this process.
std::atomic<int> s_iPipeCounter{0};

// Retry mode: the child is watched this many times ...
constexpr int s_iRetryChecks = 3;
// ... each a wait of this many ms for its end, then a pause.
constexpr int s_iRetryWaitMs = 10;
// A child that stays up holds the caller for about 3 * (10 + 20) = 90 ms, as the last check is
// followed by its pause too.
constexpr int s_iRetryPauseMs = 20;

void SleepMs(int a_iMs)
{
    // With no descriptors to watch, poll is a plain sleep in milliseconds; a signal may end it
    // early, which only shortens a pause.
    poll(nullptr, 0, a_iMs);
}

// Attempts a spawn makes: ForceSpawnRetry, one without it or with NORETRY.
uint32_t Attempts(uint32_t* a_pu32Flags)
{
    // NORETRY wins over the configuration. It does not clear a RETRY flag the caller set, so the
    // single attempt is then still watched by SpawnV.
    if (*a_pu32Flags & OS_SPAWNFLAGS_NORETRY)
    {
        return 1;
    }
    long lRetry = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCESPAWNRETRY) : 0;
    if (lRetry <= 0)
    {
        return 1;
    }
    *a_pu32Flags |= OS_SPAWNFLAGS_RETRY;
    // The value is the total number of starts, not the extra ones: 3 means at most three. The
    // RETRY flag set along with it is what makes SpawnV watch the child after each start.
    return static_cast<uint32_t>(lRetry);
}

// The folder part of the program path; empty when it has none.
std::string FolderOf(const char* a_szProgram)
{
    const char* szSlash = std::strrchr(a_szProgram, '/');
    if (!szSlash)
    {
        return std::string();
    }
    // "/opt/app/tool" gives "/opt/app". For "/tool" the slash is the first character and the part
    // before it would be empty, so the root is given explicitly.
    return szSlash == a_szProgram ? std::string("/") : std::string(a_szProgram, szSlash);
}

// The reset to -1 makes a repeated call harmless and tells IsCancelled, WaitReady and SpawnSignal
// that there is no cancel to look at.
void CloseCancel(COsThreadSpawnImpl* a_pimpl)
{
    if (a_pimpl->m_iCancel >= 0)
    {
        close(a_pimpl->m_iCancel);
        a_pimpl->m_iCancel = -1;
    }
}
} // namespace

// Only missing buffers are allocated, so a call after a partial failure tries just the rest. What
// was obtained stays with the object until FreeBuffers.
bool COsThreadSpawnImpl::Buffers()
{
    if (!m_pchLine)
    {
        m_pchLine = static_cast<char*>(OS_MEM_ALLOC(OS_SPAWN_LINEBUFFER));
    }
    for (char*& pchArea : m_apchArea)
    {
        if (!pchArea)
        {
            pchArea = static_cast<char*>(OS_MEM_ALLOC(OS_SPAWN_LINEBUFFER));
        }
    }
    return m_pchLine && m_apchArea[0] && m_apchArea[1];
}

void COsThreadSpawnImpl::FreeBuffers()
{
    if (m_pchLine)
    {
        OS_MEM_FREE(m_pchLine);
        m_pchLine = nullptr;
    }
    for (char*& pchArea : m_apchArea)
    {
        if (pchArea)
        {
            OS_MEM_FREE(pchArea);
            pchArea = nullptr;
        }
    }
    // The positions must go to zero together with the memory: the readers take a fill above zero
    // as bytes present in the buffer.
    m_u32LineStart = m_u32LineFill = 0;
    m_au32AreaFill[0] = m_au32AreaFill[1] = 0;
}

bool COsThreadSpawnImpl::CheckEnded(int a_iTimeoutMs)
{
    // No child held counts as ended, and the exit code from an earlier reap is left as it is.
    if (!m_child.pid)
    {
        return true;
    }
    if (!OsPlatProcessWaitEnd(m_child, a_iTimeoutMs))
    {
        return false;
    }
    // The exit status can be collected only once, so it is stored here for SpawnGetExitCode. The
    // ended flag then switches the readers from waiting to draining the pipes.
    m_i32ExitCode = OsPlatProcessReap(&m_child);
    m_blEnded = true;
    return true;
}

bool COsThreadSpawnImpl::IsCancelled() const
{
    if (m_iCancel < 0)
    {
        return false;
    }
    // A zero time-out only looks. The eventfd is not read, so a cancel stays set for later reads
    // until CloseCancel drops the descriptor.
    pollfd pollfdCancel{m_iCancel, POLLIN, 0};
    return poll(&pollfdCancel, 1, 0) > 0;
}

// Builds a readable text, which SpawnV uses for its debug log only; the child gets its arguments
// as a list. Program "tool" with a and b gives "tool" "a" "b" and a trailing space. NOQUOTES
// affects the arguments, while the program stays quoted.
void OsSpawnCommandLine(char* a_szOut, size_t a_sizetOut, uint32_t a_u32Flags, const char* a_szProgram,
                        const char* const* a_pszArgs, uint32_t a_u32Args)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    std::string strLine;
    strLine.append("\"").append(a_szProgram ? a_szProgram : "").append("\" ");
    const char* szQuote = (a_u32Flags & OS_SPAWNFLAGS_NOQUOTES) ? "" : "\"";
    // Stops at the first null or empty argument, the same rule SpawnV applies to the list it
    // passes on.
    for (uint32_t u32 = 0; u32 < a_u32Args && a_pszArgs[u32] && a_pszArgs[u32][0]; ++u32)
    {
        strLine.append(szQuote).append(a_pszArgs[u32]).append(szQuote).append(" ");
    }
    SStrNcpy(a_szOut, a_sizetOut, strLine.c_str(), a_sizetOut - 1);
}

// The array needs room for OS_SPAWN_MAXARGS pointers. The list must end with a null pointer unless
// it holds that many arguments. Only the pointers are stored, so the strings must outlive their
// use.
uint32_t OsSpawnArgsFromList(va_list a_valist, const char** a_pszArgs)
{
    uint32_t u32Args = 0;
    while (u32Args < OS_SPAWN_MAXARGS)
    {
        const char* szArg = va_arg(a_valist, const char*);
        if (!szArg)
        {
            break;
        }
        a_pszArgs[u32Args++] = szArg;
    }
    return u32Args;
}

COsThreadSpawn::COsThreadSpawn()
{
    // A failed allocation leaves a null pointer instead of throwing; the public methods test for
    // it and report failure.
    m_posthreadspawnimpl = new (std::nothrow) COsThreadSpawnImpl();
    if (m_posthreadspawnimpl)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posthreadspawnimpl),
                   static_cast<int>(sizeof(COsThreadSpawnImpl)), "COsThreadSpawnImpl");
    }
}

COsThreadSpawn::~COsThreadSpawn()
{
    if (!m_posthreadspawnimpl)
    {
        return;
    }
    COsThreadSpawnImpl* pimpl = m_posthreadspawnimpl;
    OsPlatProcessClosePipes(&pimpl->m_child);
    // A child that outlives its object (a program started for a button) is
    // reaped by the process-wide reaper when it ends.
    OsPlatProcessReapLater(&pimpl->m_child);
    CloseCancel(pimpl);
    pimpl->FreeBuffers();
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(pimpl));
    delete pimpl;
    m_posthreadspawnimpl = nullptr;
}

EOSSTS COsThreadSpawn::Spawn(uint32_t a_u32Flags, const char* a_szProgram, const char* a_szArg0, ...)
{
    const char* aszArgs[OS_SPAWN_MAXARGS];
    va_list valist;
    va_start(valist, a_szArg0);
    // The arguments after a_szArg0 are collected up to the closing null, which the caller has to
    // pass.
    uint32_t u32Args = OsSpawnArgsFromList(valist, aszArgs);
    va_end(valist);
    return SpawnV(a_u32Flags, a_szProgram, a_szArg0, aszArgs, u32Args);
}

EOSSTS COsThreadSpawn::SpawnV(uint32_t a_u32Flags, const char* a_szProgram, const char* a_szArg0,
                              const char* const* a_pszArgs, uint32_t a_u32Args)
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadSpawnImpl* pimpl = m_posthreadspawnimpl;
    if (!a_szProgram)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn: a_szProgram is NULL...");
        return OS_STS_FAILURE;
    }
    if (!a_szArg0)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn: a_szArg0 is NULL...");
        return OS_STS_FAILURE;
    }
    // This query also reaps a child that has ended, so an object can be used again without a
    // SpawnWait in between.
    if (SpawnGetProcess())
    {
        OS_LOG(OS_LOG_ERROR, "Spawn: This object already has something spawned...");
        return OS_STS_FAILURE;
    }
    // A new child: the old one's output, pipes and cancel go.
    pimpl->FreeBuffers();
    OsPlatProcessClosePipes(&pimpl->m_child);
    CloseCancel(pimpl);
    pimpl->m_blEnded = false;
    pimpl->m_i32ExitCode = -1;
    // Both streams count as ended until a start succeeds, so there is nothing to poll before that.
    pimpl->m_ablEof[0] = pimpl->m_ablEof[1] = true;

    // The program is found now, from this process's folder and PATH: the
    // child changes to the program's folder before it starts the program.
    std::string strProgram;
    if (!OsPlatProcessResolve(a_szProgram, &strProgram))
    {
        OS_LOG(OS_LOG_ERROR, "Spawn: program not found...<%s>", a_szProgram);
        OS_LOG(OS_LOG_ERROR, "Spawn: Failed to spawn...<%s>", a_szProgram);
        return OS_STS_FAILURE;
    }
    uint32_t u32Flags = a_u32Flags;
    uint32_t u32Attempts = Attempts(&u32Flags);
    OsPlatChildStart start;
    start.szProgram = strProgram.c_str();
    // The caller's text becomes argv[0] as it stands; it may differ from the resolved path that is
    // run.
    start.vstrArgv.push_back(a_szArg0);
    uint32_t u32Args = 0;
    // An empty argument ends the list: "-a", "", "-b" passes on "-a" alone and leaves u32Args at
    // 1, the count the logged command uses too.
    for (; u32Args < a_u32Args && u32Args < OS_SPAWN_MAXARGS && a_pszArgs[u32Args] && a_pszArgs[u32Args][0]; ++u32Args)
    {
        start.vstrArgv.push_back(a_pszArgs[u32Args]);
    }
    // A bare name runs in the caller's folder, a path in the program's.
    start.strDirectory = std::strchr(a_szProgram, '/') ? FolderOf(strProgram.c_str()) : std::string();
    start.blStdio = (u32Flags & OS_SPAWNFLAGS_STDIO) != 0;
    pimpl->m_blStdio = start.blStdio;
    if (start.blStdio)
    {
        static const char* const s_aszStream[] = {"stdin", "stdout", "stderr"};
        for (int i = 0; i < 3; ++i)
        {
            // The start below does not receive this name; it serves the log and SpawnGetPipeName.
            // The counter keeps names distinct within the same thread and second, and one spawn
            // takes three numbers in a row.
            SStrPrintf(pimpl->m_aszPipeName[i], sizeof(pimpl->m_aszPipeName[i]), "\\\\.\\pipe\\spawn-%s-%lld-%lld-%lld-%d",
                       s_aszStream[i], static_cast<long long>(getpid()),
                       static_cast<long long>(syscall(SYS_gettid)), static_cast<long long>(time(nullptr)),
                       s_iPipeCounter.fetch_add(1) + 1);
        }
        // Close-on-exec keeps the descriptor out of the started program, and non-blocking mode
        // keeps SpawnSignal from ever hanging in its write.
        pimpl->m_iCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pimpl->m_iCancel < 0)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG(OS_LOG_ERROR, "CreateEvent failed...");
            return OS_STS_FAILURE;
        }
    }
    else
    {
        std::memset(pimpl->m_aszPipeName, 0, sizeof(pimpl->m_aszPipeName));
    }
    bool blServiceLaunch = (u32Flags & OS_SPAWNFLAGS_FROMSERVICE) || OsGetIntegrityLevel() == 1;
    if (OsLogIsDebug())
    {
        char szCommand[8192];
        OsSpawnCommandLine(szCommand, sizeof(szCommand), u32Flags, a_szProgram, a_pszArgs, u32Args);
        OS_LOG(OS_LOG_DEBUG, "Spawn: a_lSpawnFlags...0x%08x", u32Flags);
        OS_LOG(OS_LOG_DEBUG, "Spawn: command.........%s", szCommand);
        OS_LOG(OS_LOG_DEBUG, "Spawn: directory.......%s",
               start.strDirectory.empty() ? "(none)" : start.strDirectory.c_str());
        if (start.blStdio)
        {
            OS_LOG(OS_LOG_DEBUG, "Spawn: pipes...........%s %s %s", pimpl->m_aszPipeName[0], pimpl->m_aszPipeName[1],
                   pimpl->m_aszPipeName[2]);
        }
    }
    if (blServiceLaunch)
    {
        // Into the user's session: as that user, never with this process's
        // own rights when no user can be found.
        OS_LOG_DBG(OS_LOG_DEBUG, "Spawn: service launch");
        OS_LOG_DBG(OS_LOG_DEBUG, "OS_SPAWNFLAGS_FROMSERVICE requested...");
        if (!OsPlatSessionUserGet(&start.uid, &start.gid))
        {
            OS_LOG(OS_LOG_ERROR, "Spawn: no user in the interactive session, not started...<%s>", a_szProgram);
            CloseCancel(pimpl);
            return OS_STS_FAILURE;
        }
        // A change of user is requested only if the session's user or group differs from the
        // effective one of this process.
        start.blAsUser = start.uid != geteuid() || start.gid != getegid();
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Spawn: regular launch");
    }

    for (uint32_t u32Attempt = 0; u32Attempt < u32Attempts; ++u32Attempt)
    {
        bool blStarted = false;
        {
            // The child inherits the arguments text exported for it: the
            // environment is taken while the export holds.
            COsServicesArgumentsExport osservicesargumentsexport;
            if (!osservicesargumentsexport.IsHeld())
            {
                OS_LOG(OS_LOG_ERROR, "Spawn: refused, called while loading a library...<%s>", a_szProgram);
                CloseCancel(pimpl);
                return OS_STS_FAILURE;
            }
            // Taken anew for each attempt. The enclosing block ends right after the start, so the
            // export is not held while the child is watched.
            start.vstrEnv = OsPlatEnvBlock();
            blStarted = OsPlatProcessStart(start, &pimpl->m_child);
        }
        // A start that fails outright is final; only a child that started and ended early is tried
        // again.
        if (!blStarted)
        {
            OS_LOG(OS_LOG_ERROR, blServiceLaunch ? "Spawn: CreateProcessAsUserW failed...<%s>"
                                                 : "Spawn: CreateProcessW failed...<%s>",
                   a_szProgram);
            OS_LOG(OS_LOG_ERROR, "Spawn: Failed to spawn...<%s>", a_szProgram);
            CloseCancel(pimpl);
            return OS_STS_FAILURE;
        }
        pimpl->m_ablEof[0] = pimpl->m_ablEof[1] = !start.blStdio;
        OS_LOG_DBG(OS_LOG_DEBUG, "Spawn: dwProcessId.....%u", static_cast<unsigned>(pimpl->m_child.pid));
        // Without retry mode, success means only that the program was started; it may already have
        // ended.
        if (!(u32Flags & OS_SPAWNFLAGS_RETRY))
        {
            return OS_STS_SUCCESS;
        }
        // Retry mode: a child that ends at once is taken as a failed start
        // and run again, so a quick tool may run (and act) several times.
        int iCheck = 0;
        for (; iCheck < s_iRetryChecks; ++iCheck)
        {
            // A child that lives 15 ms passes the first 10 ms wait, ends during the pause and is
            // found by the second check, about 30 ms in, with iCheck at 1.
            if (OsPlatProcessWaitEnd(pimpl->m_child, s_iRetryWaitMs))
            {
                break;
            }
            SleepMs(s_iRetryPauseMs);
        }
        // The count is reached only when no check saw an end, so the child is taken as up.
        if (iCheck == s_iRetryChecks)
        {
            return OS_STS_SUCCESS;
        }
        OS_LOG(OS_LOG_ERROR, "WAIT_OBJECT_0...%u <%s>", static_cast<unsigned>(iCheck), a_szProgram);
        OS_LOG(OS_LOG_ERROR, "Retry the spawn for...<%s>", a_szProgram);
        // The kill has to precede the reap: once reaped, the pid may be given to an unrelated
        // process.
        kill(pimpl->m_child.pid, SIGKILL);
        // When the attempts run out, this leaves the last child's exit code for SpawnGetExitCode.
        pimpl->m_i32ExitCode = OsPlatProcessReap(&pimpl->m_child);
        // Output of the failed attempt is dropped with its pipes. The cancel descriptor is kept,
        // so a signal given meanwhile still reaches the readers.
        OsPlatProcessClosePipes(&pimpl->m_child);
    }
    OS_LOG(OS_LOG_ERROR, "Retry count exceeded...");
    CloseCancel(pimpl);
    return OS_STS_FAILURE;
}

uint64_t COsThreadSpawn::SpawnGetProcess()
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    COsThreadSpawnImpl* pimpl = m_posthreadspawnimpl;
    // More than a query: the check with no wait reaps a child that has ended and stores its exit
    // code. Zero stands for no child, an ended one or a missing state.
    if (!pimpl->m_child.pid || pimpl->CheckEnded(0))
    {
        return 0;
    }
    return static_cast<uint64_t>(pimpl->m_child.pid);
}

bool COsThreadSpawn::SpawnIsRunning()
{
    return SpawnGetProcess() != 0;
}

EOSSTS COsThreadSpawn::SpawnKill(uint32_t a_u32TimeoutMs)
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadSpawnImpl* pimpl = m_posthreadspawnimpl;
    if (!pimpl->m_child.pid)
    {
        return OS_STS_SUCCESS;
    }
    kill(pimpl->m_child.pid, SIGKILL);
    if (pimpl->CheckEnded(static_cast<int>(a_u32TimeoutMs)))
    {
        return OS_STS_SUCCESS;
    }
    // The child did not end in time, so the process-wide reaper takes it over. Its exit code is
    // not collected here.
    OsPlatProcessReapLater(&pimpl->m_child);
    return static_cast<EOSSTS>(OS_PLAT_ERROR_WAIT_TIMEOUT);
}

EOSSTS COsThreadSpawn::SpawnWait(uint32_t a_u32TimeoutMs)
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    // Without a child this succeeds at once. A time-out of 0xFFFFFFFF turns into -1 in the cast,
    // the value ChildEnded passes to wait for the end.
    return m_posthreadspawnimpl->CheckEnded(static_cast<int>(a_u32TimeoutMs)) ? OS_STS_SUCCESS : OS_STS_TIMEOUT;
}

int32_t COsThreadSpawn::SpawnGetExitCode() const
{
    // Reads the stored value without looking at the child, so a call that reaps, such as SpawnWait
    // or SpawnIsRunning, must have seen the end first.
    return m_posthreadspawnimpl ? m_posthreadspawnimpl->m_i32ExitCode : -1;
}

const char* COsThreadSpawn::SpawnGetPipeName(int a_iStream) const
{
    // Here 0 is the input, 1 the output and 2 the error stream, unlike the readers' indexes, where
    // 0 is the output and 1 the error stream.
    if (!m_posthreadspawnimpl || a_iStream < 0 || a_iStream > 2)
    {
        return "";
    }
    // Points into this object: the next spawn rewrites the text and the destructor frees it. The
    // name is empty after a spawn without piped streams.
    return m_posthreadspawnimpl->m_aszPipeName[a_iStream];
}
