// A family's "device" library (or, built with TQV_DEVICELIB_EVENT, its
// "deviceevent" library) for the tests of the device-library contract.
//
// Its one entry (ScannerEntry, or DeviceEventHttp) takes a task text and
// answers with a reply text it owns. What it does is steered by two
// variables read at each call:
//   TQV_DEVICELIB_LOG     a file that receives one line per task: the
//                         request (the first element inside <task>);
//   TQV_DEVICELIB_SCRIPT  "request=answer;..." where the answer is
//                         "success" (the default), "busy", "null" (no
//                         reply) or "throw" (the entry throws); "answer*N"
//                         gives that answer while the log holds fewer than
//                         N earlier lines of the request, then success (a
//                         count that outlives unloading the library);
//   TQV_DEVICELIB_DEFER   when set, registered callbacks are only kept,
//                         for TqvDeviceLibFire.
// A "registercallback" task names a callback (<functionptr>, or <callback>,
// hexadecimal address) and its <userargumentptr>: the library calls it at
// once with a callback text and no device record, as a device would report
// an event. TqvDeviceLibFire (found with dlsym in the loaded copy) calls the
// callback last registered under a name with a text of the same form plus
// the extra text, and the record given.
#include "tqvtasktext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

struct OsUsbFind;

using tqvtasktext::Between;
using tqvtasktext::Request;

namespace
{
// The reply of the last call, owned here (a plain buffer: a thread-local
// object with a destructor would keep the library from being unloaded).
char s_szReply[512];

// The callbacks registered under each name: address and user argument text.
struct Registered
{
    char szName[32];
    uintptr_t uptr;
    char szUser[40];
};
Registered s_aregistered[4];
std::mutex s_mutexRegistered;

// Lines of the log that name the request.
size_t Logged(const std::string& a_strRequest)
{
    const char* szLog = std::getenv("TQV_DEVICELIB_LOG");
    FILE* pfile = szLog ? std::fopen(szLog, "r") : nullptr;
    if (!pfile)
    {
        return 0;
    }
    size_t sizetCount = 0;
    char szLine[256];
    while (std::fgets(szLine, sizeof(szLine), pfile))
    {
        szLine[std::strcspn(szLine, "\n")] = 0;
        sizetCount += a_strRequest == szLine ? 1 : 0;
    }
    std::fclose(pfile);
    return sizetCount;
}

std::string Counted(const std::string& a_strRequest, const std::string& a_strAnswer)
{
    size_t posStar = a_strAnswer.find('*');
    if (posStar == std::string::npos)
    {
        return a_strAnswer;
    }
    size_t sizetTimes = std::strtoul(a_strAnswer.c_str() + posStar + 1, nullptr, 10);
    return Logged(a_strRequest) < sizetTimes ? a_strAnswer.substr(0, posStar) : "success";
}

void Call(uintptr_t a_uptr, const std::string& a_strName, const std::string& a_strUser, const std::string& a_strExtra,
          OsUsbFind* a_posusbfind)
{
    using Callback = void (*)(const char*, OsUsbFind*);
    std::string strText = "<callbackname>" + a_strName + "</callbackname><userargumentptr>" + a_strUser +
                          "</userargumentptr>" + a_strExtra;
    reinterpret_cast<Callback>(a_uptr)(strText.c_str(), a_posusbfind);
}

std::string Answer(const std::string& a_strRequest)
{
    const char* szScript = std::getenv("TQV_DEVICELIB_SCRIPT");
    std::string strScript = szScript ? szScript : "";
    std::string strKey = a_strRequest + "=";
    for (size_t pos = 0; pos < strScript.size();)
    {
        size_t posEnd = strScript.find(';', pos);
        std::string strItem = strScript.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
        if (strItem.compare(0, strKey.size(), strKey) == 0)
        {
            return Counted(a_strRequest, strItem.substr(strKey.size()));
        }
        pos = posEnd == std::string::npos ? strScript.size() : posEnd + 1;
    }
    return "success";
}

const char* Entry(const char* a_szTask)
{
    std::string strTask = a_szTask ? a_szTask : "";
    std::string strRequest = Request(strTask);
    // The answer is settled before the request is logged: a count reads
    // the earlier lines only.
    std::string strAnswer = Answer(strRequest);
    if (const char* szLog = std::getenv("TQV_DEVICELIB_LOG"))
    {
        if (FILE* pfile = std::fopen(szLog, "a"))
        {
            std::fprintf(pfile, "%s\n", strRequest.c_str());
            std::fclose(pfile);
        }
    }
    if (strRequest == "registercallback")
    {
        std::string strPointer = Between(strTask, "<functionptr>", "</functionptr>");
        strPointer = strPointer.empty() ? Between(strTask, "<callback>", "</callback>") : strPointer;
        uintptr_t uptr = static_cast<uintptr_t>(std::strtoull(strPointer.c_str(), nullptr, 16));
        std::string strName = Between(strTask, "<callbackname>", "</callbackname>");
        std::string strUser = Between(strTask, "<userargumentptr>", "</userargumentptr>");
        if (uptr && std::getenv("TQV_DEVICELIB_DEFER"))
        {
            std::lock_guard<std::mutex> lock(s_mutexRegistered);
            for (Registered& registered : s_aregistered)
            {
                if (!registered.szName[0] || strName == registered.szName)
                {
                    std::snprintf(registered.szName, sizeof(registered.szName), "%s", strName.c_str());
                    std::snprintf(registered.szUser, sizeof(registered.szUser), "%s", strUser.c_str());
                    registered.uptr = uptr;
                    break;
                }
            }
        }
        else if (uptr)
        {
            Call(uptr, strName, strUser,
                 strName == "buttonevent" ? "<buttonnumber>3</buttonnumber>" : "<deviceonline>false</deviceonline>",
                 nullptr);
        }
    }
    if (strAnswer == "null")
    {
        return nullptr;
    }
    if (strAnswer == "throw")
    {
        throw std::runtime_error("device library fault");
    }
    std::snprintf(s_szReply, sizeof(s_szReply), "<reply><%s><status>%s</status></%s></reply>", strRequest.c_str(),
                  strAnswer.c_str(), strRequest.c_str());
    return s_szReply;
}
} // namespace

// Calls the callback last registered under the name (with
// TQV_DEVICELIB_DEFER): 1 when there was one, else 0.
extern "C" int TqvDeviceLibFire(const char* a_szName, const char* a_szExtra, OsUsbFind* a_posusbfind)
{
    uintptr_t uptr = 0;
    std::string strUser;
    {
        std::lock_guard<std::mutex> lock(s_mutexRegistered);
        for (const Registered& registered : s_aregistered)
        {
            if (a_szName && std::strcmp(registered.szName, a_szName) == 0)
            {
                uptr = registered.uptr;
                strUser = registered.szUser;
            }
        }
    }
    if (!uptr)
    {
        return 0;
    }
    Call(uptr, a_szName, strUser, a_szExtra ? a_szExtra : "", a_posusbfind);
    return 1;
}

#ifdef TQV_DEVICELIB_EVENT
extern "C" const char* DeviceEventHttp(const char* a_szTask)
{
    return Entry(a_szTask);
}
#else
// Only its presence counts: the scanner service keeps the family's filter.
extern "C" int DeviceEvent()
{
    return 0;
}

extern "C" const char* ScannerEntry(const char* a_szTask)
{
    return Entry(a_szTask);
}

// Stands in for a device's pipes in simulation: every request succeeds with no data.
extern "C" int32_t SimulationCallback(int32_t, uint8_t, const void*, uint32_t, void*, uint32_t, uint32_t* a_pu32Returned,
                                      int32_t, void*, void*)
{
    if (a_pu32Returned)
    {
        *a_pu32Returned = 0;
    }
    return 0;
}
#endif
