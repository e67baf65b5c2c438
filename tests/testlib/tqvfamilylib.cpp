// A program family's "device" library as the scanner service meets one: it
// exports DeviceEvent and ScannerEntry, answers every task with success and
// watches the scanner's buttons itself, as a vendor's library does.
//
// What it receives is recorded: each task text, exactly as received, in a
// file of its own in the folder TQV_FAMILYLIB_LOG names ("0001", "0002", ...
// in the order of arrival; the numbering goes on over unloads). A file
// appears under its number only once it holds the whole text.
//
// Buttons: once the service has registered its "buttonevent" callback, a
// thread of the library opens the device named by the interfaceopen task
// ("\\.\UsbscanN", N = bus * 1000 + address) with libusb, claims interface 0
// and reads the interrupt endpoint 0x83. Each transfer that brings data is
// one press of the button whose number is the first byte: the callback gets
// "<callbackname>buttonevent</callbackname><userargumentptr>...
// </userargumentptr><buttonnumber>N</buttonnumber>" and a device record
// naming the family (its folder: the folder above this library's "lib").
// sessionend and interfaceclose stop the thread and wait for it; a device
// that goes away ends it.
#include "os_cosusb.h"
#include "tqvtasktext.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

using tqvtasktext::Between;
using tqvtasktext::Request;

namespace
{
constexpr unsigned char TQV_FAMILYLIB_INTERRUPT_IN = 0x83;
constexpr unsigned int TQV_FAMILYLIB_READ_MS = 300;

using ButtonCallback = void (*)(const char*, OsUsbFind*);

// The session of the one device this library serves at a time.
struct Session
{
    std::mutex mutex;
    std::string strDevicefilename;
    uintptr_t uptrButton = 0;
    std::string strButtonUser;
    std::thread thread;
    std::atomic<bool> blStop{false};
};
Session s_session;
std::mutex s_mutexLog;

// The value of an element, without its CDATA wrapper.
std::string Value(const std::string& a_strText, const std::string& a_strName)
{
    std::string str = Between(a_strText, "<" + a_strName + ">", "</" + a_strName + ">");
    if (str.compare(0, 9, "<![CDATA[") == 0 && str.size() >= 12 && str.compare(str.size() - 3, 3, "]]>") == 0)
    {
        str = str.substr(9, str.size() - 12);
    }
    return str;
}

// Each text is written whole into an unnamed file of the folder and only
// then linked under the first free number, so that a reader of the folder
// (the test, at any time) never finds a task half written.
void Record(const char* a_szTask)
{
    const char* szFolder = std::getenv("TQV_FAMILYLIB_LOG");
    if (!szFolder || !a_szTask)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexLog);
    const int iFd = open(szFolder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (iFd < 0)
    {
        return;
    }
    size_t sizetLeft = std::strlen(a_szTask);
    for (const char* p = a_szTask; sizetLeft > 0;)
    {
        ssize_t sizetWritten = write(iFd, p, sizetLeft);
        if (sizetWritten <= 0)
        {
            break;
        }
        p += sizetWritten;
        sizetLeft -= static_cast<size_t>(sizetWritten);
    }
    char szSelf[64];
    std::snprintf(szSelf, sizeof(szSelf), "/proc/self/fd/%d", iFd);
    for (unsigned u = 1; sizetLeft == 0 && u < 100000; ++u)
    {
        char szPath[4096];
        std::snprintf(szPath, sizeof(szPath), "%s/%04u", szFolder, u);
        if (linkat(AT_FDCWD, szSelf, AT_FDCWD, szPath, AT_SYMLINK_FOLLOW) == 0 || errno != EEXIST)
        {
            break;
        }
    }
    close(iFd);
}

// The family: the name of the folder that holds this library's "lib" folder.
std::string Family()
{
    Dl_info dlinfo{};
    if (!dladdr(reinterpret_cast<void*>(&Family), &dlinfo) || !dlinfo.dli_fname)
    {
        return "";
    }
    std::string strPath = dlinfo.dli_fname;
    size_t posLib = strPath.rfind("/lib/");
    size_t posFamily = posLib == std::string::npos || posLib == 0 ? std::string::npos : strPath.rfind('/', posLib - 1);
    return posFamily == std::string::npos ? "" : strPath.substr(posFamily + 1, posLib - posFamily - 1);
}

void Press(uintptr_t a_uptrCallback, const std::string& a_strUser, unsigned a_uButton,
           const std::string& a_strDevicefilename)
{
    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    std::snprintf(osusbfind.szFolder, sizeof(osusbfind.szFolder), "%s", Family().c_str());
    std::snprintf(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "%s", a_strDevicefilename.c_str());
    const std::string strText = "<callbackname>buttonevent</callbackname><userargumentptr>" + a_strUser +
                                "</userargumentptr><buttonnumber>" + std::to_string(a_uButton) + "</buttonnumber>";
    reinterpret_cast<ButtonCallback>(a_uptrCallback)(strText.c_str(), &osusbfind);
}

// Reads the buttons of the device until asked to stop or the device goes.
void Watch(std::string a_strDevicefilename, uintptr_t a_uptrCallback, std::string a_strUser)
{
    const char* szNumber = std::strrchr(a_strDevicefilename.c_str(), 'n'); // "...Usbscan<N>"
    const unsigned long ulNumber = szNumber ? std::strtoul(szNumber + 1, nullptr, 10) : 0;
    libusb_context* pcontext = nullptr;
    if (ulNumber == 0 || libusb_init(&pcontext) != 0)
    {
        return;
    }
    libusb_device_handle* phandle = nullptr;
    libusb_device** ppdevice = nullptr;
    const ssize_t sizetDevices = libusb_get_device_list(pcontext, &ppdevice);
    for (ssize_t i = 0; i < sizetDevices && !phandle; ++i)
    {
        if (libusb_get_bus_number(ppdevice[i]) == ulNumber / 1000 &&
            libusb_get_device_address(ppdevice[i]) == ulNumber % 1000 && libusb_open(ppdevice[i], &phandle) != 0)
        {
            phandle = nullptr;
        }
    }
    if (sizetDevices >= 0)
    {
        libusb_free_device_list(ppdevice, 1);
    }
    if (phandle && libusb_claim_interface(phandle, 0) == 0)
    {
        while (!s_session.blStop.load())
        {
            unsigned char au8[8] = {};
            int iLength = 0;
            const int iResult = libusb_interrupt_transfer(phandle, TQV_FAMILYLIB_INTERRUPT_IN, au8, sizeof(au8),
                                                          &iLength, TQV_FAMILYLIB_READ_MS);
            if (iResult == 0 && iLength > 0 && au8[0] != 0)
            {
                Press(a_uptrCallback, a_strUser, au8[0], a_strDevicefilename);
            }
            else if (iResult != 0 && iResult != LIBUSB_ERROR_TIMEOUT && iResult != LIBUSB_ERROR_INTERRUPTED)
            {
                break; // the device went away
            }
        }
        libusb_release_interface(phandle, 0);
    }
    if (phandle)
    {
        libusb_close(phandle);
    }
    libusb_exit(pcontext);
}

void StopWatch()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(s_session.mutex);
        thread.swap(s_session.thread);
        s_session.uptrButton = 0;
    }
    s_session.blStop = true;
    if (thread.joinable())
    {
        thread.join();
    }
}

void StartWatch()
{
    std::lock_guard<std::mutex> lock(s_session.mutex);
    if (s_session.thread.joinable() || !s_session.uptrButton || s_session.strDevicefilename.empty())
    {
        return;
    }
    s_session.blStop = false;
    s_session.thread = std::thread(Watch, s_session.strDevicefilename, s_session.uptrButton, s_session.strButtonUser);
}

const char* Entry(const char* a_szTask)
{
    // One reply per thread: the service's threads may call at the same time.
    static thread_local char s_szReply[256];
    Record(a_szTask);
    const std::string strTask = a_szTask ? a_szTask : "";
    const std::string strRequest = Request(strTask);
    if (strRequest == "interfaceopen")
    {
        std::lock_guard<std::mutex> lock(s_session.mutex);
        s_session.strDevicefilename = Value(strTask, "devicefilename");
    }
    else if (strRequest == "registercallback" && Value(strTask, "callbackname") == "buttonevent")
    {
        {
            std::lock_guard<std::mutex> lock(s_session.mutex);
            s_session.uptrButton =
                static_cast<uintptr_t>(std::strtoull(Value(strTask, "functionptr").c_str(), nullptr, 16));
            s_session.strButtonUser = Value(strTask, "userargumentptr");
        }
        StartWatch();
    }
    else if (strRequest == "sessionend" || strRequest == "interfaceclose")
    {
        StopWatch();
    }
    std::snprintf(s_szReply, sizeof(s_szReply), "<reply><%s><status>success</status></%s></reply>",
                  strRequest.c_str(), strRequest.c_str());
    return s_szReply;
}
} // namespace

// Only its presence counts: the scanner service keeps the family's filter.
extern "C" int DeviceEvent()
{
    return 0;
}

extern "C" const char* ScannerEntry(const char* a_szTask)
{
    return Entry(a_szTask);
}
