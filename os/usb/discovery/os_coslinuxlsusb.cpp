// The USB devices present, from the verbose listing of lsusb: one block per
// device, opened by its "Bus ... ID vvvv:pppp" line and ended by an empty
// line, read into open-request records (device record plus the endpoint
// addresses of the first two interface descriptors).
#include "os_coslinuxdiscovery.h"

#include "os_cosdevicelist.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint32_t OS_LSUSB_CHUNK = 32;
constexpr uint32_t OS_LSUSB_LINEMS = 5000;
// wMaxPacketSize: bits 0-10 are the packet size; bits 11-12 count extra
// transactions of high-bandwidth endpoints and say nothing of the speed.
constexpr uint32_t OS_LSUSB_PACKETMASK = 0x7ff;

// The hexadecimal number at the text: its value, or -1 when there is none or
// it is larger than the limit.
long HexAt(const char* a_sz, unsigned long a_ulMax)
{
    // The digits end where the tool's next field begins (":" after a vendor id).
    const char* szEnd = nullptr;
    unsigned long ul = 0;
    return SStrToNumber(a_sz, 16, 0, a_ulMax, "lsusb", &ul, &szEnd) ? static_cast<long>(ul) : -1;
}

// The hexadecimal number after the first "0x" of the line, or -1.
long HexAfter0x(const char* a_szLine, unsigned long a_ulMax)
{
    const char* sz = std::strstr(a_szLine, "0x");
    return sz ? HexAt(sz + 2, a_ulMax) : -1;
}

} // namespace

COsLinuxLsUsb::COsLinuxLsUsb(COsDeviceList* a_posdevicelistFilter)
    : m_posdevicelistFilter(a_posdevicelistFilter), m_poslnk(nullptr), m_blLocked(false), m_bInBlock(0),
      m_i32Interface(-1), m_i32Endpoint(-1)
{
    m_poslnk = OS_USB_NEW(COsLnk, "COsLnk", static_cast<uint32_t>(sizeof(OsUsbOpen)), OS_LSUSB_CHUNK, nullptr);
}

COsLinuxLsUsb::~COsLinuxLsUsb()
{
    Unlock();
    OS_USB_DELETE(m_poslnk);
}

OsUsbOpen* COsLinuxLsUsb::GetFirstAndLock()
{
    if (!m_poslnk || m_blLocked)
    {
        OS_LOG(OS_LOG_ERROR, m_poslnk ? "usbpnp>>> a walk is still open..." : "usbpnp>>> no record list...");
        return nullptr;
    }
    COsThread* posthread = OS_USB_NEW(COsThread, "COsThread");
    if (!posthread)
    {
        return nullptr;
    }
    char szLsusb[512];
    OsLinuxToolPath(OS_LINUXTOOL_LSUSB, szLsusb, sizeof(szLsusb));
    if (posthread->Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_NOWINDOW, szLsusb, szLsusb, "-v",
                         nullptr) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...");
        OS_USB_DELETE(posthread);
        return nullptr;
    }
    m_bInBlock = 0;
    m_i32Interface = m_i32Endpoint = -1;
    bool blFailed = false;
    {
        COsLinuxToolLines oslinuxtoollines(posthread);
        OsUsbOpen osusbopen;
        std::memset(&osusbopen, 0, sizeof(osusbopen));
        char szLine[512];
        bool blEnd = false;
        while (!blEnd)
        {
            // lsusb puts the empty line before each device block, so the
            // listing's end ends the last block.
            blEnd = oslinuxtoollines.Next(szLine, OS_LSUSB_LINEMS) != OS_STS_SUCCESS;
            if (!ParseLine(&osusbopen, blEnd ? "" : szLine))
            {
                continue;
            }
            if (!m_poslnk->LinkCreate(&osusbopen, nullptr, false))
            {
                OS_LOG(OS_LOG_ERROR, "Add failed...");
                blFailed = true;
                break;
            }
            std::memset(&osusbopen, 0, sizeof(osusbopen));
        }
    }
    // The tool is done with (ended, silent for too long or unreadable): it
    // is killed and reaped before its object goes.
    posthread->SpawnKill(OS_LSUSB_LINEMS);
    OS_USB_DELETE(posthread);
    if (blFailed)
    {
        m_poslnk->LinkRemove(nullptr, true, true);
        return nullptr;
    }
    m_blLocked = true;
    return static_cast<OsUsbOpen*>(
        m_poslnk->LinkGetFirstAndLock("COsLinuxLsUsb::GetFirstAndLock", __FILE_NAME__, __LINE__, true));
}

OsUsbOpen* COsLinuxLsUsb::GetNext(const OsUsbOpen* a_posusbopen)
{
    if (!m_poslnk || !m_blLocked || !a_posusbopen)
    {
        return nullptr;
    }
    return static_cast<OsUsbOpen*>(m_poslnk->LinkGetNext(a_posusbopen));
}

void COsLinuxLsUsb::Unlock()
{
    if (!m_poslnk || !m_blLocked)
    {
        return;
    }
    m_poslnk->LinkRemove(nullptr, true, false);
    m_blLocked = false;
    m_poslnk->LinkUnlock();
}

bool COsLinuxLsUsb::ParseLine(OsUsbOpen* a_posusbopen, const char* a_szLine)
{
    if (!a_posusbopen || !a_szLine)
    {
        return false;
    }
    bool blBus = std::strncmp(a_szLine, "Bus ", 4) == 0;
    if (!m_bInBlock && !blBus)
    {
        return false;
    }
    if (m_bInBlock && std::strlen(a_szLine) <= 2)
    {
        m_bInBlock = 0;
        return true;
    }
    if (blBus)
    {
        // A new device: whatever a block without its end left goes.
        std::memset(a_posusbopen, 0, sizeof(*a_posusbopen));
        m_bInBlock = 0;
        const char* szId = std::strstr(a_szLine, " ID ");
        const char* szColon = szId ? std::strchr(szId + 4, ':') : nullptr;
        long lVid = szId ? HexAt(szId + 4, 0xffff) : -1;
        long lPid = szColon ? HexAt(szColon + 1, 0xffff) : -1;
        if (lVid <= 0 || lPid <= 0)
        {
            return false;
        }
        OsUsbFind& r = a_posusbopen->osusbfind;
        r.eosusbwire = OS_USBWIRE_USB;
        r.lPnp = 1;
        r.lVid = static_cast<uint32_t>(lVid);
        r.lPid = static_cast<uint32_t>(lPid);
        if (m_posdevicelistFilter)
        {
            OsUsbFind* pentry = m_posdevicelistFilter->DeviceFind("COsLinuxLsUsb::ParseLine", __FILE_NAME__, __LINE__, &r,
                                                                   true, true);
            if (pentry)
            {
                OsUsbFindCopy(&r, pentry);
            }
            m_posdevicelistFilter->LinkUnlock();
            if (!pentry)
            {
                std::memset(a_posusbopen, 0, sizeof(*a_posusbopen));
                return false;
            }
        }
        m_bInBlock = 1;
        m_i32Interface = m_i32Endpoint = -1;
        return false;
    }
    OsUsbFind& r = a_posusbopen->osusbfind;
    if (std::strstr(a_szLine, "iSerial"))
    {
        char szLine[512];
        OsLinuxToolValue(szLine, sizeof(szLine), a_szLine);
        const char* szSpace = std::strrchr(szLine, ' ');
        const char* szSerial = szSpace ? szSpace + 1 : "";
        // Kept as the device gives it (cut to the field): the list writers
        // pass every value through the shared value helper.
        OsLinuxToolValue(r.szSerialNumber, sizeof(r.szSerialNumber), szSerial);
        OsLinuxToolValue(r.szUsbSerialNumber, sizeof(r.szUsbSerialNumber), szSerial);
        return false;
    }
    if (std::strstr(a_szLine, "Interface Descriptor:"))
    {
        if (m_i32Interface < 0x7fff)
        {
            ++m_i32Interface;
        }
        m_i32Endpoint = -1;
        return false;
    }
    if (m_i32Interface > 1)
    {
        return false;
    }
    if (std::strstr(a_szLine, "Endpoint Descriptor:"))
    {
        if (m_i32Endpoint < 0x7fff)
        {
            ++m_i32Endpoint;
        }
    }
    else if (std::strstr(a_szLine, "bEndpointAddress"))
    {
        long lAddress = HexAfter0x(a_szLine, 0xff);
        if (lAddress >= 0 && m_i32Endpoint >= 0 && m_i32Endpoint < OS_USBPIPE_COUNT)
        {
            a_posusbopen->aosusbopenpipe[m_i32Endpoint].u8Endpoint = static_cast<uint8_t>(lAddress);
        }
    }
    else if (std::strstr(a_szLine, "wMaxPacketSize"))
    {
        long lPacket = HexAfter0x(a_szLine, 0xffff);
        if (lPacket < 0)
        {
            return false;
        }
        uint32_t u32Packet = static_cast<uint32_t>(lPacket) & OS_LSUSB_PACKETMASK;
        uint32_t u32Speed = 0x101;
        if (u32Packet >= 1024)
        {
            u32Speed = 0x300;
        }
        else if (u32Packet >= 512)
        {
            u32Speed = 0x200;
        }
        else if (u32Packet < 64)
        {
            OS_LOG(OS_LOG_ERROR,
                   "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%d",
                   static_cast<int>(u32Packet));
        }
        if (r.eosusbversion < u32Speed)
        {
            r.eosusbversion = u32Speed;
        }
    }
    return false;
}
