/*
 * Guards reads and changes of the process environment with one process-wide mutex. Get and Set
 * refuse a bad name before they lock, and Unset is Set with a null value, so it passes through
 * both steps. The list and block calls walk environ under the same lock and return owned strings,
 * so no result points into storage that a later setenv may move.
 */
#include "os_platenv.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace
{
std::mutex& EnvMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

bool IsValidName(const char* a_szName)
{
    return a_szName && a_szName[0] && !std::strchr(a_szName, '=');
}
} // namespace

bool OsPlatEnvGet(const char* a_szName, std::string* a_pstrValue)
{
    if (!IsValidName(a_szName))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(EnvMutex());
    const char* szValue = std::getenv(a_szName);
    if (!szValue)
    {
        return false;
    }
    if (a_pstrValue)
    {
        a_pstrValue->assign(szValue);
    }
    return true;
}

bool OsPlatEnvSet(const char* a_szName, const char* a_szValue)
{
    if (!IsValidName(a_szName))
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(EnvMutex());
    if (!a_szValue)
    {
        return unsetenv(a_szName) == 0;
    }
    return setenv(a_szName, a_szValue, 1) == 0;
}

bool OsPlatEnvUnset(const char* a_szName)
{
    // Takes no lock here: Set takes it, and locking a std::mutex twice on one thread is undefined.
    return OsPlatEnvSet(a_szName, nullptr);
}

std::vector<std::pair<std::string, std::string>> OsPlatEnvList()
{
    std::vector<std::pair<std::string, std::string>> list;
    std::lock_guard<std::mutex> lock(EnvMutex());
    for (char** ppsz = environ; ppsz && *ppsz; ++ppsz)
    {
        // Splits at the first '=', so "A=b=c" gives ("A", "b=c").
        const char* szEq = std::strchr(*ppsz, '=');
        if (!szEq)
        {
            list.emplace_back(*ppsz, std::string());
            continue;
        }
        list.emplace_back(std::string(*ppsz, static_cast<size_t>(szEq - *ppsz)), std::string(szEq + 1));
    }
    return list;
}

std::vector<std::string> OsPlatEnvBlock()
{
    std::vector<std::string> block;
    std::lock_guard<std::mutex> lock(EnvMutex());
    for (char** ppsz = environ; ppsz && *ppsz; ++ppsz)
    {
        block.emplace_back(*ppsz);
    }
    return block;
}
