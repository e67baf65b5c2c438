// The file object: open modes, reads and writes, positions, sizes and times.
// Descriptors are close-on-exec and never follow a symbolic link planted in an
// open folder; share modes are emulated with a whole-file share lock taken at
// open, before anything (truncation) changes the file.
#include "os_cosfileimpl.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platfilelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Returns from the calling method when there is no implementation object. It has to come before
// OS_FILE_OPEN_OR, which dereferences that object.
#define OS_FILE_IMPL_OR(failure)                       \
    if (!m_posfileimpl)                                \
    {                                                  \
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null..."); \
        return failure;                                \
    }

// The failure value is a parameter because callers differ: GetFilePointer64 reports OS_STS_FAILURE
// for a closed file, Read and Write report OS_STS_BADARGUMENT.
#define OS_FILE_OPEN_OR(failure)                                   \
    if (m_posfileimpl->m_iFd < 0)                                  \
    {                                                              \
        OS_LOG(OS_LOG_ERROR, "Need to open a file first...");      \
        return failure;                                            \
    }

namespace
{
// Opens the file relative to its folder, which is reached level by level
// without a link planted in an open folder; the last component is never
// followed either. The absolute name goes into a_szAbsolute (OS_PATH_SIZE).
// The descriptor, or -1 with errno.
int OpenBeneath(const char* a_szFilename, int a_iFlags, char* a_szAbsolute)
{
    EOSSTS eossts = OsFilePathAbsolute(a_szFilename, a_szAbsolute);
    if (eossts != OS_STS_SUCCESS)
    {
        // Path errors are turned into errno values, so that a caller handles them the same way as
        // a failed open.
        errno = eossts == OS_STS_BADARGUMENT ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    return OsFileOpenAbsolute(a_szAbsolute, a_iFlags);
}

// Empties the open file: through its own descriptor when writable, else
// through a second one that must reach the same file. False with errno.
bool Truncate(int a_iFd, bool a_blWritable, const char* a_szAbsolute, const struct stat& a_st)
{
    // A file opened for creation with read access has a descriptor that ftruncate refuses, which
    // is why a second, writable one is needed below.
    if (a_blWritable)
    {
        return ftruncate(a_iFd, 0) == 0;
    }
    char szAbsolute[OS_PATH_SIZE];
    int iWriter = OpenBeneath(a_szAbsolute, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, szAbsolute);
    if (iWriter < 0)
    {
        return false;
    }
    struct stat st;
    // Device and inode together identify the file. The tests run left to right, so a different
    // file that has taken the name in the meantime is not emptied.
    bool blDone = fstat(iWriter, &st) == 0 && st.st_dev == a_st.st_dev && st.st_ino == a_st.st_ino &&
                  ftruncate(iWriter, 0) == 0;
    // A mismatch of device or inode sets no errno by itself, so EBUSY stands in when errno is
    // zero. The value is saved because close may overwrite it.
    int iErrno = blDone ? 0 : (errno ? errno : EBUSY);
    close(iWriter);
    errno = iErrno;
    return blDone;
}
} // namespace

// Delete-on-close: removes the name only while it still names the open file
// (after a rename or a replacement, another file carries it and stays).
void OsFileUnlinkIfSame(const char* a_szAbsolute, int a_iFd)
{
    char szName[OS_PATH_SIZE];
    int iParent = OsFileWalkParent(a_szAbsolute, szName, sizeof(szName));
    if (iParent < 0)
    {
        return;
    }
    struct stat stOpen;
    struct stat stNamed;
    // The name is looked at without following a link, so a symbolic link now in its place shows
    // its own inode and does not match.
    if (fstat(a_iFd, &stOpen) == 0 && fstatat(iParent, szName, &stNamed, AT_SYMLINK_NOFOLLOW) == 0 &&
        stOpen.st_dev == stNamed.st_dev && stOpen.st_ino == stNamed.st_ino)
    {
        unlinkat(iParent, szName, 0);
    }
    close(iParent);
}

COsFile::COsFile() : m_posfileimpl(new COsFileImpl)
{
    m_posfileimpl->m_posfile = this;
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posfileimpl),
               static_cast<int>(sizeof(COsFileImpl)), "COsFileImpl");
}

COsFile::~COsFile()
{
    if (!m_posfileimpl)
    {
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posfileimpl));
    // The watch ends before the file is closed and its implementation deleted, because the watch
    // hands a file object to its callback from other threads.
    MonitorStop();
    Close();
    delete m_posfileimpl;
    m_posfileimpl = nullptr;
}

// Arguments are checked first, and a null name or a bad enum value returns with the previous file
// still open. After that the old file is closed, so any later failure, including a name that is
// too long, leaves the object closed. The steps then run in a fixed order: open, check the kind,
// take the share lock, truncate, and store the descriptor last.
EOSSTS COsFile::Open(const char* a_szFilename, eosfileopen a_eosfileopen, eosfileaccess a_eosfileaccess,
                     eosfileshare a_eosfileshare)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    if (!a_szFilename)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is null...");
        return OS_STS_BADARGUMENT;
    }
    // The range tests here and below rely on the order of the enumerators, with the named ones as
    // first and last.
    if (a_eosfileopen < OS_FILEOPEN_CREATE || a_eosfileopen > OS_FILEOPEN_DIRECTORY)
    {
        OS_LOG(OS_LOG_ERROR, "a_eosfileopen is bad...");
        return OS_STS_BADARGUMENT;
    }
    if (a_eosfileaccess < OS_FILEACCESS_READ || a_eosfileaccess > OS_FILEACCESS_NONE)
    {
        OS_LOG(OS_LOG_ERROR, "a_eosfileaccess is bad...");
        return OS_STS_BADARGUMENT;
    }
    if (a_eosfileshare < OS_FILESHARE_NONE || a_eosfileshare > OS_FILESHARE_READWRITE)
    {
        OS_LOG(OS_LOG_ERROR, "a_eosfileshare is bad...");
        return OS_STS_BADARGUMENT;
    }
    // Reopening must not leak the old descriptor nor keep its locks.
    Close();
    // A name that does not fit is refused rather than cut: a cut name would
    // be a different file (and delete-on-close would remove that one).
    if (std::strlen(a_szFilename) >= sizeof(m_posfileimpl->m_szName))
    {
        OS_LOG(OS_LOG_ERROR, "path does not fit...<%s>", a_szFilename);
        return OS_STS_BADARGUMENT;
    }

    // Nothing truncates at open: the share decision comes first (see below).
    int iFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool blWritable = false;
    switch (a_eosfileaccess)
    {
        case OS_FILEACCESS_WRITE: iFlags |= O_WRONLY; blWritable = true; break;
        case OS_FILEACCESS_READWRITE: iFlags |= O_RDWR; blWritable = true; break;
        // Read access and no access both open the file read-only.
        default: iFlags |= O_RDONLY; break;
    }
    // Create and temporary empty an existing file; open-always creates a missing one but keeps
    // existing content.
    bool blTruncate = a_eosfileopen == OS_FILEOPEN_CREATE || a_eosfileopen == OS_FILEOPEN_TEMPORARY;
    switch (a_eosfileopen)
    {
        case OS_FILEOPEN_CREATE:
        case OS_FILEOPEN_TEMPORARY:
        case OS_FILEOPEN_ALWAYS: iFlags |= O_CREAT; break;
        // The flags are replaced rather than extended, which drops any write access asked for: a
        // directory cannot be opened for writing.
        case OS_FILEOPEN_DIRECTORY: iFlags = O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY | O_RDONLY; blWritable = false; break;
        // The remaining kinds add no O_CREAT, so they fail when the file does not exist.
        default: break;
    }
    // The name is kept as given for GetName, while the absolute one filled in below serves
    // truncation and delete-on-close, whatever the working directory is by then.
    SStrCpy(m_posfileimpl->m_szName, sizeof(m_posfileimpl->m_szName), a_szFilename);
    OsPlatSetLastError(0);

    EOSSTS eossts = OS_STS_SUCCESS;
    int iFd = OpenBeneath(a_szFilename, iFlags, m_posfileimpl->m_szAbsolute);
    if (iFd < 0)
    {
        eossts = OsFileStatusFromErrno(errno);
    }
    else
    {
        // Only regular files (and directories for kind 5): a planted FIFO or
        // device in a shared folder must neither block nor be written.
        struct stat st;
        // The check uses the descriptor, not the name, so it judges the very object that was
        // opened even if the name has since moved to another.
        bool blKindOk = fstat(iFd, &st) == 0 &&
                        (a_eosfileopen == OS_FILEOPEN_DIRECTORY ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
        if (!blKindOk)
        {
            eossts = OS_STS_FAILURE;
        }
        else
        {
            // Sharing has two levels here: OS_FILESHARE_NONE asks for an exclusive lock, and the
            // other share modes all ask for the same shared one.
            eosplatlock eosplatlockShare = OsPlatFileShareLock(iFd, a_eosfileshare == OS_FILESHARE_NONE);
            if (eosplatlockShare == OS_PLATLOCK_BUSY)
            {
                eossts = OS_STS_SHARINGVIOLATION;
            }
            else if (eosplatlockShare != OS_PLATLOCK_TAKEN)
            {
                eossts = OS_STS_FAILURE;
            }
            // Only an opener the sharing admits may empty the file.
            else if (blTruncate && !Truncate(iFd, blWritable, m_posfileimpl->m_szAbsolute, st))
            {
                eossts = OsFileStatusFromErrno(errno);
            }
        }
        if (eossts != OS_STS_SUCCESS)
        {
            // Closing also gives up a share lock already taken, so a failed truncation does not
            // keep other openers out.
            close(iFd);
            iFd = -1;
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "CreateFileW failed...%d 0x%x 0x%x 0x%x 0x%x <%s>", static_cast<int>(eossts),
                   static_cast<unsigned>(a_eosfileaccess), static_cast<unsigned>(a_eosfileshare),
                   static_cast<unsigned>(a_eosfileopen), static_cast<unsigned>(iFlags), a_szFilename);
        OsPlatSetLastError(0);
        return eossts;
    }
    // The object changes to open only here, once the kind, the sharing and the truncation have all
    // succeeded.
    m_posfileimpl->m_iFd = iFd;
    m_posfileimpl->m_blWritable = blWritable;
    m_posfileimpl->m_blDeleteOnClose = a_eosfileopen == OS_FILEOPEN_TEMPORARY;
    return OS_STS_SUCCESS;
}

// With nothing open this still succeeds, which Open and the destructor rely on. The printf buffer
// is freed as well, and the next VPrintf allocates it again.
EOSSTS COsFile::Close()
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    if (m_posfileimpl->m_iFd >= 0)
    {
        if (m_posfileimpl->m_blDeleteOnClose)
        {
            // Done while the descriptor is still open: an open file keeps its inode number from
            // being reused, so a match cannot be a newer file.
            OsFileUnlinkIfSame(m_posfileimpl->m_szAbsolute, m_posfileimpl->m_iFd);
        }
        // Closing the only descriptor of the description releases its locks.
        close(m_posfileimpl->m_iFd);
        m_posfileimpl->m_iFd = -1;
    }
    m_posfileimpl->m_blDeleteOnClose = false;
    // The locks went with the descriptor, so their slots are cleared and the next file starts with
    // none recorded.
    std::memset(m_posfileimpl->m_aosfilelockslot, 0, sizeof(m_posfileimpl->m_aosfilelockslot));
    if (m_posfileimpl->m_pszPrintf)
    {
        OsMemFree(m_posfileimpl->m_pszPrintf, __FILE_NAME__, __LINE__, OS_LOG_MEMVIRTUAL, 1);
        m_posfileimpl->m_pszPrintf = nullptr;
    }
    return OS_STS_SUCCESS;
}

bool COsFile::IsOpen() const
{
    return m_posfileimpl && m_posfileimpl->m_iFd >= 0;
}

// The descriptor stays owned by this object and becomes invalid at Close or at the next Open.
int COsFile::GetDescriptor() const
{
    return m_posfileimpl ? m_posfileimpl->m_iFd : -1;
}

EOSSTS COsFile::GetName(char* a_szName, size_t a_sizetName) const
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    if (m_posfileimpl->m_iFd < 0)
    {
        OS_LOG(OS_LOG_ERROR, "file must be open to get the name...");
        return OS_STS_FAILURE;
    }
    if (!a_szName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    // Gives the name as it was passed to Open, which may be relative.
    SStrCpy(a_szName, a_sizetName, m_posfileimpl->m_szName);
    return OS_STS_SUCCESS;
}

// Makes one read, repeated only when a signal interrupts it. Fewer bytes than asked is a success,
// and the end of the file is a success with a count of 0, so callers have to look at the count.
EOSSTS COsFile::Read(void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32Read)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    if (!a_pBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "a_pBuffer is NULL...");
        return OS_STS_BADARGUMENT;
    }
    ssize_t sszRead;
    do
    {
        sszRead = read(m_posfileimpl->m_iFd, a_pBuffer, a_u32Bytes);
    } while (sszRead < 0 && errno == EINTR);
    if (a_pu32Read)
    {
        *a_pu32Read = sszRead > 0 ? static_cast<uint32_t>(sszRead) : 0;
    }
    if (sszRead < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Like Read, one call: a partial write returns success with the smaller count, and a caller that
// needs all the bytes has to compare, as VPrintf does.
EOSSTS COsFile::Write(const void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32Written)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    if (!a_pBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "a_pBuffer is NULL...");
        return OS_STS_BADARGUMENT;
    }
    ssize_t sszWritten;
    do
    {
        sszWritten = write(m_posfileimpl->m_iFd, a_pBuffer, a_u32Bytes);
    } while (sszWritten < 0 && errno == EINTR);
    if (a_pu32Written)
    {
        *a_pu32Written = sszWritten > 0 ? static_cast<uint32_t>(sszWritten) : 0;
    }
    if (sszWritten < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

int COsFile::Printf(const char* a_szFormat, ...)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posfileimpl is null...");
        return -1;
    }
    if (!a_szFormat)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFormat is null...");
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iResult = VPrintf(a_szFormat, valist);
    va_end(valist);
    return iResult;
}

int COsFile::VPrintf(const char* a_szFormat, va_list a_valist)
{
    OS_FILE_IMPL_OR(1);
    if (!a_szFormat)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFormat is null...");
        return -1;
    }
    // The buffer is allocated at first use and kept for later calls, until Close or
    // SetPrintfBufferSize frees it.
    if (!m_posfileimpl->m_pszPrintf)
    {
        m_posfileimpl->m_pszPrintf = static_cast<char*>(OsMemAlloc(
            m_posfileimpl->m_u32PrintfSize, __FILE_NAME__, __LINE__, OS_LOG_MEMVIRTUAL, 1, "COsFile::Printf"));
        if (!m_posfileimpl->m_pszPrintf)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
            return -1;
        }
    }
    int iLength = SStrVprintf(m_posfileimpl->m_pszPrintf, m_posfileimpl->m_u32PrintfSize, a_szFormat, a_valist);
    // An empty result also gives -1, and nothing is written for it.
    if (iLength <= 0)
    {
        return -1;
    }
    uint32_t u32Written = 0;
    if (Write(m_posfileimpl->m_pszPrintf, static_cast<uint32_t>(iLength), &u32Written) != OS_STS_SUCCESS ||
        u32Written != static_cast<uint32_t>(iLength))
    {
        // A short write is a failure: part of the text is missing from the file.
        return -1;
    }
    m_posfileimpl->m_pszPrintf[u32Written] = 0;
    return static_cast<int>(u32Written);
}

// Returns the previous size. The old buffer has to be freed here: were it kept after a growth from
// 1000 to 5000 bytes, VPrintf would format up to 5000 bytes into a block of 1000.
int32_t COsFile::SetPrintfBufferSize(uint32_t a_u32Size)
{
    if (!m_posfileimpl)
    {
        return -1;
    }
    int32_t i32Previous = static_cast<int32_t>(m_posfileimpl->m_u32PrintfSize);
    m_posfileimpl->m_u32PrintfSize = a_u32Size;
    if (m_posfileimpl->m_pszPrintf)
    {
        OsMemFree(m_posfileimpl->m_pszPrintf, __FILE_NAME__, __LINE__, OS_LOG_MEMVIRTUAL, 1);
        m_posfileimpl->m_pszPrintf = nullptr;
    }
    return i32Previous;
}

// Write passes data straight to the system, so there is no buffer of this object to empty; fsync
// asks the system to bring the file to storage.
EOSSTS COsFile::Flush()
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    if (fsync(m_posfileimpl->m_iFd) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Makes the current position the new size. In a file of 250 bytes, position 100 cuts it to 100,
// and position 400 extends it to 400 with zero bytes.
EOSSTS COsFile::SetEndOfFile()
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    off_t offPosition = lseek(m_posfileimpl->m_iFd, 0, SEEK_CUR);
    if (offPosition < 0 || ftruncate(m_posfileimpl->m_iFd, offPosition) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// An unknown kind counts from the beginning here, unlike in SetFilePointer64. A distance of -10
// from the end of a 100-byte file gives position 90; a result before the start fails and leaves
// the position alone.
EOSSTS COsFile::Seek(eosfilepointer a_eosfilepointer, int32_t a_i32Distance)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    int iWhence = a_eosfilepointer == OS_FILEPOINTER_CURRENT ? SEEK_CUR
                  : a_eosfilepointer == OS_FILEPOINTER_END   ? SEEK_END
                                                             : SEEK_SET;
    if (lseek(m_posfileimpl->m_iFd, a_i32Distance, iWhence) < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFile::SetFilePointer64(eosfilepointer a_eosfilepointer, int64_t a_i64Distance)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    int iWhence;
    switch (a_eosfilepointer)
    {
        case OS_FILEPOINTER_BEGIN: iWhence = SEEK_SET; break;
        case OS_FILEPOINTER_CURRENT: iWhence = SEEK_CUR; break;
        case OS_FILEPOINTER_END: iWhence = SEEK_END; break;
        default: return OS_STS_SUCCESS; // an unknown kind leaves the position as it is
    }
    if (lseek(m_posfileimpl->m_iFd, static_cast<off_t>(a_i64Distance), iWhence) < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Gives the low 32 bits of the position: 4294967301 comes out as 5, so large files need
// GetFilePointer64. When that call fails, the output is 0.
EOSSTS COsFile::GetFilePointer(uint32_t* a_psizetBytes)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    if (!a_psizetBytes)
    {
        OS_LOG(OS_LOG_ERROR, "a_psizetBytes is NULL...");
        return OS_STS_BADARGUMENT;
    }
    uint64_t u64Position = 0;
    EOSSTS eossts = GetFilePointer64(&u64Position);
    *a_psizetBytes = static_cast<uint32_t>(u64Position);
    return eossts;
}

EOSSTS COsFile::GetFilePointer64(uint64_t* a_pu64Bytes)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    if (!a_pu64Bytes)
    {
        OS_LOG(OS_LOG_WARNING, "a_pu64Bytes is NULL...");
        return OS_STS_FAILURE;
    }
    OS_FILE_OPEN_OR(OS_STS_FAILURE);
    // Moving by 0 from the current position returns the position without changing it. On failure
    // the caller's value is left untouched.
    off_t offPosition = lseek(m_posfileimpl->m_iFd, 0, SEEK_CUR);
    if (offPosition < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    *a_pu64Bytes = static_cast<uint64_t>(offPosition);
    return OS_STS_SUCCESS;
}

// Reduced to 32 bits in the same way as GetFilePointer, and 0 when Size64 fails.
EOSSTS COsFile::Size(uint32_t* a_psizetBytes)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    if (!a_psizetBytes)
    {
        OS_LOG(OS_LOG_WARNING, "a_psizetBytes is null...");
        return OS_STS_FAILURE;
    }
    uint64_t u64Size = 0;
    EOSSTS eossts = Size64(&u64Size);
    *a_psizetBytes = static_cast<uint32_t>(u64Size);
    return eossts;
}

EOSSTS COsFile::Size64(uint64_t* a_pu64Bytes)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    if (!a_pu64Bytes)
    {
        OS_LOG(OS_LOG_WARNING, "a_pu64Bytes is null...");
        return OS_STS_FAILURE;
    }
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    struct stat st;
    // The size comes from the descriptor, so the file position does not move and a renamed file is
    // still measured correctly.
    if (fstat(m_posfileimpl->m_iFd, &st) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    *a_pu64Bytes = static_cast<uint64_t>(st.st_size);
    return OS_STS_SUCCESS;
}

// Either pointer may be null when that time is not wanted.
EOSSTS COsFile::GetFileTime(uint64_t* a_pu64Accessed, uint64_t* a_pu64Modified)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    struct stat st;
    if (fstat(m_posfileimpl->m_iFd, &st) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    if (a_pu64Accessed)
    {
        *a_pu64Accessed = OsFileTimeFromTimespec(st.st_atim);
    }
    if (a_pu64Modified)
    {
        *a_pu64Modified = OsFileTimeFromTimespec(st.st_mtim);
    }
    return OS_STS_SUCCESS;
}

// Has no checks of its own: a missing implementation or a closed file is caught by GetFileTime,
// and in that case the records are not written.
EOSSTS COsFile::GetFileTimes(OsTimeRecord* a_ptimerecordAccessed, OsTimeRecord* a_ptimerecordModified)
{
    uint64_t u64Accessed = 0;
    uint64_t u64Modified = 0;
    EOSSTS eossts = GetFileTime(&u64Accessed, &u64Modified);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    if (a_ptimerecordAccessed)
    {
        OsFileRecordFromTimespec(OsFileTimespecFromFileTime(u64Accessed), a_ptimerecordAccessed);
    }
    if (a_ptimerecordModified)
    {
        OsFileRecordFromTimespec(OsFileTimespecFromFileTime(u64Modified), a_ptimerecordModified);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFile::SetFileTimes(const OsTimeRecord* a_ptimerecordAccessed, const OsTimeRecord* a_ptimerecordModified)
{
    OS_FILE_IMPL_OR(OS_STS_FAILURE);
    OS_FILE_OPEN_OR(OS_STS_BADARGUMENT);
    // A missing record keeps that time as it is.
    struct timespec atimespec[2];
    atimespec[0].tv_sec = 0;
    // UTIME_OMIT tells futimens to skip that entry and ignore its seconds. Entry 0 is the access
    // time and entry 1 the modification time; with both records missing the call changes neither.
    atimespec[0].tv_nsec = UTIME_OMIT;
    atimespec[1] = atimespec[0];
    if (a_ptimerecordAccessed)
    {
        atimespec[0] = OsFileTimespecFromRecord(a_ptimerecordAccessed);
    }
    if (a_ptimerecordModified)
    {
        atimespec[1] = OsFileTimespecFromRecord(a_ptimerecordModified);
    }
    if (futimens(m_posfileimpl->m_iFd, atimespec) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
