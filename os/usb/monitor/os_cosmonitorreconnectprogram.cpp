// Starting the program a pressed button names. The definition comes from a
// ".buttons" file that every user can write, so the program runs as the
// logged-in user (never with the service's rights), from an argument vector
// without any shell or command line, and only when it is an absolute path
// to an existing program that no ordinary user can change.
#include "os_cosmonitorcache.h"
#include "os_cosmonitorcacheimpl.h"

#include "os_coslog.h"
#include "os_cosprocess.h"
#include "os_costhread.h"
#include "os_cosxmlvalue.h"
#include "os_platprogramtrust.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{
// No window, one attempt, into the logged-in user's session as that user.
constexpr uint32_t OS_PROGRAM_SPAWNFLAGS = 0x209 | OS_SPAWNFLAGS_FROMSERVICE;

// The <argument> elements of the definition, in order, at most the limit;
// CDATA is removed. False for a badly formed element.
bool Arguments(const std::string& a_strButton, std::vector<std::string>* a_pvstrArgs)
{
    const char* sz = a_strButton.c_str();
    std::string strValue;
    while (a_pvstrArgs->size() < OS_MONITORCACHE_MAXARGS)
    {
        const char* szNext = OsXmlNextValue(sz, "<argument>", "</argument>", &strValue);
        if (!szNext)
        {
            return !std::strstr(sz, "<argument>");
        }
        a_pvstrArgs->push_back(strValue);
        sz = szNext;
    }
    return true;
}
} // namespace

bool COsMonitorCache::ProgramStart(const char* a_szButton)
{
    if (!a_szButton)
    {
        return false;
    }
    char szProgram[OS_MONITORCACHE_PROGRAMSIZE];
    if (!OsXmlGetValue(a_szButton, "<program>", "</program>", szProgram, true) || !szProgram[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no program for this button...<%.256s>", a_szButton);
        return false;
    }
    std::string strWhy;
    if (!OsPlatProgramIsTrusted(szProgram, &strWhy))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> program refused (%s)...<%s>", strWhy.c_str(), szProgram);
        return false;
    }
    const char* szName = std::strrchr(szProgram, '/');
    szName = szName ? szName + 1 : szProgram;
    if (OsProcessFind(szName, 0, nullptr, 0) == OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> program is already running...<%s>", szProgram);
        return false;
    }
    std::string strButton(a_szButton, strnlen(a_szButton, OS_MONITORCACHE_BUTTONSIZE - 1));
    std::vector<std::string> vstrArgs;
    if (!Arguments(strButton, &vstrArgs))
    {
        OS_LOG(OS_LOG_ERROR, "Badly formed button data...<%s>", strButton.c_str());
        return false;
    }
    std::vector<const char*> vszArgs;
    for (const std::string& strArg : vstrArgs)
    {
        vszArgs.push_back(strArg.c_str());
    }
    std::unique_ptr<COsThread> posthread(new (std::nothrow) COsThread);
    if (!posthread)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed: %s", szProgram);
        return false;
    }
    // The started program runs on when the object goes; it is reaped then.
    if (posthread->GetSpawn()->SpawnV(OS_PROGRAM_SPAWNFLAGS, szProgram, szProgram, vszArgs.data(),
                                      static_cast<uint32_t>(vszArgs.size())) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Spawn failed: %s", szProgram);
        return false;
    }
    OS_LOG(OS_LOG_DEBUG, "usbpnp>>> program started: <%s>", szProgram);
    return true;
}
