#include "os_platdesktop.h"

#include "os_platenv.h"
#include "os_platerror.h"
#include "os_platprocess.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
// How long a spooler may take to accept a job.
constexpr int s_iPrintTimeoutMs = 60000;

bool RealKey(uint32_t, bool)
{
    OsPlatSetLastError(OS_PLAT_ERROR_NOT_SUPPORTED);
    return false;
}

// Writes everything to the non-blocking pipe: false when the reader went away
// (never a SIGPIPE: a spooler that ends without reading fails the print) or stalled.
bool WriteAll(int a_iFd, const char* a_pch, size_t a_sizet)
{
    while (a_sizet)
    {
        pollfd pollfdOut{a_iFd, POLLOUT, 0};
        if (poll(&pollfdOut, 1, s_iPrintTimeoutMs) <= 0)
        {
            return false;
        }
        ssize_t ssizet = OsPlatPipeWrite(a_iFd, a_pch, a_sizet);
        if (ssizet < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        if (ssizet <= 0)
        {
            return false;
        }
        a_pch += ssizet;
        a_sizet -= static_cast<size_t>(ssizet);
    }
    return true;
}

// Reads and drops what the child writes on both outputs until it closes them.
void Drain(const OsPlatChild& a_child)
{
    pollfd apollfd[2] = {{a_child.iFdOut, POLLIN, 0}, {a_child.iFdErr, POLLIN, 0}};
    char ach[4096];
    while ((apollfd[0].fd >= 0 || apollfd[1].fd >= 0) && poll(apollfd, 2, s_iPrintTimeoutMs) > 0)
    {
        for (pollfd& pollfdIn : apollfd)
        {
            if (pollfdIn.fd < 0 || !pollfdIn.revents)
            {
                continue;
            }
            ssize_t ssizet = read(pollfdIn.fd, ach, sizeof(ach));
            if (ssizet == 0 || (ssizet < 0 && errno != EINTR && errno != EAGAIN))
            {
                pollfdIn.fd = -1; // poll skips it from now on
            }
        }
    }
}

eosplatprint RealPrintRaw(const char* a_szPrinter, const char* a_szDocument, const void* a_pvData,
                          size_t a_sizetData)
{
    std::string strLp;
    if (!OsPlatProcessResolve("lp", &strLp))
    {
        return OS_PLATPRINT_NOSPOOLER;
    }
    OsPlatChildStart start;
    start.szProgram = strLp.c_str();
    start.vstrArgv = {"lp", "-d", a_szPrinter, "-o", "raw", "-t", a_szDocument};
    start.vstrEnv = OsPlatEnvBlock();
    start.blStdio = true;
    OsPlatChild child;
    if (!OsPlatProcessStart(start, &child))
    {
        return OS_PLATPRINT_NOSPOOLER;
    }
    bool blWritten = WriteAll(child.iFdIn, static_cast<const char*>(a_pvData), a_sizetData);
    close(child.iFdIn);
    child.iFdIn = -1;
    Drain(child);
    bool blEnded = OsPlatProcessWaitEnd(child, s_iPrintTimeoutMs);
    OsPlatProcessClosePipes(&child);
    if (!blEnded)
    {
        OsPlatProcessReapLater(&child);
        return OS_PLATPRINT_FAILED;
    }
    int iStatus = OsPlatProcessReap(&child);
    return blWritten && iStatus == 0 ? OS_PLATPRINT_DONE : OS_PLATPRINT_FAILED;
}

bool RealSoundPlayer(char* a_szPlayer, size_t a_sizetPlayer)
{
    for (const char* szPlayer : {"paplay", "aplay"})
    {
        std::string strPath;
        if (OsPlatProcessResolve(szPlayer, &strPath) && strPath.size() < a_sizetPlayer)
        {
            std::memcpy(a_szPlayer, strPath.c_str(), strPath.size() + 1);
            return true;
        }
    }
    return false;
}

bool RealSoundPlay(const char* a_szPlayer, const char* a_szFile)
{
    const char* szBase = std::strrchr(a_szPlayer, '/');
    OsPlatChildStart start;
    start.szProgram = a_szPlayer;
    start.vstrArgv = {szBase ? szBase + 1 : a_szPlayer, "--", a_szFile};
    start.vstrEnv = OsPlatEnvBlock();
    OsPlatChild child;
    if (!OsPlatProcessStart(start, &child))
    {
        return false;
    }
    OsPlatProcessReapLater(&child);
    return true;
}

const OsPlatDesktopBackend s_backendReal = {RealKey, RealPrintRaw, RealSoundPlayer, RealSoundPlay};
std::mutex s_mutex;
bool s_blReplaced = false;
OsPlatDesktopBackend s_backendReplaced;
} // namespace

const OsPlatDesktopBackend& OsPlatDesktopBackendGet()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_blReplaced ? s_backendReplaced : s_backendReal;
}

void OsPlatDesktopBackendSetForTest(const OsPlatDesktopBackend* a_pbackend)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_blReplaced = a_pbackend != nullptr;
    if (a_pbackend)
    {
        s_backendReplaced = *a_pbackend;
    }
}

bool OsPlatIsTerminal(int a_iFd)
{
    return isatty(a_iFd) == 1;
}
