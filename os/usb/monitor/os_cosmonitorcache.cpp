// The button-monitoring cache of one device: construction from the device
// text, the registry of live caches that the library's callbacks are checked
// against, and the comparisons of device texts.
#include "os_cosmonitorcache.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmlvalue.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <new>
#include <unordered_set>

namespace
{
// Every cache of the process, so that a <userargumentptr> read from a
// callback text is used only when it names one of them.
std::mutex& RegistryMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

std::unordered_set<const COsMonitorCache*>& Registry()
{
    static std::unordered_set<const COsMonitorCache*> s_set;
    return s_set;
}

void CopyText(char* a_szOut, size_t a_sizetOut, const char* a_szText)
{
    SStrCpy(a_szOut, a_sizetOut, a_szText ? a_szText : "");
}

// The wire a device text names, by its first wire element in this order.
eosusbwire WireOf(const char* a_szXml)
{
    if (std::strstr(a_szXml, "<usb>"))
    {
        return OS_USBWIRE_USB;
    }
    if (std::strstr(a_szXml, "<ether>"))
    {
        return OS_USBWIRE_ETHER;
    }
    if (std::strstr(a_szXml, "<wifi>"))
    {
        return OS_USBWIRE_WIFI;
    }
    if (std::strstr(a_szXml, "<staticip>"))
    {
        return static_cast<eosusbwire>(OS_USBPIPE_STATICIP);
    }
    return OS_USBWIRE_UNDEFINED;
}
} // namespace

bool OsMonitorFamilyIsValid(const char* a_szFamily)
{
    if (!a_szFamily || !a_szFamily[0] || std::strcmp(a_szFamily, ".") == 0 || std::strcmp(a_szFamily, "..") == 0)
    {
        return false;
    }
    size_t sizetLength = 0;
    for (const char* sz = a_szFamily; *sz; ++sz, ++sizetLength)
    {
        char ch = *sz;
        bool blPlain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                       ch == '.' || ch == '-';
        if (!blPlain || sizetLength >= 63)
        {
            return false;
        }
    }
    return true;
}

bool OsMonitorFamilyOf(const char* a_szXml, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return false;
    }
    if (!a_szXml || !OsXmlGetValue(a_szXml, "<folder>", "</folder>", a_szOut, a_sizetOut, true))
    {
        a_szOut[0] = 0;
        return false;
    }
    return OsMonitorFamilyIsValid(a_szOut);
}

COsMonitorCache::COsMonitorCache(uint8_t a_u8StartPrograms, const char* a_szXml, const char* a_szLoggedIn,
                                 const char* a_szSessionId, const char* a_szUserName)
    : m_szXml(new (std::nothrow) char[OS_MONITORCACHE_XMLSIZE]()), m_posdevicelibrary(nullptr),
      m_posfileButtons(nullptr), m_blButtonsClosing(false), m_blButtonsStarting(false), m_u32TaskId(0), m_u8Monitoring(0), m_posusbpnplist(nullptr),
      m_u8StartPrograms(a_u8StartPrograms), m_u16ButtonsChecksum(0),
      m_szPanelTask(new (std::nothrow) char[OS_MONITORCACHE_XMLSIZE]()), m_u8InterfaceOpen(0),
      m_u8ResourceLocked(0), m_u8MonitorBegun(0), m_szLoggedIn(), m_szSessionId(), m_szUserName(),
      m_posthreadReconnect(nullptr), m_u8ThreadStarted(0), m_blThreadDetached(false),
      m_eosusbwire(OS_USBWIRE_UNDEFINED), m_u32Vid(0), m_u32Pid(0), m_szSerialNumber()
{
    if (!m_szXml || !m_szPanelTask)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        delete[] m_szXml;
        delete[] m_szPanelTask;
        m_szXml = nullptr;
        m_szPanelTask = nullptr;
        return;
    }
    CopyText(m_szXml, OS_MONITORCACHE_XMLSIZE, a_szXml);
    CopyText(m_szLoggedIn, sizeof(m_szLoggedIn), a_szLoggedIn);
    CopyText(m_szSessionId, sizeof(m_szSessionId), a_szSessionId);
    CopyText(m_szUserName, sizeof(m_szUserName), a_szUserName);
    m_eosusbwire = WireOf(m_szXml);
    if (m_eosusbwire == OS_USBWIRE_UNDEFINED)
    {
        OS_LOG(OS_LOG_ERROR, "unrecognized wire...<%.256s>", m_szXml);
    }
    char szValue[64];
    if (OsXmlGetValue(m_szXml, "<vid>", "</vid>", szValue, true))
    {
        m_u32Vid = OsUsbIdNumber(szValue, "vid");
    }
    if (OsXmlGetValue(m_szXml, "<pid>", "</pid>", szValue, true))
    {
        m_u32Pid = OsUsbIdNumber(szValue, "pid");
    }
    if (!OsXmlGetValue(m_szXml, "<serialnumber>", "</serialnumber>", m_szSerialNumber, true))
    {
        m_szSerialNumber[0] = 0;
    }
    m_posusbpnplist = COsUsbPnpList::Create(this, "", nullptr);
    if (!m_posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
    }
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().insert(this);
}

COsMonitorCache::~COsMonitorCache()
{
    {
        // First out of the registry: a callback that already holds it
        // finishes before the cache goes, later ones find it gone.
        std::lock_guard<std::mutex> lock(RegistryMutex());
        Registry().erase(this);
    }
    ReconnectionStop();
    CleanupButtonMonitoring(true, nullptr);
    {
        // A watch started by a panel update outside an opening goes too:
        // its callback uses the cache.
        std::lock_guard<std::mutex> lock(m_mutex);
        CloseButtonsMonitor();
    }
    delete m_posusbpnplist;
    delete[] m_szXml;
    delete[] m_szPanelTask;
}

bool COsMonitorCache::IsLive(const COsMonitorCache* a_posmonitorcache)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return a_posmonitorcache && Registry().count(a_posmonitorcache) != 0;
}

bool COsMonitorCache::IsDevice(const char* a_szXml1, const char* a_szXml2)
{
    if (!a_szXml1 || !a_szXml2)
    {
        return false;
    }
    if (WireOf(a_szXml1) != WireOf(a_szXml2))
    {
        return false;
    }
    static const char* const s_aszField[][2] = {
        {"<vid>", "</vid>"}, {"<pid>", "</pid>"}, {"<serialnumber>", "</serialnumber>"}};
    char sz1[OS_MONITORCACHE_SERIALSIZE];
    char sz2[OS_MONITORCACHE_SERIALSIZE];
    for (const auto& aszField : s_aszField)
    {
        // A missing element reads as an empty value; a value that does not
        // fit names no device this one can be: read as empty it would match
        // any serial number.
        if (OsXmlReadValue(a_szXml1, aszField[0], aszField[1], sz1, sizeof(sz1)) == OS_XML_VALUE_TOOLONG ||
            OsXmlReadValue(a_szXml2, aszField[0], aszField[1], sz2, sizeof(sz2)) == OS_XML_VALUE_TOOLONG)
        {
            return false;
        }
        bool blSerial = &aszField == &s_aszField[2];
        if (blSerial && (!sz1[0] || !sz2[0]))
        {
            return true; // an empty serial number matches any
        }
        if (strcasecmp(sz1, sz2) != 0)
        {
            return false;
        }
    }
    return true;
}

bool COsMonitorCache::HasReconnectionThread()
{
    std::lock_guard<std::mutex> lock(m_mutexThread);
    return m_posthreadReconnect != nullptr;
}

void COsMonitorCache::WakeThread()
{
    std::lock_guard<std::mutex> lock(m_mutexThread);
    if (m_posthreadReconnect)
    {
        m_posthreadReconnect->SetEvent(1);
    }
}

namespace
{
// The cache a callback text names, checked against the live caches; the
// registry lock is then held by the caller until the work is done, so the
// cache cannot go meanwhile. Null (logged) for a bad text.
COsMonitorCache* CallbackCache(const char* a_szText, const char* a_szName, std::unique_lock<std::mutex>* a_plock)
{
    if (!a_szText)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return nullptr;
    }
    char szName[64];
    if (!OsXmlGetValue(a_szText, "<callbackname>", "</callbackname>", szName, false) ||
        std::strcmp(szName, a_szName) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "Unknown callbackname <%s>...", szName);
        return nullptr;
    }
    char szPointer[32];
    if (!OsXmlGetValue(a_szText, "<userargumentptr>", "</userargumentptr>", szPointer, false))
    {
        szPointer[0] = 0;
    }
    uintptr_t uptrCache = 0;
    if (szPointer[0])
    {
        SStrToNumber(szPointer, 16, "userargumentptr", &uptrCache);
    }
    auto posmonitorcache = reinterpret_cast<COsMonitorCache*>(uptrCache);
    if (!posmonitorcache)
    {
        OS_LOG(OS_LOG_ERROR, "userargumentptr is null...");
        return nullptr;
    }
    *a_plock = std::unique_lock<std::mutex>(RegistryMutex());
    if (Registry().count(posmonitorcache) == 0)
    {
        a_plock->unlock();
        OS_LOG(OS_LOG_ERROR, "userargumentptr is not a device cache...<%s>", szPointer);
        return nullptr;
    }
    return posmonitorcache;
}
} // namespace

void COsMonitorCache::ButtonEventCallback(const char* a_szText, OsUsbFind* a_posusbfind)
{
    OS_LOG(OS_LOG_DEBUG, "callback>>> buttonevent(adf) %s", a_szText ? a_szText : "(null)");
    std::unique_lock<std::mutex> lock;
    if (COsMonitorCache* posmonitorcache = CallbackCache(a_szText, "buttonevent", &lock))
    {
        posmonitorcache->ButtonEvent(a_szText, a_posusbfind);
    }
}

void COsMonitorCache::ConnectionChangeCallback(const char* a_szText, OsUsbFind* a_posusbfind)
{
    (void)a_posusbfind;
    OS_LOG(OS_LOG_DEBUG, "callback>>> connectionchange(adf) %s", a_szText ? a_szText : "(null)");
    std::unique_lock<std::mutex> lock;
    if (COsMonitorCache* posmonitorcache = CallbackCache(a_szText, "connectionchange", &lock))
    {
        posmonitorcache->WakeOnOffline(a_szText);
    }
}

void COsMonitorCache::WakeOnOffline(const char* a_szText)
{
    if (a_szText && std::strstr(a_szText, "<deviceonline>false</deviceonline>"))
    {
        WakeThread();
    }
}
