/*
 * Passes a block of memory between two processes through a named file that both map shared. The
 * creating side makes, sizes and maps the file writable; the opening side checks what it found and
 * maps it read-only. Each closes its descriptor once mmap has run, because a mapping outlives it,
 * so the view and size in the struct are all that remains to release. Closing uses that size to
 * unmap and can remove the name as well.
 */
#include "os_platsharedfile.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool OsPlatSharedFileCreate(OsPlatSharedFile* a_posplatsharedfile, int a_iFolder, const char* a_szName,
                            size_t a_sizetSize, uint32_t a_u32Mode)
{
    *a_posplatsharedfile = OsPlatSharedFile{};
    if (!a_szName || a_sizetSize == 0)
    {
        OsPlatSetLastErrorFromErrno(EINVAL);
        return false;
    }
    // A file of an earlier hand-over (or one planted there) is replaced, not
    // reused: the new one is created exclusively and never through a link.
    unlinkat(a_iFolder, a_szName, 0);
    // If the name reappears after the unlink, O_EXCL makes this fail with EEXIST instead of
    // opening that file.
    int iFd = openat(a_iFolder, a_szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(a_u32Mode));
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    // The umask may have taken group bits away; the mode is what was asked.
    if (fchmod(iFd, static_cast<mode_t>(a_u32Mode)) != 0 || ftruncate(iFd, static_cast<off_t>(a_sizetSize)) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        close(iFd);
        unlinkat(a_iFolder, a_szName, 0);
        return false;
    }
    void* pvView = mmap(nullptr, a_sizetSize, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
    // Saved first because close may overwrite errno, and with it the reason mmap failed.
    int iErrno = errno;
    close(iFd);
    if (pvView == MAP_FAILED)
    {
        OsPlatSetLastErrorFromErrno(iErrno);
        unlinkat(a_iFolder, a_szName, 0);
        return false;
    }
    a_posplatsharedfile->pvView = pvView;
    a_posplatsharedfile->sizetSize = a_sizetSize;
    return true;
}

bool OsPlatSharedFileOpen(OsPlatSharedFile* a_posplatsharedfile, int a_iFolder, const char* a_szName)
{
    *a_posplatsharedfile = OsPlatSharedFile{};
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the
    // regular-file test then refuses.
    int iFd = a_szName ? openat(a_iFolder, a_szName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno(a_szName ? errno : EINVAL);
        return false;
    }
    struct stat statFile = {};
    // The checks use the open descriptor, not the name, so they apply to the very file mapped
    // below.
    if (fstat(iFd, &statFile) != 0 || !S_ISREG(statFile.st_mode) ||
        (statFile.st_uid != geteuid() && statFile.st_uid != 0) || (statFile.st_mode & S_IWOTH) != 0 ||
        statFile.st_size <= 0)
    {
        close(iFd);
        OsPlatSetLastErrorFromErrno(EACCES);
        return false;
    }
    size_t sizetSize = static_cast<size_t>(statFile.st_size);
    void* pvView = mmap(nullptr, sizetSize, PROT_READ, MAP_SHARED, iFd, 0);
    int iErrno = errno;
    close(iFd);
    if (pvView == MAP_FAILED)
    {
        OsPlatSetLastErrorFromErrno(iErrno);
        return false;
    }
    a_posplatsharedfile->pvView = pvView;
    a_posplatsharedfile->sizetSize = sizetSize;
    return true;
}

void OsPlatSharedFileClose(OsPlatSharedFile* a_posplatsharedfile, int a_iFolder, const char* a_szRemoveName)
{
    // The reset below clears the view, so a second close unmaps nothing.
    if (a_posplatsharedfile->pvView)
    {
        munmap(a_posplatsharedfile->pvView, a_posplatsharedfile->sizetSize);
    }
    *a_posplatsharedfile = OsPlatSharedFile{};
    if (a_szRemoveName)
    {
        unlinkat(a_iFolder, a_szRemoveName, 0);
    }
}
