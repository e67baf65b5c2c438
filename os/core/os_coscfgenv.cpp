// Environment values: every read and write goes through the platform layer's
// locked environment wrapper.
#include "os_coscfg.h"

#include "os_coscfgimpl.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_platenv.h"
#include "os_platerror.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Reads and writes environment variables and builds a name/value list of the whole environment.
// GetEnvLong and GetEnvBool hand their default to GetEnv as text and parse whatever text comes
// back, so an unset variable and a set one take the same path. SetEnvUnicode checks lengths and
// encoding, then stores through SetEnv. GetEnvList keeps its list in the configuration's
// implementation object and replaces it on each call, which ends the life of the pointers returned
// before.
EOSSTS GetEnv(const char* a_szEnvName, const char* a_szDefault, size_t a_sizetBytes, char* a_szValue, bool)
{
    if (!a_szEnvName)
    {
        OS_LOG(OS_LOG_ERROR, "a_szEnvName is null");
        return OS_STS_BADARGUMENT;
    }
    if (!a_szEnvName[0])
    {
        OS_LOG(OS_LOG_ERROR, "a_szEnvName is empty");
        return OS_STS_BADARGUMENT;
    }
    if (!a_szValue)
    {
        OS_LOG(OS_LOG_ERROR, "a_szValue is null...<%s>", a_szEnvName);
        return OS_STS_BADARGUMENT;
    }
    // Every failure from here on leaves an empty text: a caller that skips the
    // result then reads "not set", never what the buffer held before.
    if (a_sizetBytes >= 1)
    {
        a_szValue[0] = 0;
    }
    if (a_sizetBytes <= 1)
    {
        OS_LOG(OS_LOG_ERROR, "a_sizetBytes <= 1...<%s> %d", a_szEnvName, static_cast<int>(a_sizetBytes));
        return OS_STS_BADARGUMENT;
    }
    // Linux variables are UTF-8 already, so the UTF-8 flag reads the same bytes.
    std::string strValue;
    bool blFound = OsPlatEnvGet(a_szEnvName, &strValue);
    // Whatever the lookup left as last error is cleared, so an unset variable is not seen as an
    // error here; GetEnvIsUnset is the call that reports one.
    OsPlatSetLastError(0);
    // size() leaves out the terminator: a 16-byte buffer takes 15 characters, and 16 are refused
    // rather than cut.
    if (blFound && strValue.size() >= a_sizetBytes)
    {
        OS_LOG(OS_LOG_ERROR, "GetEnv error, buffer too small...<%s> (%d > %d)", a_szEnvName,
               static_cast<int>(strValue.size()), static_cast<int>(a_sizetBytes));
        return OS_STS_BUFFERTOOSMALL;
    }
    // A variable that is set but empty falls through to the default, just like an unset one.
    if (blFound && !strValue.empty())
    {
        std::memcpy(a_szValue, strValue.c_str(), strValue.size() + 1);
        return OS_STS_SUCCESS;
    }
    // Without a default the result is success with the empty text stored above.
    if (!a_szDefault)
    {
        return OS_STS_SUCCESS;
    }
    // A default of exactly the buffer's size does not fit its terminator.
    if (std::strlen(a_szDefault) >= a_sizetBytes)
    {
        OS_LOG(OS_LOG_ERROR, "GetEnv error...<%s> <%s> %d", a_szEnvName, a_szDefault, static_cast<int>(a_sizetBytes));
        return OS_STS_BUFFERTOOSMALL;
    }
    SStrCpy(a_szValue, a_sizetBytes, a_szDefault);
    return OS_STS_SUCCESS;
}

// A null name gives 0, not the default; the default covers failed reads and numbers out of range.
int32_t GetEnvLong(const char* a_szEnvName, int32_t a_i32Default)
{
    if (!a_szEnvName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szEnvName is null...");
        return 0;
    }
    char szDefault[32];
    char szValue[32];
    // 32 bytes hold the longest default, "-2147483648", with its terminator.
    SStrPrintf(szDefault, sizeof(szDefault), "%d", a_i32Default);
    if (GetEnv(a_szEnvName, szDefault, sizeof(szValue), szValue, false) != OS_STS_SUCCESS)
    {
        return a_i32Default;
    }
    // Read as atol reads (blanks, a sign, digits up to the first other
    // character), but a value past 32 bits is refused for the default rather
    // than cut to its low bits.
    const long lValue = std::strtol(szValue, nullptr, 10);
    // The test needs a long wider than 32 bits, as on 64-bit Linux: "2147483648" arrives whole and
    // gives the default. Text without leading digits parses as 0 and passes, so "abc" yields 0,
    // not the default.
    if (lValue < INT32_MIN || lValue > INT32_MAX)
    {
        OS_LOG(OS_LOG_ERROR, "number refused...<%s> <%.32s> out of range", a_szEnvName, szValue);
        return a_i32Default;
    }
    return static_cast<int32_t>(lValue);
}

bool GetEnvBool(const char* a_szEnvName, bool a_blDefault)
{
    if (!a_szEnvName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szEnvName is null...");
        return false;
    }
    char szValue[16];
    // A value of 16 or more characters does not fit and gives the default without reaching the
    // comparisons.
    if (GetEnv(a_szEnvName, a_blDefault ? "true" : "false", sizeof(szValue), szValue, false) != OS_STS_SUCCESS)
    {
        return a_blDefault;
    }
    // The whole text must match, with case ignored for the words: "FALSE" is accepted, while "00"
    // or "no" ends in the warning and the default.
    if (strcasecmp(szValue, "false") == 0 || std::strcmp(szValue, "0") == 0)
    {
        return false;
    }
    if (strcasecmp(szValue, "true") == 0 || std::strcmp(szValue, "1") == 0)
    {
        return true;
    }
    OS_LOG(OS_LOG_WARNING, "unrecognized value...<%s>, returning default...%d", szValue, a_blDefault ? 1 : 0);
    return a_blDefault;
}

bool GetEnvIsUnset(const char* a_szEnvName)
{
    if (!a_szEnvName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szEnvName is null...");
        return true;
    }
    // Only presence counts: a variable set to empty text is reported as set, although GetEnv would
    // replace it with the default.
    if (OsPlatEnvGet(a_szEnvName, nullptr))
    {
        return false;
    }
    OsPlatSetLastError(OS_PLAT_ERROR_ENVVAR_NOT_FOUND);
    return true;
}

EOSSTS SetEnv(const char* a_szEnvName, const char* a_szValue)
{
    if (!a_szEnvName)
    {
        OS_LOG(OS_LOG_ERROR, "SetEnv bad arg...");
        return OS_STS_BADARGUMENT;
    }
    // With a null value the platform result is ignored and success is returned, so the log line
    // never formats a null text.
    if (!OsPlatEnvSet(a_szEnvName, a_szValue) && a_szValue)
    {
        OS_LOG(OS_LOG_ERROR, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue);
        return OS_STS_BUFFERTOOSMALL;
    }
    return OS_STS_SUCCESS;
}

EOSSTS SetEnvUnicode(const char* a_szEnvName, const char* a_szValue)
{
    if (!a_szEnvName)
    {
        OS_LOG(OS_LOG_ERROR, "SetEnv bad arg...");
        return OS_STS_BADARGUMENT;
    }
    // Linux variables carry UTF-8 as it is; what the wide form refuses (text
    // that is not UTF-8, a name beyond 64 characters, a value beyond 65,536)
    // is refused here the same way.
    constexpr size_t NAME_UNITS = 64;
    constexpr size_t VALUE_UNITS = 65536;
    int64_t i64Name = OsUtf8ToUtf16(a_szEnvName, std::strlen(a_szEnvName), nullptr, 0);
    int64_t i64Value = a_szValue ? OsUtf8ToUtf16(a_szValue, std::strlen(a_szValue), nullptr, 0) : 0;
    // The limits are exclusive: a name of 63 UTF-16 units passes and one of 64 is refused. A null
    // value counts as 0 units and goes on to SetEnv as null.
    if (i64Name < 0 || i64Name >= static_cast<int64_t>(NAME_UNITS) || i64Value < 0 ||
        i64Value >= static_cast<int64_t>(VALUE_UNITS))
    {
        OS_LOG(OS_LOG_ERROR, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue ? a_szValue : "(null)");
        return OS_STS_BUFFERTOOSMALL;
    }
    return SetEnv(a_szEnvName, a_szValue);
}

// Copies the strings into one block, splits each in place at its "=", and fills an array of
// pointers into that block. The caller owns both and must keep the block as long as the pairs; on
// failure both outputs stay null.
bool OsCfgEnvListBuild(const std::vector<std::string>& a_vstrBlock, char** a_pszBlock, const char*** a_ppszPairs)
{
    *a_pszBlock = nullptr;
    *a_ppszPairs = nullptr;
    size_t sizetTotal = 0;
    for (const std::string& str : a_vstrBlock)
    {
        sizetTotal += str.size() + 1;
    }
    // Page-granular blocks, so that they can be made read-only once filled.
    char* szBlock =
        static_cast<char*>(OsMemAlloc(sizetTotal + 1, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1, nullptr));
    // Two pointers for each string plus a closing null pair: 2 strings need 6 pointers.
    const char** pszPairs = static_cast<const char**>(OsMemAlloc((a_vstrBlock.size() + 1) * 2 * sizeof(char*),
                                                                 __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1,
                                                                 nullptr));
    if (!szBlock || !pszPairs)
    {
        OS_LOG(OS_LOG_WARNING, "allocation failed...");
        if (szBlock)
        {
            OsMemFree(szBlock, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        }
        if (pszPairs)
        {
            OsMemFree(pszPairs, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        }
        return false;
    }
    char* szAt = szBlock;
    size_t sizetPair = 0;
    for (const std::string& str : a_vstrBlock)
    {
        std::memcpy(szAt, str.c_str(), str.size() + 1);
        // Only the first "=" splits, so "A=b=c" gives name "A" and value "b=c". Without one, the
        // value is the empty literal.
        char* szEq = std::strchr(szAt, '=');
        const char* szValue = "";
        if (szEq)
        {
            *szEq = 0;
            szValue = szEq + 1;
        }
        // A string that begins with "=" has an empty name and gets no entry.
        if (szAt[0])
        {
            pszPairs[sizetPair * 2] = szAt;
            pszPairs[sizetPair * 2 + 1] = szValue;
            ++sizetPair;
        }
        szAt += str.size() + 1;
    }
    // Skipped strings leave no gap, so the end pair goes right after the last stored entry.
    pszPairs[sizetPair * 2] = nullptr;
    pszPairs[sizetPair * 2 + 1] = nullptr;
    if (g_posmem)
    {
        // This must follow the last write, including the terminators put over each "=".
        g_posmem->SetAccess(szBlock, OS_MEMACCESS_READONLY);
        g_posmem->SetAccess(pszPairs, OS_MEMACCESS_READONLY);
    }
    *a_pszBlock = szBlock;
    *a_ppszPairs = pszPairs;
    return true;
}

// Nulling both pointers makes a repeated call harmless.
void OsCfgEnvListFree(char** a_pszBlock, const char*** a_ppszPairs)
{
    if (*a_ppszPairs)
    {
        OsMemFree(*a_ppszPairs, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        *a_ppszPairs = nullptr;
    }
    if (*a_pszBlock)
    {
        OsMemFree(*a_pszBlock, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        *a_pszBlock = nullptr;
    }
}

const char** COsCfg::GetEnvList()
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return nullptr;
    }
    COsCfgImpl* pimpl = m_poscfgimpl;
    // The old list goes first because the build overwrites both members with null, which would
    // lose the allocations. If the build fails, the members are null and no old list remains.
    OsCfgEnvListFree(&pimpl->m_szEnvBlock, &pimpl->m_pszEnvPairs);
    if (!OsCfgEnvListBuild(OsPlatEnvBlock(), &pimpl->m_szEnvBlock, &pimpl->m_pszEnvPairs))
    {
        return nullptr;
    }
    return pimpl->m_pszEnvPairs;
}
