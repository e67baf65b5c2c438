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
//                         reply) or "throw" (the entry throws).
// A "registercallback" task names a callback (<callback>, hexadecimal
// address) and its <userargumentptr>: the library calls it at once with a
// callback text and no device record, as a device would report an event.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

struct OsUsbFind;

namespace
{
// The reply of the last call, owned here (a plain buffer: a thread-local
// object with a destructor would keep the library from being unloaded).
char s_szReply[512];

std::string Between(const std::string& a_strText, const std::string& a_strOpen, const std::string& a_strClose)
{
    size_t posOpen = a_strText.find(a_strOpen);
    if (posOpen == std::string::npos)
    {
        return "";
    }
    posOpen += a_strOpen.size();
    size_t posClose = a_strText.find(a_strClose, posOpen);
    return posClose == std::string::npos ? "" : a_strText.substr(posOpen, posClose - posOpen);
}

// The first element name after the task header.
std::string Request(const std::string& a_strTask)
{
    size_t pos = a_strTask.find('>');
    pos = pos == std::string::npos ? std::string::npos : a_strTask.find('<', pos);
    if (pos == std::string::npos)
    {
        return "";
    }
    size_t posEnd = a_strTask.find_first_of("> \t\r\n/", pos + 1);
    return a_strTask.substr(pos + 1, posEnd == std::string::npos ? std::string::npos : posEnd - pos - 1);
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
            return strItem.substr(strKey.size());
        }
        pos = posEnd == std::string::npos ? strScript.size() : posEnd + 1;
    }
    return "success";
}

const char* Entry(const char* a_szTask)
{
    std::string strTask = a_szTask ? a_szTask : "";
    std::string strRequest = Request(strTask);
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
        using Callback = void (*)(const char*, OsUsbFind*);
        uintptr_t uptr = static_cast<uintptr_t>(std::strtoull(Between(strTask, "<callback>", "</callback>").c_str(), nullptr, 16));
        std::string strName = Between(strTask, "<callbackname>", "</callbackname>");
        if (uptr)
        {
            std::string strText = "<callbackname>" + strName + "</callbackname><userargumentptr>" +
                                  Between(strTask, "<userargumentptr>", "</userargumentptr>") + "</userargumentptr>" +
                                  (strName == "buttonevent" ? "<buttonnumber>3</buttonnumber>"
                                                            : "<deviceonline>false</deviceonline>");
            reinterpret_cast<Callback>(uptr)(strText.c_str(), nullptr);
        }
    }
    std::string strAnswer = Answer(strRequest);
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
