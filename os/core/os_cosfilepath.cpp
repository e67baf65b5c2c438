// Path helpers: joining, splitting and normalising separators.
#include "os_cosfile.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstring>

size_t OsFileNormalizeSlashes(char* a_szPath, char a_chSeparator)
{
    if (!a_szPath)
    {
        return 0;
    }
    size_t sizetInput = std::strlen(a_szPath);
    size_t sizetOut = 0;
    bool blPreviousSeparator = false;
    for (size_t ii = 0; ii < sizetInput; ++ii)
    {
        char ch = a_szPath[ii];
        bool blSeparator = ch == '/' || ch == '\\';
        if (blSeparator && blPreviousSeparator)
        {
            continue;
        }
        a_szPath[sizetOut++] = blSeparator ? a_chSeparator : ch;
        blPreviousSeparator = blSeparator;
    }
    a_szPath[sizetOut] = 0;
    return sizetInput;
}

void OsFilePathAppend(char* a_szPath, size_t a_sizetPath, const char* a_szComponent)
{
    if (!a_szPath || !a_szComponent)
    {
        OS_LOG(OS_LOG_WARNING, "null argument...%p %d", static_cast<void*>(a_szPath), static_cast<int>(a_sizetPath));
        return;
    }
    // Drive letters do not exist here: an "X:" prefix is dropped.
    if (a_szComponent[0] && a_szComponent[1] == ':')
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "PathAppend stripping drive letter...<%s>", a_szComponent);
        a_szComponent += 2;
    }
    SStrCat(a_szPath, a_sizetPath, "/");
    SStrCat(a_szPath, a_sizetPath, a_szComponent);
    OsFileNormalizeSlashes(a_szPath, '/');
}

void OsFilePathSplit(char* a_szPath, size_t* a_psizetDirectory, char** a_pszName)
{
    if (!a_szPath)
    {
        return;
    }
    OsFileNormalizeSlashes(a_szPath, '/');
    char* szSlash = std::strrchr(a_szPath, '/');
    if (a_psizetDirectory)
    {
        *a_psizetDirectory = szSlash ? static_cast<size_t>(szSlash - a_szPath) : 0;
    }
    if (a_pszName)
    {
        *a_pszName = szSlash ? szSlash + 1 : a_szPath;
    }
}

bool OsFileIsPlainComponent(const char* a_szName)
{
    if (!a_szName || !a_szName[0] || a_szName[0] == '-')
    {
        return false;
    }
    size_t sizetName = strnlen(a_szName, 128);
    if (sizetName > 127 || std::strcmp(a_szName, ".") == 0 || std::strcmp(a_szName, "..") == 0)
    {
        return false;
    }
    for (const unsigned char* sz = reinterpret_cast<const unsigned char*>(a_szName); *sz; ++sz)
    {
        if (*sz == '/' || *sz == '\\' || *sz < 0x20 || *sz == 0x7f)
        {
            return false;
        }
    }
    return true;
}
