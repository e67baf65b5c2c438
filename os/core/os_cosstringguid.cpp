// GUID texts and version texts.
#include "os_cosstring.h"

#include "os_cosstringimpl.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace
{
// Reads a_iDigits hexadecimal digits at a_sz: false when one is not a digit.
bool ReadHex(const char* a_sz, int a_iDigits, uint32_t* a_pu32Value)
{
    // Collected in a local, so the caller's value stays unchanged when a digit is bad. A
    // terminator is no digit either and ends the reading. Each digit shifts the earlier ones up by
    // four bits: "1f" gives 1, then 0x1F.
    uint32_t u32Value = 0;
    for (int ii = 0; ii < a_iDigits; ++ii)
    {
        int iDigit = SStrHexDigit(a_sz[ii]);
        if (iDigit < 0)
        {
            return false;
        }
        u32Value = (u32Value << 4) | static_cast<uint32_t>(iDigit);
    }
    *a_pu32Value = u32Value;
    return true;
}

// Loops until the buffer is full, as getrandom may deliver fewer bytes than asked for and may be
// interrupted by a signal. On false errno still holds the reason, which the caller logs.
bool RandomBytes(void* a_pvOut, size_t a_sizetBytes)
{
    uint8_t* pu8 = static_cast<uint8_t*>(a_pvOut);
    while (a_sizetBytes)
    {
        ssize_t ssGot = getrandom(pu8, a_sizetBytes, 0);
        if (ssGot < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        pu8 += ssGot;
        a_sizetBytes -= static_cast<size_t>(ssGot);
    }
    return true;
}
} // namespace

// Both outputs are optional. The structure is filled before the text is written, so a text buffer
// that is too small returns false although a_posguid already holds the new GUID.
bool SStrGuidCreate(char* a_szText, size_t a_sizetText, OsGuid* a_posguid, bool a_blBraces)
{
    uint8_t au8Random[16];
    if (!RandomBytes(au8Random, sizeof(au8Random)))
    {
        SSTR_FAIL("SStrGuidCreate failed...%d", errno);
        return false;
    }
    OsGuid osguid;
    // The fields are put together with the first byte on top, so the text shows the random bytes
    // in their order on any machine. Bytes 12 34 56 78 give 0x12345678.
    osguid.u32Data1 = static_cast<uint32_t>(au8Random[0]) << 24 | static_cast<uint32_t>(au8Random[1]) << 16 |
                      static_cast<uint32_t>(au8Random[2]) << 8 | au8Random[3];
    osguid.u16Data2 = static_cast<uint16_t>(au8Random[4] << 8 | au8Random[5]);
    // Version 4 (random) and the variant of RFC 4122.
    osguid.u16Data3 = static_cast<uint16_t>(((au8Random[6] & 0x0F) | 0x40) << 8 | au8Random[7]);
    std::memcpy(osguid.au8Data4, au8Random + 8, 8);
    // The top two bits become 10 and the other six stay random: 0xFF turns into 0xBF. The fourth
    // group of the text therefore starts with 8, 9, a or b.
    osguid.au8Data4[0] = static_cast<uint8_t>((osguid.au8Data4[0] & 0x3F) | 0x80);
    if (a_posguid)
    {
        *a_posguid = osguid;
    }
    if (a_szText)
    {
        return SStrGuidToString(a_szText, a_sizetText, &osguid, a_blBraces); // already lower case
    }
    return true;
}

// The text takes 36 characters, or 38 with braces, so the buffer needs 37 or 39 bytes. A smaller
// one ends up empty with a result of false. As it goes through SStrPrintf, a success also clears
// the last error.
bool SStrGuidToString(char* a_szText, size_t a_sizetText, const OsGuid* a_posguid, bool a_blBraces)
{
    if (!a_szText || !a_sizetText || !a_posguid)
    {
        SSTR_FAIL("null argument...");
        return false;
    }
    const uint8_t* pu8 = a_posguid->au8Data4;
    return SStrPrintf(a_szText, a_sizetText, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s",
                      a_blBraces ? "{" : "", a_posguid->u32Data1, a_posguid->u16Data2, a_posguid->u16Data3, pu8[0],
                      pu8[1], pu8[2], pu8[3], pu8[4], pu8[5], pu8[6], pu8[7], a_blBraces ? "}" : "") >= 0;
}

// Accepts just the one form chosen by a_blBraces, with digits in either case; version and variant
// bits are not checked.
bool SStrGuidFromString(OsGuid* a_posguid, const char* a_szText, bool a_blBraces)
{
    if (!a_posguid || !a_szText)
    {
        SSTR_FAIL("null argument...");
        return false;
    }
    // Cleared first, so that a text of the wrong form leaves an all-zero GUID. The parts are read
    // into a local and copied out only when all of them were good.
    std::memset(a_posguid, 0, sizeof(*a_posguid));
    // A bound of 40 is enough to tell lengths 36 and 38 from anything longer without scanning a
    // long text to its end.
    size_t sizetLength = strnlen(a_szText, 40);
    const char* sz = a_szText;
    // The length is tested first, which keeps the fixed positions used below inside the text.
    bool blForm = a_blBraces ? sizetLength == 38 && sz[0] == '{' && sz[37] == '}' : sizetLength == 36;
    if (blForm)
    {
        sz += a_blBraces ? 1 : 0;
        blForm = sz[8] == '-' && sz[13] == '-' && sz[18] == '-' && sz[23] == '-';
    }
    OsGuid osguid{};
    uint32_t u32Value = 0;
    if (blForm)
    {
        blForm = ReadHex(sz, 8, &osguid.u32Data1);
        blForm = blForm && ReadHex(sz + 9, 4, &u32Value);
        osguid.u16Data2 = static_cast<uint16_t>(u32Value);
        blForm = blForm && ReadHex(sz + 14, 4, &u32Value);
        osguid.u16Data3 = static_cast<uint16_t>(u32Value);
        // Offsets of the eight byte pairs behind the third dash. The step from 21 to 24 skips the
        // dash at 23.
        static const int s_aiByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
        for (int ii = 0; blForm && ii < 8; ++ii)
        {
            blForm = ReadHex(sz + s_aiByteAt[ii], 2, &u32Value);
            osguid.au8Data4[ii] = static_cast<uint8_t>(u32Value);
        }
    }
    if (!blForm)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "invalid guid...<%s>", a_szText);
        return false;
    }
    *a_posguid = osguid;
    return true;
}

// Takes a compact text of eight digits, two for each field, or up to four fields with dots.
// "10020304" gives 10, 2, 3, 4 and "1.2" gives 1, 2, 0, 0. With all pointers given, a refused text
// leaves the four outputs at 0.
EOSSTS SStrVersionParse(const char* a_szText, int32_t* a_pi32Major, int32_t* a_pi32Minor, int32_t* a_pi32Patch,
                        int32_t* a_pi32Build)
{
    int32_t* api32Out[4] = {a_pi32Major, a_pi32Minor, a_pi32Patch, a_pi32Build};
    if (!a_szText || !a_pi32Major || !a_pi32Minor || !a_pi32Patch || !a_pi32Build)
    {
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_ERROR, "invalid argument");
        return OS_STS_FAILURE;
    }
    for (int32_t* pi32 : api32Out)
    {
        *pi32 = 0;
    }
    size_t sizetLength = std::strlen(a_szText);
    // The length has to be tested too, as other all-digit texts are one field: "1234567" is major
    // 1234567.
    if (sizetLength == 8 && SStrIsNumeric(a_szText))
    {
        for (int ii = 0; ii < 4; ++ii)
        {
            *api32Out[ii] = (a_szText[2 * ii] - '0') * 10 + (a_szText[2 * ii + 1] - '0');
        }
        return OS_STS_SUCCESS;
    }
    // A first pass checks the characters before any field is stored, so a refusal here leaves the
    // zeros in place.
    int iDots = 0;
    for (const char* sz = a_szText; *sz; ++sz)
    {
        if (*sz == '.')
        {
            ++iDots;
        }
        else if (*sz < '0' || *sz > '9')
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Non-numeric version...<%s>", a_szText);
            return OS_STS_BADARGUMENT;
        }
    }
    // The loop below stores one field for each dot and one at the end, so this limit keeps iField
    // within the four outputs.
    if (iDots > 3)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "More than 4 version fields...<%s>", a_szText);
        return OS_STS_BADARGUMENT;
    }
    int iField = 0;
    int64_t i64Value = 0;
    for (const char* sz = a_szText;; ++sz)
    {
        // A field without digits counts as 0: "1..3" gives 1, 0, 3, 0, and an empty text gives
        // four zeros.
        if (*sz == '.' || !*sz)
        {
            *api32Out[iField++] = static_cast<int32_t>(i64Value);
            i64Value = 0;
            if (!*sz)
            {
                break;
            }
            continue;
        }
        i64Value = i64Value * 10 + (*sz - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the field is.
        if (i64Value > INT32_MAX)
        {
            // A number that does not fit a field is as unusable as a letter.
            OS_LOG_DBG(OS_LOG_DEBUG, "Version field too large...<%s>", a_szText);
            // Earlier fields may be stored by now: in "1.2.9999999999" major and minor already
            // hold 1 and 2.
            for (int32_t* pi32 : api32Out)
            {
                *pi32 = 0;
            }
            return OS_STS_BADARGUMENT;
        }
    }
    return OS_STS_SUCCESS;
}

void SStrVersionFormat(char* a_szDst, size_t a_sizetDst, bool a_blDotted, int32_t a_i32Major, int32_t a_i32Minor,
                       int32_t a_i32Patch, int32_t a_i32Build)
{
    // The compact form has eight characters only while each field is within 0 to 99; 1, 2, 3, 4
    // give "01020304".
    if (!a_blDotted)
    {
        SStrPrintf(a_szDst, a_sizetDst, "%02d%02d%02d%02d", a_i32Major, a_i32Minor, a_i32Patch, a_i32Build);
    }
    else if (a_i32Build)
    {
        SStrPrintf(a_szDst, a_sizetDst, "%d.%d.%d.%d", a_i32Major, a_i32Minor, a_i32Patch, a_i32Build);
    }
    else if (a_i32Patch)
    {
        SStrPrintf(a_szDst, a_sizetDst, "%d.%d.%d", a_i32Major, a_i32Minor, a_i32Patch);
    }
    else
    {
        SStrPrintf(a_szDst, a_sizetDst, "%d.%d", a_i32Major, a_i32Minor);
    }
}

void SStrVersionNormalize(char* a_szDst, size_t a_sizetDst, bool a_blDotted, const char* a_szVersion)
{
    int32_t ai32[4];
    if (SStrVersionParse(a_szVersion, &ai32[0], &ai32[1], &ai32[2], &ai32[3]) != OS_STS_SUCCESS)
    {
        // For the dotted form, a version that cannot be parsed is passed on as it stands. The
        // compact form has no way to show such a text, so it falls back to "00000000".
        if (a_blDotted)
        {
            SStrCpy(a_szDst, a_sizetDst, a_szVersion);
            return;
        }
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_ERROR, "version not supported, use v0...<%s>",
                       a_szVersion ? a_szVersion : "(null)");
        ai32[0] = ai32[1] = ai32[2] = ai32[3] = 0;
    }
    SStrVersionFormat(a_szDst, a_sizetDst, a_blDotted, ai32[0], ai32[1], ai32[2], ai32[3]);
}
