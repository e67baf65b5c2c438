// Wi-Fi network names in their three forms: text, raw bytes, hexadecimal.
#include "os_cosusb.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "../../core/os_cosstringimpl.h"

#include <cstdio>
#include <cstring>

namespace
{
// Fills the record from raw bytes (at most 32, checked by the callers).
void FromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pu8Bytes, size_t a_sizetLength)
{
    // Clearing the whole record first supplies the closing zeros of the name and leaves no bytes
    // of a longer, earlier name behind.
    std::memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    a_posusbssid->bSsidLength = static_cast<uint8_t>(a_sizetLength);
    for (size_t ii = 0; ii < a_sizetLength; ++ii)
    {
        a_posusbssid->abSsid[ii] = a_pu8Bytes[ii];
        // A zero byte inside the name ends this text early, so the stored length and the raw bytes
        // are what describe such a name fully.
        a_posusbssid->szSsidName[ii] = static_cast<char>(a_pu8Bytes[ii]);
        // Each call writes two digits and a closing zero, which the next call overwrites. Bytes
        // 0x41 0x62 give "41" and then "4162"; the 32nd byte writes at 62 to 64, so the field
        // needs 65 characters.
        std::snprintf(a_posusbssid->szSsidNameHex + 2 * ii, 3, "%02x", a_pu8Bytes[ii]);
    }
}
} // namespace

bool OsUsbSsidClear(OsUsbSsid* a_posusbssid)
{
    if (!a_posusbssid)
    {
        return false;
    }
    std::memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    return true;
}

bool OsUsbSsidCopy(OsUsbSsid* a_posusbssidDst, const OsUsbSsid* a_posusbssidSrc)
{
    if (!a_posusbssidDst || !a_posusbssidSrc)
    {
        return false;
    }
    // memmove allows source and destination to be the same record.
    std::memmove(a_posusbssidDst, a_posusbssidSrc, sizeof(*a_posusbssidDst));
    return true;
}

bool OsUsbSsidFromHex(OsUsbSsid* a_posusbssid, const char* a_szHex)
{
    if (!a_posusbssid || !a_szHex)
    {
        return false;
    }
    char szHex[128] = "";
    // The buffer is larger than the 64 digits allowed, so an overlong text is still too long after
    // this cut and is refused, not silently shortened.
    SStrNcpy(szHex, sizeof(szHex), a_szHex, sizeof(szHex) - 1);
    size_t sizetLength = std::strlen(szHex);
    if (sizetLength > 64)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%s>", szHex);
        return false;
    }
    if (sizetLength % 2)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> odd number of hexits, that can't be right...<%s> %d", szHex,
               static_cast<int>(sizetLength));
        return false;
    }
    // Every character must be a digit: a name in the lists folder may be
    // anything, and a stray character would otherwise give some byte.
    for (size_t ii = 0; ii < sizetLength; ++ii)
    {
        if (SStrHexDigit(szHex[ii]) < 0)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> ssid holds a character that is no hexit...<%s> %d", szHex,
                   static_cast<int>(ii));
            return false;
        }
    }
    // The record is first touched here, after all checks, so refused input leaves it unchanged. An
    // empty text passes them and gives an empty record of length 0.
    std::memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    a_posusbssid->bSsidLength = static_cast<uint8_t>(sizetLength / 2);
    for (size_t ii = 0; ii < sizetLength / 2; ++ii)
    {
        // The first digit of a pair is the high half: "4a" gives 4 * 16 + 10 = 74.
        uint8_t u8 = static_cast<uint8_t>(SStrHexDigit(szHex[2 * ii]) * 16 + SStrHexDigit(szHex[2 * ii + 1]));
        // The digits keep the case they came in, whereas FromBytes writes lower case, so
        // hexadecimal forms of equal names can differ in case.
        a_posusbssid->szSsidNameHex[2 * ii] = szHex[2 * ii];
        a_posusbssid->szSsidNameHex[2 * ii + 1] = szHex[2 * ii + 1];
        a_posusbssid->abSsid[ii] = u8;
        a_posusbssid->szSsidName[ii] = static_cast<char>(u8);
    }
    return true;
}

bool OsUsbSsidFromString(OsUsbSsid* a_posusbssid, const char* a_szText)
{
    if (!a_posusbssid || !a_szText)
    {
        return false;
    }
    char szText[64] = "";
    SStrNcpy(szText, sizeof(szText), a_szText, sizeof(szText) - 1);
    size_t sizetLength = std::strlen(szText);
    // The limit counts bytes, not characters: 16 two-byte UTF-8 characters already fill it.
    if (sizetLength > 32)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%s>", szText);
        return false;
    }
    FromBytes(a_posusbssid, reinterpret_cast<const uint8_t*>(szText), sizetLength);
    return true;
}

bool OsUsbSsidFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pu8Bytes, uint32_t a_u32Length)
{
    // A length of zero is refused here, although an empty text given to OsUsbSsidFromString yields
    // an empty record and true.
    if (!a_posusbssid || !a_pu8Bytes || a_u32Length == 0)
    {
        return false;
    }
    if (a_u32Length > 32)
    {
        // Raw bytes need not end in a zero, so the length is passed as the precision.
        OS_LOG(OS_LOG_ERROR, "usb>>> ssid is too big...<%.*s>", static_cast<int>(a_u32Length),
               reinterpret_cast<const char*>(a_pu8Bytes));
        return false;
    }
    FromBytes(a_posusbssid, a_pu8Bytes, a_u32Length);
    return true;
}
