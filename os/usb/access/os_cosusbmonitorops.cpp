// The device monitor driven through the device object: the shell's checks
// and the implementation's forwarders to m_posmonitor, the last logged-in
// user kept for a restart of the monitor, and the walk over a snapshot.
//
// None of these needs a found or open device. Every shell operation except
// the three snapshot walks checks the implementation first; the walks look
// at the snapshot alone. The forwarders answer the same failure value, without
// a log line, when the object has no monitor (monitor mode 0).
//
// Threads: all of this runs on the host's thread; the saved user values are
// written by MonitorUserChanged and read by MonitorStart on that thread.
#include "os_cosusb.h"

#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_cosusbgated.h"
#include "os_cosusbimpl.h"
#include "os_cosusbnew.h"

#include <cstring>

namespace
{
// The implementation, or null after the shell's log line.
COsUsbImpl* Impl(COsUsbImpl* a_posusbimpl)
{
    if (!a_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
    }
    return a_posusbimpl;
}

// The shell's check of a snapshot: the same words as its other checks.
bool SnapshotGiven(const COsDeviceList* a_posdevicelist)
{
    if (!a_posdevicelist)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return false;
    }
    return true;
}
} // namespace

// The shell.

EOSSTS COsUsb::MonitorStart(uint8_t a_bVerbose)
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl ? OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY),
                                   [&] { return posusbimpl->MonitorStart(a_bVerbose); })
                      : OS_STS_FAILURE;
}

void COsUsb::MonitorStop()
{
    if (COsUsbImpl* posusbimpl = Impl(m_posusbimpl))
    {
        OsUsbGatedVoid(&m_osusbrebuildgate, [&] { posusbimpl->MonitorStop(); });
    }
}

void COsUsb::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName)
{
    if (COsUsbImpl* posusbimpl = Impl(m_posusbimpl))
    {
        OsUsbGatedVoid(&m_osusbrebuildgate, [&] { posusbimpl->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName); });
    }
}

char* COsUsb::MonitorFilterGet()
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl ? OsUsbGated(&m_osusbrebuildgate, static_cast<char*>(nullptr), [&] { return posusbimpl->MonitorFilterGet(); })
                      : nullptr;
}

EOSSTS COsUsb::MonitorFilterSet(const char* a_szFilter, const char* a_szPairingId, const char* a_szDirect,
                                char** a_pszDeviceList, const char* a_szDisplayImage, const char* a_szDisplayString)
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl ? OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY),
                                   [&]
                                   {
                                       return posusbimpl->MonitorFilterSet(a_szFilter, a_szPairingId, a_szDirect,
                                                                           a_pszDeviceList, a_szDisplayImage,
                                                                           a_szDisplayString);
                                   })
                      : OS_STS_FAILURE;
}

COsDeviceList* COsUsb::MonitorGetSnapshot(bool a_blFiles, bool a_blCache, int32_t a_i32Wire)
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl ? OsUsbGated(&m_osusbrebuildgate, static_cast<COsDeviceList*>(nullptr),
                                   [&] { return posusbimpl->MonitorGetSnapshot(a_blFiles, a_blCache, a_i32Wire); })
                      : nullptr;
}

char* COsUsb::MonitorNicsGet()
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl ? OsUsbGated(&m_osusbrebuildgate, static_cast<char*>(nullptr), [&] { return posusbimpl->MonitorNicsGet(); })
                      : nullptr;
}

bool COsUsb::MonitorNicsRevert(const char* a_szRequest, const char* a_szArgument)
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl &&
           OsUsbGated(&m_osusbrebuildgate, false, [&] { return posusbimpl->MonitorNicsRevert(a_szRequest, a_szArgument); });
}

bool COsUsb::MonitorNicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread)
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl &&
           OsUsbGated(&m_osusbrebuildgate, false, [&] { return posusbimpl->MonitorNicsScanSsid(a_szRequest, a_szText, a_posthread); });
}

bool COsUsb::MonitorNicsSet(const char* a_szSettings, const char* a_szSecond)
{
    COsUsbImpl* posusbimpl = Impl(m_posusbimpl);
    return posusbimpl && OsUsbGated(&m_osusbrebuildgate, false, [&] { return posusbimpl->MonitorNicsSet(a_szSettings, a_szSecond); });
}

OsUsbFind* COsUsb::MonitorSnapshotGetFirst(const char* a_szHolder, const char* a_szFile, int32_t a_i32Line,
                                           COsDeviceList* a_posdevicelist)
{
    return SnapshotGiven(a_posdevicelist)
               ? COsUsbImpl::MonitorSnapshotGetFirst(a_szHolder, a_szFile, a_i32Line, a_posdevicelist)
               : nullptr;
}

OsUsbFind* COsUsb::MonitorSnapshotGetNext(COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfind)
{
    return SnapshotGiven(a_posdevicelist) ? COsUsbImpl::MonitorSnapshotGetNext(a_posdevicelist, a_posusbfind)
                                          : nullptr;
}

void COsUsb::MonitorSnapshotUnlock(COsDeviceList* a_posdevicelist)
{
    if (SnapshotGiven(a_posdevicelist))
    {
        COsUsbImpl::MonitorSnapshotUnlock(a_posdevicelist);
    }
}

void COsUsb::MonitorSnapshotFree(COsDeviceList** a_pposdevicelist)
{
    if (Impl(m_posusbimpl))
    {
        COsUsbImpl::DeviceListFree(a_pposdevicelist);
    }
}

// The implementation's forwarders.

EOSSTS COsUsbImpl::MonitorStart(uint8_t a_bVerbose)
{
    if (!m_posmonitor)
    {
        OS_LOG(OS_LOG_ERROR, "m_posmonitor is NULL...");
        return OS_STS_SUCCESS;
    }
    // A monitor that cannot start says why in its own log lines, and the
    // host is told: it must not go on as if the monitor ran.
    const bool blStarted = m_posmonitor->MonitorStart(a_bVerbose);
    // A monitor started after a login learns of it.
    if (std::strcmp(m_szLoggedIn, "true") == 0)
    {
        m_posmonitor->MonitorUserChanged(m_szLoggedIn, m_szSessionId, m_szUserName);
    }
    return blStarted ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

void COsUsbImpl::MonitorStop()
{
    // The monitor object stays until the device object is destroyed.
    if (m_posmonitor)
    {
        m_posmonitor->MonitorStop();
    }
}

void COsUsbImpl::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName)
{
    if (!m_posmonitor)
    {
        return;
    }
    const char* szSessionId = a_szSessionId ? a_szSessionId : "";
    const char* szUserName = a_szUserName ? a_szUserName : "";
    const bool blLoggedIn = a_szLoggedIn && std::strcmp(a_szLoggedIn, "true") == 0;
    if (std::strlen(szSessionId) < sizeof(m_szSessionId) && std::strlen(szUserName) < sizeof(m_szUserName))
    {
        SStrCpy(m_szLoggedIn, sizeof(m_szLoggedIn), blLoggedIn ? "true" : "false");
        SStrCpy(m_szSessionId, sizeof(m_szSessionId), szSessionId);
        SStrCpy(m_szUserName, sizeof(m_szUserName), szUserName);
    }
    else
    {
        // A cut session id or user name would name another user when a
        // restart repeats it: nothing is kept to repeat.
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorUserChanged: session id or user name does not fit...");
        SStrCpy(m_szLoggedIn, sizeof(m_szLoggedIn), "false");
        m_szSessionId[0] = 0;
        m_szUserName[0] = 0;
    }
    m_posmonitor->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName);
}

char* COsUsbImpl::MonitorFilterGet()
{
    return m_posmonitor ? m_posmonitor->FilterGet() : nullptr;
}

EOSSTS COsUsbImpl::MonitorFilterSet(const char* a_szFilter, const char* a_szPairingId, const char* a_szDirect,
                                    char** a_pszDeviceList, const char* a_szDisplayImage,
                                    const char* a_szDisplayString)
{
    return m_posmonitor ? m_posmonitor->FilterSet(a_szFilter, a_szPairingId, a_szDirect, a_pszDeviceList,
                                                  a_szDisplayImage, a_szDisplayString)
                        : OS_STS_FAILURE;
}

COsDeviceList* COsUsbImpl::MonitorGetSnapshot(bool a_blFiles, bool a_blCache, int32_t a_i32Wire)
{
    return m_posmonitor ? m_posmonitor->MonitorGetSnapshot(a_blFiles, a_blCache, a_i32Wire) : nullptr;
}

char* COsUsbImpl::MonitorNicsGet()
{
    return m_posmonitor ? m_posmonitor->NicsGet() : nullptr;
}

bool COsUsbImpl::MonitorNicsRevert(const char* a_szRequest, const char* a_szArgument)
{
    return m_posmonitor && m_posmonitor->NicsRevert(a_szRequest, a_szArgument);
}

bool COsUsbImpl::MonitorNicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread)
{
    return m_posmonitor && m_posmonitor->NicsScanSsid(a_szRequest, a_szText, a_posthread);
}

bool COsUsbImpl::MonitorNicsSet(const char* a_szSettings, const char* a_szSecond)
{
    return m_posmonitor && m_posmonitor->NicsSet(a_szSettings, a_szSecond);
}

OsUsbFind* COsUsbImpl::MonitorSnapshotGetFirst(const char* a_szHolder, const char* a_szFile, int32_t a_i32Line,
                                               COsDeviceList* a_posdevicelist)
{
    if (!a_posdevicelist)
    {
        OS_LOG(OS_LOG_ERROR, "argument is null...");
        return nullptr;
    }
    // A snapshot without its list yields null and stays unlocked.
    return a_posdevicelist->LinkGetFirstAndLock(a_szHolder, a_szFile, a_i32Line);
}

OsUsbFind* COsUsbImpl::MonitorSnapshotGetNext(COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfind)
{
    if (!a_posdevicelist || !a_posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "argument is null...");
        return nullptr;
    }
    return a_posdevicelist->LinkGetNext(a_posusbfind);
}

void COsUsbImpl::MonitorSnapshotUnlock(COsDeviceList* a_posdevicelist)
{
    if (!a_posdevicelist)
    {
        OS_LOG(OS_LOG_ERROR, "argument is null...");
        return;
    }
    a_posdevicelist->LinkUnlock();
}

void COsUsbImpl::DeviceListFree(COsDeviceList** a_pposdevicelist)
{
    if (a_pposdevicelist)
    {
        OS_USB_DELETE(*a_pposdevicelist);
    }
}
