// A reader of single registry values, served by the registry stand-in of the
// platform layer.
#include "os_coscfg.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platregistry.h"

#include <cstring>
#include <vector>

EOSSTS OsCfgRegistryGetString(eoscfgregistry a_eoscfgregistry, const char* a_szKey, char* a_szBuffer,
                              size_t a_sizetBuffer, bool a_blKeepSlashes)
{
    if (!a_szKey)
    {
        OS_LOG(OS_LOG_ERROR, "bad a_szKey...");
        return OS_STS_BADARGUMENT;
    }
    if (!a_szBuffer || a_sizetBuffer == 0)
    {
        OS_LOG(OS_LOG_ERROR, "bad a_szBuffer...");
        return OS_STS_BADARGUMENT;
    }
    a_szBuffer[0] = 0;
    if (a_eoscfgregistry != OS_CFGREGISTRY_LOCALMACHINE && a_eoscfgregistry != OS_CFGREGISTRY_CURRENTUSER)
    {
        OS_LOG(OS_LOG_ERROR, "bad a_eoscfgregistry...%d", static_cast<int>(a_eoscfgregistry));
        return OS_STS_BADARGUMENT;
    }
    char szKey[256];
    SStrCpy(szKey, sizeof(szKey), a_szKey);
    if (!a_blKeepSlashes)
    {
        for (char* sz = szKey; *sz; ++sz)
        {
            if (*sz == '/')
            {
                *sz = '\\';
            }
        }
    }
    // The part after the last backslash names the value, the part before it the key.
    char* szValueName = std::strrchr(szKey, '\\');
    const char* szKeyPath = "";
    if (szValueName)
    {
        *szValueName++ = 0;
        szKeyPath = szKey;
    }
    else
    {
        szValueName = szKey;
    }

    COsPlatRegKey osplatregkey;
    uint32_t u32Error = osplatregkey.Open(static_cast<eosplatreghive>(a_eoscfgregistry), szKeyPath);
    if (u32Error != 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegOpenKeyEx failed...%d <%s>", static_cast<int>(u32Error), szKeyPath);
        return OS_STS_BADARGUMENT;
    }
    eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
    std::vector<uint8_t> vu8Data;
    u32Error = osplatregkey.QueryValue(szValueName, &eType, &vu8Data);
    if (u32Error != 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "RegQueryValueEx failed...%d <%s> <%s>", static_cast<int>(u32Error), szKeyPath,
                   szValueName);
        return OS_STS_BADARGUMENT;
    }
    // The data as stored, always terminated in the caller's buffer: a value
    // that leaves no room for the terminator does not fit.
    size_t sizetData = vu8Data.size();
    while (sizetData > 0 && vu8Data[sizetData - 1] == 0 &&
           (eType == OS_PLAT_REGTYPE_SZ || eType == OS_PLAT_REGTYPE_EXPAND_SZ))
    {
        --sizetData;
    }
    if (sizetData >= a_sizetBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "RegQueryValueEx failed...%d <%s> <%s>", static_cast<int>(OS_PLAT_ERROR_MORE_DATA),
               szKeyPath, szValueName);
        return OS_STS_BUFFERTOOSMALL;
    }
    if (sizetData)
    {
        std::memcpy(a_szBuffer, vu8Data.data(), sizetData);
    }
    a_szBuffer[sizetData] = 0;
    return OS_STS_SUCCESS;
}
