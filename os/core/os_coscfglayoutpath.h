// Small path steps shared by the configuration units. A path that does not
// fit is an error here, never a cut or empty path: an empty path would be
// taken as the current folder by whatever creates or deletes it next.
#pragma once

#include "os_cosfile.h"
#include "os_coslog.h"

#include <cstring>

// a_szDst := a_szBase + "/" + a_szComponent, separators normalised (a_szDst
// may be a_szBase). False, with a log line and the destination empty, when
// the base is empty or the result does not fit. The component is taken as it
// is: unlike OsFilePathAppend this never drops an "X:" prefix, so a name from
// outside reaches the path unchanged or not at all.
[[nodiscard]] inline bool OsCfgPathJoin(char* a_szDst, size_t a_sizetDst, const char* a_szBase,
                                        const char* a_szComponent)
{
    if (!a_szDst || !a_sizetDst || !a_szBase || !a_szComponent || !a_szBase[0])
    {
        if (a_szDst && a_sizetDst)
        {
            a_szDst[0] = 0;
        }
        OS_LOG(OS_LOG_ERROR, "path without a base...<%s>", a_szComponent ? a_szComponent : "(null)");
        return false;
    }
    // Joined by hand: the layout joins some thirty paths at every start, and
    // a formatted print costs several times two copies.
    char szJoined[OS_PATH_SIZE * 2];
    size_t sizetBase = std::strlen(a_szBase);
    size_t sizetComponent = std::strlen(a_szComponent);
    if (sizetBase + 1 + sizetComponent >= sizeof(szJoined))
    {
        a_szDst[0] = 0;
        OS_LOG(OS_LOG_ERROR, "path too long...<%s> <%s>", a_szBase, a_szComponent);
        return false;
    }
    std::memcpy(szJoined, a_szBase, sizetBase);
    szJoined[sizetBase] = '/';
    std::memcpy(szJoined + sizetBase + 1, a_szComponent, sizetComponent + 1);
    // Normalising only shortens the text, so the check after it is the real one.
    OsFileNormalizeSlashes(szJoined, OS_FILE_SEPARATOR);
    size_t sizetJoined = std::strlen(szJoined);
    if (sizetJoined >= a_sizetDst)
    {
        a_szDst[0] = 0;
        OS_LOG(OS_LOG_ERROR, "path too long...<%s> <%s>", a_szBase, a_szComponent);
        return false;
    }
    std::memcpy(a_szDst, szJoined, sizetJoined + 1);
    return true;
}

// The same bounded to a path member of the configuration.
[[nodiscard]] inline bool OsCfgLayoutJoin(char* a_szDst, const char* a_szBase, const char* a_szComponent)
{
    return OsCfgPathJoin(a_szDst, OS_PATH_SIZE, a_szBase, a_szComponent);
}
