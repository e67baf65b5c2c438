// Path helpers: joining, splitting and normalising separators, extensions and
// absolute forms. Input may use "/" or "\"; output uses the one native separator.
#include "os_cosfile.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
bool IsSeparator(char a_ch)
{
    return a_ch == '/' || a_ch == '\\';
}

// Appends the extension unless the path already ends in it (any case).
void AddExtension(char* a_szPath, size_t a_sizetPath, const char* a_szExtension)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_WARNING, "a_szPath is null...");
        return;
    }
    // An empty path (often one that did not fit) stays empty: the extension
    // alone would name a file of the current folder.
    if (!a_szPath[0])
    {
        return;
    }
    size_t sizetPath = std::strlen(a_szPath);
    size_t sizetExtension = std::strlen(a_szExtension);
    if (sizetPath <= sizetExtension || strcasecmp(a_szPath + sizetPath - sizetExtension, a_szExtension) != 0)
    {
        SStrCat(a_szPath, a_sizetPath, a_szExtension);
    }
    OsFileNormalizeSlashes(a_szPath, OS_FILE_SEPARATOR);
}
} // namespace

size_t OsFileNormalizeSlashes(char* a_szPath, char a_chSeparator)
{
    if (!a_szPath)
    {
        return 0;
    }
    // Most paths are normal already: two quick scans tell, and leave them.
    if (a_chSeparator == '/' && !std::strchr(a_szPath, '\\') && !std::strstr(a_szPath, "//"))
    {
        return std::strlen(a_szPath);
    }
    size_t sizetInput = std::strlen(a_szPath);
    size_t sizetOut = 0;
    size_t ii = 0;
    // Two leading backslashes (a host name follows) stay two separators.
    if (sizetInput >= 2 && a_szPath[0] == '\\' && a_szPath[1] == '\\')
    {
        a_szPath[sizetOut++] = a_chSeparator;
        a_szPath[sizetOut++] = a_chSeparator;
        ii = 2;
        while (ii < sizetInput && IsSeparator(a_szPath[ii]))
        {
            ++ii;
        }
    }
    bool blPreviousSeparator = false;
    for (; ii < sizetInput; ++ii)
    {
        char ch = a_szPath[ii];
        bool blSeparator = IsSeparator(ch);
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

bool OsFileCopyPath(char* a_szDestination, size_t a_sizetDestination, const char* a_szPath)
{
    if (!a_szDestination || !a_szPath || !a_sizetDestination)
    {
        OS_LOG(OS_LOG_WARNING, "null argument...%p %d", static_cast<const void*>(a_szPath),
               static_cast<int>(a_sizetDestination));
        return false;
    }
    if (std::strlen(a_szPath) >= a_sizetDestination)
    {
        OS_LOG(OS_LOG_WARNING, "buffer overflow...%u <%s>", static_cast<unsigned>(a_sizetDestination), a_szPath);
        a_szDestination[0] = 0;
        return false;
    }
    std::memmove(a_szDestination, a_szPath, std::strlen(a_szPath) + 1);
    OsFileNormalizeSlashes(a_szDestination, OS_FILE_SEPARATOR);
    return true;
}

bool OsFilePathAppend(char* a_szPath, size_t a_sizetPath, const char* a_szComponent)
{
    if (!a_szPath || !a_szComponent || !a_sizetPath)
    {
        OS_LOG(OS_LOG_WARNING, "null argument...%p %d", static_cast<void*>(a_szPath), static_cast<int>(a_sizetPath));
        return false;
    }
    // Drive letters do not exist here: an "X:" prefix is dropped.
    if (a_szComponent[0] && a_szComponent[1] == ':')
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "PathAppend stripping drive letter...<%s>", a_szComponent);
        a_szComponent += 2;
    }
    // The whole result is measured before anything is written: appending the
    // separator and the component one after the other would, when only the
    // separator fits, empty the path and then leave the component alone, a
    // relative path. An empty path stays relative: the component alone.
    size_t sizetPath = strnlen(a_szPath, a_sizetPath);
    size_t sizetSeparator = sizetPath ? 1 : 0;
    size_t sizetComponent = std::strlen(a_szComponent);
    if (sizetPath >= a_sizetPath || sizetPath + sizetSeparator + sizetComponent >= a_sizetPath)
    {
        OS_LOG(OS_LOG_WARNING, "buffer overflow...%u <%.*s> <%s>", static_cast<unsigned>(a_sizetPath),
               static_cast<int>(sizetPath), a_szPath, a_szComponent);
        a_szPath[0] = 0;
        return false;
    }
    if (sizetSeparator)
    {
        a_szPath[sizetPath++] = OS_FILE_SEPARATOR;
    }
    std::memmove(a_szPath + sizetPath, a_szComponent, sizetComponent + 1);
    OsFileNormalizeSlashes(a_szPath, OS_FILE_SEPARATOR);
    return true;
}

bool OsFilePathJoin(char* a_szPath, size_t a_sizetPath, const char* a_szFolder,
                    std::initializer_list<const char*> a_ilComponents)
{
    if (!a_szFolder || !a_szFolder[0])
    {
        OS_LOG(OS_LOG_WARNING, "empty folder...");
        if (a_szPath && a_sizetPath)
        {
            a_szPath[0] = 0;
        }
        return false;
    }
    if (!OsFileCopyPath(a_szPath, a_sizetPath, a_szFolder))
    {
        return false;
    }
    for (const char* szComponent : a_ilComponents)
    {
        if (!OsFilePathAppend(a_szPath, a_sizetPath, szComponent))
        {
            a_szPath[0] = 0;
            return false;
        }
    }
    return true;
}

void OsFilePathSplit(char* a_szPath, size_t* a_psizetDirectory, char** a_pszName)
{
    if (!a_szPath)
    {
        return;
    }
    OsFileNormalizeSlashes(a_szPath, OS_FILE_SEPARATOR);
    char* szSlash = std::strrchr(a_szPath, OS_FILE_SEPARATOR);
    if (a_psizetDirectory)
    {
        *a_psizetDirectory = szSlash ? static_cast<size_t>(szSlash - a_szPath) : 0;
    }
    if (a_pszName)
    {
        *a_pszName = szSlash ? szSlash + 1 : a_szPath;
    }
}

size_t OsFileRemoveTrailingSlash(char* a_szPath)
{
    if (!a_szPath)
    {
        return 0;
    }
    OsFileNormalizeSlashes(a_szPath, OS_FILE_SEPARATOR);
    size_t sizetPath = std::strlen(a_szPath);
    // The root "/" keeps its only separator.
    if (sizetPath > 1 && a_szPath[sizetPath - 1] == OS_FILE_SEPARATOR)
    {
        a_szPath[--sizetPath] = 0;
    }
    return sizetPath;
}

void OsFileAddDllExtension(char* a_szPath, size_t a_sizetPath)
{
    AddExtension(a_szPath, a_sizetPath, ".so");
}

void OsFileAddExeExtension(char* a_szPath, size_t a_sizetPath)
{
    AddExtension(a_szPath, a_sizetPath, "");
}

EOSSTS OsFileGetFullPathName(char* a_szAbsolute, size_t a_sizetAbsolute, const char* a_szName)
{
    if (!a_szAbsolute)
    {
        OS_LOG(OS_LOG_WARNING, "a_szAbsolute is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    // Lexical, like the platform it stands in for: the path need not exist
    // and links are not resolved.
    std::string strInput;
    if (!IsSeparator(a_szName[0]))
    {
        char szCurrent[OS_PATH_SIZE];
        if (!getcwd(szCurrent, sizeof(szCurrent)))
        {
            OS_LOG(OS_LOG_WARNING, "LockGetFullPathName failed...<%s>", a_szName);
            return OS_STS_FAILURE;
        }
        strInput = szCurrent;
        strInput += '/';
    }
    strInput += a_szName;
    std::vector<std::string> vstrParts;
    size_t sizetStart = 0;
    while (sizetStart <= strInput.size())
    {
        size_t sizetEnd = strInput.find_first_of("/\\", sizetStart);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = strInput.size();
        }
        std::string strPart = strInput.substr(sizetStart, sizetEnd - sizetStart);
        if (strPart == "..")
        {
            if (!vstrParts.empty())
            {
                vstrParts.pop_back();
            }
        }
        else if (!strPart.empty() && strPart != ".")
        {
            vstrParts.push_back(strPart);
        }
        sizetStart = sizetEnd + 1;
    }
    std::string strOut;
    for (const std::string& strPart : vstrParts)
    {
        strOut += '/';
        strOut += strPart;
    }
    if (strOut.empty())
    {
        strOut.push_back(OS_FILE_SEPARATOR);
    }
    if (strOut.size() >= a_sizetAbsolute)
    {
        OS_LOG(OS_LOG_WARNING, "LockGetFullPathName failed...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    std::memcpy(a_szAbsolute, strOut.c_str(), strOut.size() + 1);
    return OS_STS_SUCCESS;
}

bool OsFileSharedLibraryExists(const char* a_szFilename)
{
    if (!a_szFilename)
    {
        OS_LOG(OS_LOG_WARNING, "a_szFilename is null...");
        return false;
    }
    if (!a_szFilename[0])
    {
        OS_LOG(OS_LOG_WARNING, "a_szFilename is empty...");
        return false;
    }
    if (StrIstr(a_szFilename, ".so"))
    {
        OS_LOG(OS_LOG_WARNING, "badly formed name (don't include the extension!)...");
    }
    // A name that does not fit is not there: copied as an empty text, it
    // would leave ".so" of the current folder.
    char szPath[OS_PATH_SIZE];
    return SStrPrintf(szPath, sizeof(szPath), "%s.so", a_szFilename) > 0 && OsFileExists(szPath);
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
