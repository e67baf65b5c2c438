#include "os_platsymbol.h"

#include <cctype>
#include <cstring>
#include <string>

namespace
{
// A C++ identifier: a letter or "_" first, then letters, digits and "_".
bool IsIdentifier(const char* a_sz, size_t a_sizet)
{
    if (!a_sizet || std::isdigit(static_cast<unsigned char>(a_sz[0])))
    {
        return false;
    }
    for (size_t sizet = 0; sizet < a_sizet; ++sizet)
    {
        unsigned char uch = static_cast<unsigned char>(a_sz[sizet]);
        if (!std::isalnum(uch) && uch != '_')
        {
            return false;
        }
    }
    return true;
}

// Appends <length><identifier>, the source-name form of the mangling.
bool AppendSourceName(std::string* a_pstr, const char* a_sz, size_t a_sizet)
{
    if (!IsIdentifier(a_sz, a_sizet))
    {
        return false;
    }
    *a_pstr += std::to_string(a_sizet);
    a_pstr->append(a_sz, a_sizet);
    return true;
}

// Appends each "::"-separated component of a namespace path.
bool AppendNamespace(std::string* a_pstr, const char* a_szNamespace)
{
    const char* szPart = a_szNamespace;
    for (;;)
    {
        const char* szEnd = std::strstr(szPart, "::");
        size_t sizetPart = szEnd ? static_cast<size_t>(szEnd - szPart) : std::strlen(szPart);
        if (!AppendSourceName(a_pstr, szPart, sizetPart))
        {
            return false;
        }
        if (!szEnd)
        {
            return true;
        }
        szPart = szEnd + 2;
    }
}
} // namespace

bool OsPlatSymbolName(char* a_szOut, size_t a_sizetOut, const char* a_szNamespace, const char* a_szClass,
                      const char* a_szFunction, const char* a_szParamType)
{
    if (a_szOut && a_sizetOut)
    {
        a_szOut[0] = 0;
    }
    if (!a_szOut || !a_sizetOut || !a_szFunction || !a_szParamType)
    {
        return false;
    }
    bool blNamespace = a_szNamespace && a_szNamespace[0];
    bool blClass = a_szClass && a_szClass[0];
    std::string strName = "_Z";
    bool blNested = blNamespace || blClass;
    if (blNested)
    {
        strName += "N";
        if (blNamespace && !AppendNamespace(&strName, a_szNamespace))
        {
            return false;
        }
        if (blClass && !AppendSourceName(&strName, a_szClass, std::strlen(a_szClass)))
        {
            return false;
        }
    }
    if (!AppendSourceName(&strName, a_szFunction, std::strlen(a_szFunction)))
    {
        return false;
    }
    if (blNested)
    {
        strName += "E";
    }
    // One parameter: a pointer to a structure of the global namespace. The
    // only earlier name it can repeat is the outermost component (a global
    // name too), which the compiler then writes as the first substitution.
    strName += "P";
    const char* szOuter = blNamespace ? a_szNamespace : (blClass ? a_szClass : nullptr);
    size_t sizetOuter = 0;
    if (szOuter)
    {
        const char* szEnd = blNamespace ? std::strstr(szOuter, "::") : nullptr;
        sizetOuter = szEnd ? static_cast<size_t>(szEnd - szOuter) : std::strlen(szOuter);
    }
    if (szOuter && std::strlen(a_szParamType) == sizetOuter && std::strncmp(szOuter, a_szParamType, sizetOuter) == 0)
    {
        strName += "S_";
    }
    else if (!AppendSourceName(&strName, a_szParamType, std::strlen(a_szParamType)))
    {
        return false;
    }
    if (strName.size() + 1 > a_sizetOut)
    {
        return false;
    }
    std::memcpy(a_szOut, strName.c_str(), strName.size() + 1);
    return true;
}
