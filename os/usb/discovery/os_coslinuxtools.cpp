// The system tools of Linux device discovery: their fixed paths, and a line
// reader over a tool's output that skips lines too long for the parsers.
#include "os_coslinuxdiscovery.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_costhread.h"

#include <unistd.h>

#include <cstring>

namespace
{
// The fixed paths. udevadm is first looked for where the tools have always
// put it; systems that keep it in /bin only (Debian 12 among them) have no
// such link, and the second fixed path is taken there.
const char* const s_aszToolPath[OS_LINUXTOOL_COUNT] = {
    "/usr/bin/lsusb", "/usr/bin/stdbuf",        "/sbin/udevadm", "/sbin/iwgetid",
    "/sbin/iwlist",   "/sys/class/net", "/usr/bin/avahi-browse",
};
constexpr const char* s_szUdevadmSecond = "/bin/udevadm";

// Bytes the parsers take of a line, its terminator included.
constexpr uint32_t OS_LINUXTOOL_LINE = 512;

#ifdef TQV_TEST_BUILD
char s_aszPathForTest[OS_LINUXTOOL_COUNT][512];
OsSpinWord s_lockPathForTest{0};
#endif
} // namespace

void OsLinuxToolPath(int32_t a_eoslinuxtool, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    a_szOut[0] = 0;
    if (a_eoslinuxtool < 0 || a_eoslinuxtool >= OS_LINUXTOOL_COUNT)
    {
        return;
    }
#ifdef TQV_TEST_BUILD
    OsSpinLock(&s_lockPathForTest);
    SStrCpy(a_szOut, a_sizetOut, s_aszPathForTest[a_eoslinuxtool]);
    OsSpinUnlock(&s_lockPathForTest);
    if (a_szOut[0])
    {
        return;
    }
#endif
    const char* szPath = s_aszToolPath[a_eoslinuxtool];
    if (a_eoslinuxtool == OS_LINUXTOOL_UDEVADM && access(szPath, X_OK) != 0 && access(s_szUdevadmSecond, X_OK) == 0)
    {
        szPath = s_szUdevadmSecond;
    }
    SStrCpy(a_szOut, a_sizetOut, szPath);
}

#ifdef TQV_TEST_BUILD
void OsLinuxToolPathSetForTest(int32_t a_eoslinuxtool, const char* a_szPath)
{
    if (a_eoslinuxtool < 0 || a_eoslinuxtool >= OS_LINUXTOOL_COUNT)
    {
        return;
    }
    OsSpinLock(&s_lockPathForTest);
    SStrCpy(s_aszPathForTest[a_eoslinuxtool], sizeof(s_aszPathForTest[a_eoslinuxtool]), a_szPath ? a_szPath : "");
    OsSpinUnlock(&s_lockPathForTest);
}
#endif

void OsLinuxToolValue(char* a_szOut, size_t a_sizetOut, const char* a_szText)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    a_szOut[0] = 0;
    if (!a_szText)
    {
        return;
    }
    size_t sizet = std::strlen(a_szText);
    while (sizet && (a_szText[sizet - 1] == '\n' || a_szText[sizet - 1] == '\r'))
    {
        --sizet;
    }
    if (sizet >= a_sizetOut)
    {
        sizet = a_sizetOut - 1;
    }
    std::memcpy(a_szOut, a_szText, sizet);
    a_szOut[sizet] = 0;
}

COsLinuxToolLines::COsLinuxToolLines(COsThread* a_posthreadTool)
    : m_posthreadTool(a_posthreadTool), m_pchBuffer(static_cast<char*>(OS_MEM_ALLOC(OS_SPAWN_LINEBUFFER + 1)))
{
}

COsLinuxToolLines::~COsLinuxToolLines()
{
    if (m_pchBuffer)
    {
        OS_MEM_FREE(m_pchBuffer);
    }
}

EOSSTS COsLinuxToolLines::Next(char (&a_szLine)[512], uint32_t a_u32TimeoutMs)
{
    return Next(a_szLine, OS_LINUXTOOL_LINE, a_u32TimeoutMs);
}

EOSSTS COsLinuxToolLines::Next(char* a_szLine, uint32_t a_u32Size, uint32_t a_u32TimeoutMs)
{
    if (!a_szLine || !a_u32Size || a_u32Size > OS_SPAWN_LINEBUFFER)
    {
        return OS_STS_FAILURE;
    }
    a_szLine[0] = 0;
    if (!m_posthreadTool || !m_pchBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no tool or no line buffer...");
        return OS_STS_FAILURE;
    }
    for (;;)
    {
        // The spawn's reader hands out pieces of at most its line buffer, so
        // this buffer takes every piece it gives.
        uint32_t u32Length = 0;
        EOSSTS eossts = m_posthreadTool->SpawnReadLine(m_pchBuffer, OS_SPAWN_LINEBUFFER + 1, &u32Length, a_u32TimeoutMs);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        // A line longer than the spawn's buffer comes in pieces, only the
        // last of them with its newline: all of them belong to the long line.
        bool blContinued = m_blInLongLine;
        m_blInLongLine = u32Length && m_pchBuffer[u32Length - 1] != '\n' && u32Length >= a_u32Size;
        if (!blContinued && u32Length < a_u32Size)
        {
            std::memcpy(a_szLine, m_pchBuffer, u32Length + 1);
            return OS_STS_SUCCESS;
        }
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> line too long, skipped...%u", u32Length);
    }
}
