// The descriptor walk for units outside the file layer that open, list or
// remove entries of the folders open to every user themselves (group blocks,
// ring files, hand-over files, reports): they get the folder as the walk
// reached it and work relative to it, never by the folder's path.
#include "os_cosfileimpl.h"

#include "os_platfilereplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace
{
void CloseKeepingErrno(int a_iFd)
{
    int iErrno = errno;
    close(a_iFd);
    errno = iErrno;
}
} // namespace

int OsFileOpenParentFolder(const char* a_szPath, char* a_szName, size_t a_sizetName)
{
    char szAbsolute[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szAbsolute) != OS_STS_SUCCESS)
    {
        errno = EINVAL;
        return -1;
    }
    return OsFileWalkParent(szAbsolute, a_szName, a_sizetName);
}

int OsFileOpenFolder(const char* a_szPath)
{
    char szAbsolute[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szAbsolute) != OS_STS_SUCCESS)
    {
        errno = EINVAL;
        return -1;
    }
    int iPath = OsFileWalkDirectory(szAbsolute, false, nullptr, nullptr);
    if (iPath < 0)
    {
        return -1;
    }
    // The walk's O_PATH descriptor cannot be listed: the folder it holds is
    // opened again through it, never by its name.
    int iFd = openat(iPath, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    CloseKeepingErrno(iPath);
    return iFd;
}

bool OsFileReplaceBegin(COsPlatFileReplace* a_posplatfilereplace, const char* a_szPath, uint32_t a_u32Mode)
{
    char szName[OS_PATH_SIZE];
    int iFolder = OsFileOpenParentFolder(a_szPath, szName, sizeof(szName));
    if (iFolder < 0)
    {
        return false;
    }
    // The replacement keeps a descriptor of its own, taken through this one.
    bool blBegun = a_posplatfilereplace->BeginAt(iFolder, szName, static_cast<mode_t>(a_u32Mode));
    CloseKeepingErrno(iFolder);
    return blBegun;
}
