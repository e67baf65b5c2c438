// The one gate for values written into device texts (device lists, slot
// texts, adapter lists). Their readers decode no entities and look for
// markers even inside CDATA, and every local user can read and write the
// files, so a value from a device or the network must not carry markup.
#include "os_cosusb.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include "os_platdns.h"
#include "os_platnumber.h"

#include <cstring>
#include <string>

namespace
{
// Length of the valid UTF-8 sequence at the text, or 0 when it is none
// (overlong forms, surrogates, values above U+10FFFF and the non-characters
// U+FFFE and U+FFFF, which XML does not allow, count as invalid).
size_t Utf8Sequence(const unsigned char* a_pu8)
{
    unsigned char u8 = a_pu8[0];
    size_t sizetLength;
    uint32_t u32;
    if (u8 < 0x80)
    {
        return 1;
    }
    if (u8 >= 0xc2 && u8 <= 0xdf)
    {
        sizetLength = 2;
        u32 = u8 & 0x1f;
    }
    else if (u8 >= 0xe0 && u8 <= 0xef)
    {
        sizetLength = 3;
        u32 = u8 & 0x0f;
    }
    else if (u8 >= 0xf0 && u8 <= 0xf4)
    {
        sizetLength = 4;
        u32 = u8 & 0x07;
    }
    else
    {
        return 0;
    }
    for (size_t ii = 1; ii < sizetLength; ++ii)
    {
        if ((a_pu8[ii] & 0xc0) != 0x80)
        {
            return 0;
        }
        u32 = (u32 << 6) | (a_pu8[ii] & 0x3f);
    }
    static const uint32_t s_au32Min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (u32 < s_au32Min[sizetLength] || u32 > 0x10ffff || (u32 >= 0xd800 && u32 <= 0xdfff) || u32 == 0xfffe ||
        u32 == 0xffff)
    {
        return 0;
    }
    return sizetLength;
}
// The value with every unsafe byte replaced by "_", one for one, so that the
// result is exactly as long as the value. True when nothing was replaced.
bool SafeValue(std::string* a_pstrOut, const char* a_szValue, bool a_blPlain)
{
    a_pstrOut->clear();
    if (!a_szValue)
    {
        return true;
    }
    const unsigned char* pu8 = reinterpret_cast<const unsigned char*>(a_szValue);
    bool blChanged = false;
    while (*pu8)
    {
        size_t sizetSequence = Utf8Sequence(pu8);
        if (sizetSequence == 0 || *pu8 < 0x20 || *pu8 == 0x7f || *pu8 == '<' || *pu8 == '>' ||
            (a_blPlain && *pu8 == '&'))
        {
            a_pstrOut->push_back('_');
            blChanged = true;
            pu8 += 1;
        }
        else
        {
            a_pstrOut->append(reinterpret_cast<const char*>(pu8), sizetSequence);
            pu8 += sizetSequence;
        }
    }
    return !blChanged;
}

void LogReplaced(const char* a_szField, const char* a_szSafe)
{
    OS_LOG(OS_LOG_ERROR, "usbpnp>>> unsafe value replaced...<%s> <%s>", a_szField ? a_szField : "", a_szSafe);
}
} // namespace

bool OsUsbXmlValue(std::string* a_pstrOut, const char* a_szValue, bool a_blPlain, const char* a_szField)
{
    if (!a_pstrOut)
    {
        return false;
    }
    bool blSame = SafeValue(a_pstrOut, a_szValue, a_blPlain);
    if (!blSame)
    {
        LogReplaced(a_szField, a_pstrOut->c_str());
    }
    return blSame;
}

bool OsUsbXmlValue(char* a_szOut, size_t a_sizetOut, const char* a_szValue, bool a_blPlain, const char* a_szField)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return false;
    }
    std::string str;
    bool blSame = SafeValue(&str, a_szValue, a_blPlain);
    if (str.size() >= a_sizetOut)
    {
        // Nothing of the value stays in the field: a cut value is no value.
        std::memset(a_szOut, 0, a_sizetOut);
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> value does not fit its field...<%s> %u %u", a_szField ? a_szField : "",
               static_cast<unsigned>(a_sizetOut), static_cast<unsigned>(str.size() + 1));
        return false;
    }
    std::memcpy(a_szOut, str.c_str(), str.size() + 1);
    if (!blSame)
    {
        LogReplaced(a_szField, a_szOut);
    }
    return blSame;
}

bool OsUsbPortIsValid(const char* a_szPort)
{
    return OsUsbPortNumber(a_szPort) != 0;
}

uint32_t OsUsbPortNumber(const char* a_szPort)
{
    uint64_t u64 = 0;
    const bool blPort = a_szPort && std::strlen(a_szPort) <= 5 &&
                        OsPlatNumberReadUnsigned(a_szPort, 10, 1, 65535, &u64) == OS_PLATNUMBER_OK;
    return blPort ? static_cast<uint32_t>(u64) : 0;
}

uint32_t OsUsbIdNumber(const char* a_szId, const char* a_szField)
{
    uint32_t u32Id = 0;
    if (a_szId && a_szId[0])
    {
        SStrToNumber(a_szId, 16, 0, 0xffff, a_szField, &u32Id);
    }
    return u32Id;
}

bool OsUsbIpv4IsValid(const char* a_szIpv4)
{
    if (!a_szIpv4 || !a_szIpv4[0])
    {
        return false;
    }
    uint8_t au8[4];
    char szBack[16] = "";
    return OsPlatStringToAddress(OS_PLAT_AF_INET, a_szIpv4, au8) &&
           OsPlatAddressToString(OS_PLAT_AF_INET, au8, szBack, sizeof(szBack)) && std::strcmp(szBack, a_szIpv4) == 0;
}
