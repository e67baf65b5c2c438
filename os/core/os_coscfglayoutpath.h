// Small path steps shared by the layout units.
#pragma once

#include "os_cosfile.h"
#include "os_cosstring.h"

// a_szDst := a_szBase + "/" + a_szComponent, bounded to a path (a_szDst may be a_szBase).
inline void OsCfgLayoutJoin(char* a_szDst, const char* a_szBase, const char* a_szComponent)
{
    if (a_szDst != a_szBase)
    {
        SStrCpy(a_szDst, OS_PATH_SIZE, a_szBase);
    }
    OsFilePathAppend(a_szDst, OS_PATH_SIZE, a_szComponent);
}
