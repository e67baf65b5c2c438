// The lock-file form of the device lock.
#include "os_cosusbdevicelock.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"

#include <cstring>

// Turns a serial number into a file name part by writing each byte outside letters, digits,
// underscore and hyphen as a percent sign and two hex digits. "AB/1 " becomes "AB%2F1%20". The
// percent sign is escaped as well, so two different serials cannot give the same text. A null
// serial gives an empty text and true.
bool OsUsbSerialNumberForName(const char* a_szSerialNumber, char* a_szOut, size_t a_sizetOut)
{
    static const char s_szHex[] = "0123456789ABCDEF";
    if (!a_szOut || a_sizetOut == 0)
    {
        return false;
    }
    size_t sizetOut = 0;
    for (const char* pch = a_szSerialNumber ? a_szSerialNumber : ""; *pch; ++pch)
    {
        // The unsigned type keeps bytes above 0x7f from going negative, which would break the
        // table index taken from the high four bits.
        unsigned char uch = static_cast<unsigned char>(*pch);
        bool blKeep = (uch >= 'a' && uch <= 'z') || (uch >= 'A' && uch <= 'Z') || (uch >= '0' && uch <= '9') ||
                      uch == '_' || uch == '-';
        size_t sizetNeed = blKeep ? 1 : 3;
        // The equals case is refused to leave room for the terminator. An escape needs three
        // bytes, so it fits a buffer of four but not one of three. Failure gives an empty text,
        // never a shortened serial that could match another device.
        if (sizetOut + sizetNeed >= a_sizetOut)
        {
            a_szOut[0] = 0;
            return false;
        }
        if (blKeep)
        {
            a_szOut[sizetOut++] = static_cast<char>(uch);
        }
        else
        {
            a_szOut[sizetOut++] = '%';
            a_szOut[sizetOut++] = s_szHex[uch >> 4];
            a_szOut[sizetOut++] = s_szHex[uch & 0xf];
        }
    }
    a_szOut[sizetOut] = 0;
    return true;
}

// Vendor 0x1234, product 0x00ab and serial "S/1" give "usb123400abS%2F1.lock". On failure the
// output is emptied where there is room for it.
bool OsUsbLockFileName(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, char* a_szOut,
                       size_t a_sizetOut)
{
    // Three output bytes per serial byte at most.
    char szSerial[3 * sizeof(OsUsbFind::szSerialNumber) + 1];
    if (!OsUsbSerialNumberForName(a_szSerialNumber, szSerial, sizeof(szSerial)) ||
        SStrPrintf(a_szOut, a_sizetOut, "usb%04x%04x%s.lock", a_u32Vid & 0xffff, a_u32Pid & 0xffff, szSerial) < 0)
    {
        if (a_szOut && a_sizetOut)
        {
            a_szOut[0] = 0;
        }
        return false;
    }
    return true;
}

COsUsbDeviceLockFile::COsUsbDeviceLockFile() : m_posfile(nullptr), m_szPath() {}

COsUsbDeviceLockFile::~COsUsbDeviceLockFile()
{
    Unlock();
}

// An empty result is the only sign of failure, as when no common directory is configured.
// Processes meet on the same lock only if they share that directory.
void COsUsbDeviceLockFile::LockPath(const OsUsbFind& a_osusbfind, char* a_szOut, size_t a_sizetOut)
{
    a_szOut[0] = 0;
    const char* szCommon = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY) : nullptr;
    char szName[256];
    if (!szCommon || !szCommon[0] ||
        !OsUsbLockFileName(a_osusbfind.lVid, a_osusbfind.lPid, a_osusbfind.szSerialNumber, szName, sizeof(szName)) ||
        SStrPrintf(a_szOut, a_sizetOut, "%s/%s", szCommon, szName) < 0)
    {
        a_szOut[0] = 0;
        return;
    }
    OsFileNormalizeSlashes(a_szOut, OS_FILE_SEPARATOR);
}

// Tells whether this object holds the lock for the device. It does not look at locks held by
// others.
bool COsUsbDeviceLockFile::IsDeviceLocked(const OsUsbFind& a_osusbfind)
{
    char szPath[512];
    LockPath(a_osusbfind, szPath, sizeof(szPath));
    return m_posfile && szPath[0] && std::strcmp(szPath, m_szPath) == 0;
}

// One object holds at most one device. Asking again for the same device succeeds without counting,
// so a single Unlock releases it, while asking for another device gives up the current one first.
EOSSTS COsUsbDeviceLockFile::Lock(const OsUsbFind& a_osusbfind, int32_t a_i32TimeoutMs)
{
    if (IsDeviceLocked(a_osusbfind))
    {
        return OS_STS_SUCCESS;
    }
    Unlock();
    LockPath(a_osusbfind, m_szPath, sizeof(m_szPath));
    if (!m_szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> no lock file for...<%04x:%04x> <%.64s>", a_osusbfind.lVid & 0xffff,
               a_osusbfind.lPid & 0xffff, a_osusbfind.szSerialNumber);
        return OS_STS_FAILURE;
    }
    m_posfile = OS_USB_NEW(COsFile, "COsFile");
    if (!m_posfile)
    {
        m_szPath[0] = 0;
        return OS_STS_FAILURE;
    }
    // The file is opened shared for reading and writing, so exclusion rests on the lock call that
    // follows and not on the open.
    EOSSTS eossts = m_posfile->Open(m_szPath, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = m_posfile->Lock(0, 1, a_i32TimeoutMs, "usb.lock", false);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> lock not granted...%d <%s>", static_cast<int>(eossts), m_szPath);
        // Unlock wipes m_szPath, so the log line above has to come first. Clearing both members
        // also stops IsDeviceLocked from reporting a lock that was not granted.
        Unlock();
        // Busy is passed on so the caller can tell a held device from an error. Other codes become
        // a plain failure.
        return eossts == OS_STS_BUSY ? OS_STS_BUSY : OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

void COsUsbDeviceLockFile::Unlock()
{
    if (m_posfile)
    {
        m_posfile->Close(); // closing the file drops its lock
    }
    OS_USB_DELETE(m_posfile);
    m_szPath[0] = 0;
}
