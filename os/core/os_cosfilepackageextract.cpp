// Extracting a package: every record is checked before use (lengths against
// the package's size, names against the destination), folders and plain
// files are recreated with their access and times, and the records can be
// listed in "ospackagedump.txt".
#include "os_cosfilepackageimpl.h"

#include "os_coscfglayoutpath.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace
{
// The listing, when asked for; every line ends in CRLF.
class CPackageDump
{
public:
    // Joins the package's work folder with the dump file name and opens that file for writing. On
    // failure the object stays closed and the caller gives up before anything is extracted.
    bool Open(const char* a_szPackage)
    {
        char szPath[OS_PATH_SIZE];
        if (!OsCfgPathJoin(szPath, sizeof(szPath), OsFilePackageWorkFolder(a_szPackage).c_str(), OS_PACKAGE_DUMPFILE) ||
            m_osfile.Open(szPath, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", szPath);
            return false;
        }
        return true;
    }
    // Tells whether a listing was asked for. The reader calls the dump methods unconditionally, so
    // Common, Header and Record each test this first and do nothing when no file is open.
    bool IsOpen() const { return m_osfile.IsOpen(); }

    // Has no open check of its own: Common and Header call it after theirs, and a new caller must
    // do the same.
    void Lengths(const OsFilePackageHeader& a_header)
    {
        // The precision in %8.8s stops after eight bytes, so the tag needs no terminating zero.
        m_osfile.Printf(" au8Tag...................%8.8s\r\n", reinterpret_cast<const char*>(a_header.au8Tag));
        m_osfile.Printf(" u32OsFilePackageHeader...%u\r\n", a_header.u32OsFilePackageHeader);
        m_osfile.Printf(" u32OsFilePackageChunk....%u\r\n", a_header.u32OsFilePackageChunk);
    }
    // Runs before the tag is checked, so the listing also shows what was found in a file that is
    // then rejected.
    void Common(const char* a_szPackage, const OsFilePackageHeader& a_header)
    {
        if (!IsOpen())
        {
            return;
        }
        m_osfile.Printf("Package: %s\r\n", a_szPackage);
        m_osfile.Printf("\r\n");
        m_osfile.Printf("Package Common Header\r\n");
        Lengths(a_header);
    }
    void Header(const OsFilePackageHeader& a_header)
    {
        if (!IsOpen())
        {
            return;
        }
        m_osfile.Printf("\r\n");
        m_osfile.Printf("Package Header\r\n");
        Lengths(a_header);
        m_osfile.Printf(" u64TotalOriginalBytes....%llu\r\n",
                        static_cast<unsigned long long>(a_header.u64TotalOriginalBytes));
    }
    // Prints the stored fields without any range check, so a damaged time shows up in the listing
    // as it is. A valid one looks like "2024/03/05 07:08:09.010 (2)".
    void Time(const char* a_szLabel, const OsTimeRecord& a_timerecord)
    {
        m_osfile.Printf("%s%04d/%02d/%02d %02d:%02d:%02d.%03d (%d)\r\n", a_szLabel, a_timerecord.u16Year,
                        a_timerecord.u16Month, a_timerecord.u16Day, a_timerecord.u16Hour, a_timerecord.u16Minute,
                        a_timerecord.u16Second, a_timerecord.u16Millisecond, a_timerecord.u16DayOfWeek);
    }
    // The count starts at 1 and the offset is where the record itself begins, not its data. Type
    // and access are worded by the same tests Entry uses: whatever is not a directory counts as a
    // file, whatever is not read access as readwrite.
    void Record(int32_t a_i32Count, uint64_t a_u64Offset, const OsFilePackageChunk& a_chunk)
    {
        if (!IsOpen())
        {
            return;
        }
        m_osfile.Printf("\r\n");
        m_osfile.Printf("Package Chunk (count=%d offset=%llu)\r\n", a_i32Count,
                        static_cast<unsigned long long>(a_u64Offset));
        m_osfile.Printf(" u64Size..................%llu\r\n", static_cast<unsigned long long>(a_chunk.u64Size));
        m_osfile.Printf(" szFilename...............%s\r\n", a_chunk.szFilename);
        m_osfile.Printf(" u32OsFileType............%u (%s)\r\n", a_chunk.u32OsFileType,
                        a_chunk.u32OsFileType == OS_FILETYPE_DIRECTORY ? "dir" : "file");
        m_osfile.Printf(" u32OsFileAccess..........%u (%s)\r\n", a_chunk.u32OsFileAccess,
                        a_chunk.u32OsFileAccess == OS_FILEACCESS_READ ? "readonly" : "readwrite");
        Time(" ostimerecordAccessed.....", a_chunk.ostimerecordAccessed);
        Time(" ostimerecordModified.....", a_chunk.ostimerecordModified);
    }
    void Close() { m_osfile.Close(); }

private:
    COsFile m_osfile;
};

// True when no folder between the destination and the target, nor the
// target itself, is a symbolic link (or, for the folders, anything but a
// folder): a link left in the destination must not carry an entry outside.
bool StaysInside(const char* a_szDestination, const char* a_szTarget)
{
    // Trailing separators are dropped so the search starts just past the one that follows the
    // destination; a lone "/" is kept. For "/out/" the length becomes 4, and the target
    // "/out/a/b.txt" is tested as "/out/a" and then as the whole path. The destination itself is
    // not tested here.
    size_t sizetDestination = std::strlen(a_szDestination);
    while (sizetDestination > 1 && a_szDestination[sizetDestination - 1] == OS_FILE_SEPARATOR)
    {
        --sizetDestination;
    }
    std::string strTarget(a_szTarget);
    // When no separator is left, find gives npos and substr returns the whole target. That pass
    // always returns, so npos + 1 is never used as a start.
    for (size_t sizet = strTarget.find(OS_FILE_SEPARATOR, sizetDestination + 1);; sizet = strTarget.find(OS_FILE_SEPARATOR, sizet + 1))
    {
        std::string strPrefix = strTarget.substr(0, sizet);
        bool blLast = sizet == std::string::npos;
        struct stat st;
        // lstat reports on a link itself; stat would follow it and hide exactly what is looked
        // for.
        if (lstat(strPrefix.c_str(), &st) != 0)
        {
            return true; // missing from here on: created as folders and files of our own
        }
        if (S_ISLNK(st.st_mode) || (!blLast && !S_ISDIR(st.st_mode)))
        {
            return false;
        }
        if (blLast)
        {
            return true;
        }
    }
}

// Times from a package are applied only when every field is in range; a
// damaged record leaves the times the extraction gave.
bool TimeIsValid(const OsTimeRecord& a_timerecord)
{
    // The lower bounds for year, month and day reject a record of zeros. Hour, minute, second and
    // millisecond may be zero and need just an upper bound. The day of the week is not tested.
    return a_timerecord.u16Year >= 1601 && a_timerecord.u16Year <= 30827 && a_timerecord.u16Month >= 1 &&
           a_timerecord.u16Month <= 12 && a_timerecord.u16Day >= 1 && a_timerecord.u16Day <= 31 &&
           a_timerecord.u16Hour < 24 && a_timerecord.u16Minute < 60 && a_timerecord.u16Second < 60 &&
           a_timerecord.u16Millisecond < 1000;
}

// Both times must be valid or neither is applied. Callers log a failure and carry on, since the
// entry itself is already in place.
EOSSTS SetTimes(COsFile* a_posfile, const OsFilePackageChunk& a_chunk)
{
    if (!TimeIsValid(a_chunk.ostimerecordAccessed) || !TimeIsValid(a_chunk.ostimerecordModified))
    {
        return OS_STS_BADARGUMENT;
    }
    return a_posfile->SetFileTimes(&a_chunk.ostimerecordAccessed, &a_chunk.ostimerecordModified);
}

// Does one extraction: Run walks the records in file order and hands each to Entry, which passes
// folders on to Directory. The file position, the progress and the first folder flag carry over
// between entries, so use a new object for each package.
class CPackageReader
{
public:
    CPackageReader(const char* a_szDestination, const char* a_szPackage, bool a_blKeep,
                   OsFilePackageProgressCallback a_pfnProgress)
        : m_szDestination(a_szDestination), m_szPackage(a_szPackage), m_blKeep(a_blKeep), m_pfnProgress(a_pfnProgress)
    {
        std::memset(&m_progress, 0, sizeof(m_progress));
        m_progress.u32OsFilePackageProgress = sizeof(OsFilePackageProgress);
    }

    // a_pdump must not be null, but it may be closed. The first error ends the walk and is
    // returned; entries extracted before it stay on disk.
    EOSSTS Run(CPackageDump* a_pdump)
    {
        EOSSTS eossts = m_osfilePackage.Open(m_szPackage, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", m_szPackage);
            return eossts;
        }
        uint64_t u64Size = 0;
        eossts = m_osfilePackage.Size64(&u64Size);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Size64 failed...<%s>", m_szPackage);
            return eossts;
        }
        uint8_t au8Header[OS_PACKAGE_HEADER] = {};
        uint32_t u32Read = 0;
        // A short first read is enough to judge the tag. The array starts zeroed, so the decoder
        // sees zeros, not stray memory, for whatever was not read.
        eossts = m_osfilePackage.Read(au8Header, 16, &u32Read);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", m_szPackage);
            return eossts;
        }
        OsFilePackageHeader header;
        OsFilePackageHeaderDecode(au8Header, &header);
        a_pdump->Common(m_szPackage, header);
        if (u32Read != 16 || std::memcmp(header.au8Tag, g_szOsPackageTag, 8) != 0)
        {
            OS_LOG(OS_LOG_ERROR, "Not a package file...<%s>", m_szPackage);
            return OS_STS_FAILURE;
        }
        // Back to the start, so that the whole header lies in one buffer for the second decode.
        eossts = m_osfilePackage.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = m_osfilePackage.Read(au8Header, OS_PACKAGE_HEADER, &u32Read);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", m_szPackage);
            return eossts;
        }
        OsFilePackageHeaderDecode(au8Header, &header);
        a_pdump->Header(header);
        uint64_t u64Offset = 0;
        // The stored lengths may be larger than the sizes known here, and the walk then skips the
        // extra bytes; smaller ones are refused. OsFilePackageAdvance comes last, so the offset
        // moves to the first record only after the lengths have passed.
        if (u32Read != OS_PACKAGE_HEADER || header.u32OsFilePackageHeader < OS_PACKAGE_HEADER ||
            header.u32OsFilePackageChunk < OS_PACKAGE_CHUNK ||
            !OsFilePackageAdvance(&u64Offset, header.u32OsFilePackageHeader, u64Size))
        {
            OS_LOG(OS_LOG_ERROR, "Corrupt package file...%s (header %u, record %u)", m_szPackage,
                   header.u32OsFilePackageHeader, header.u32OsFilePackageChunk);
            return OS_STS_FAILURE;
        }
        m_progress.u64TotalBytes = header.u64TotalOriginalBytes;
        // A package that ends right after its header succeeds with no entries. Each pass moves on
        // by at least OS_PACKAGE_CHUNK bytes, so even a record with no data cannot keep the loop
        // in place.
        for (int32_t i32Count = 1; u64Offset < u64Size; ++i32Count)
        {
            OsFilePackageChunk chunk;
            eossts = OsFilePackageReadRecord(&m_osfilePackage, u64Offset, m_szPackage, &chunk);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
            // Listed before its lengths and name are checked, so the record that stops an
            // extraction is the last one in the listing.
            a_pdump->Record(i32Count, u64Offset, chunk);
            // Two steps are taken from the record's start: over the record to its data, then over
            // the data to the next record. With offset 1000, a record length of 600 and 50 bytes
            // of data, u64Data is 1600 and u64Next 1650.
            uint64_t u64Data = u64Offset;
            bool blInside = OsFilePackageAdvance(&u64Data, header.u32OsFilePackageChunk, u64Size);
            uint64_t u64Next = u64Data;
            if (!blInside || !OsFilePackageAdvance(&u64Next, chunk.u64Size, u64Size))
            {
                OS_LOG(OS_LOG_ERROR, "Corrupt package file...%s (%llu != %llu)", m_szPackage,
                       static_cast<unsigned long long>(u64Offset), static_cast<unsigned long long>(u64Size));
                return OS_STS_FAILURE;
            }
            eossts = Entry(chunk, u64Data, u64Next);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
            u64Offset = u64Next;
        }
        return OS_STS_SUCCESS;
    }

private:
    // a_u64Data is where the entry's data starts and a_u64Next where it must end; both already lie
    // within the package.
    EOSSTS Entry(const OsFilePackageChunk& a_chunk, uint64_t a_u64Data, uint64_t a_u64Next)
    {
        char szTarget[OS_PATH_SIZE];
        // The name is turned into a path first, then that path is compared with what is on disk.
        // This is repeated for every entry because earlier entries change the disk.
        if (!OsFilePackageTarget(m_szDestination, a_chunk.szFilename, szTarget, sizeof(szTarget)) ||
            !StaysInside(m_szDestination, szTarget))
        {
            OS_LOG(OS_LOG_ERROR, "Bad name in package...<%s> <%s>", m_szPackage, a_chunk.szFilename);
            return OS_STS_BADARGUMENT;
        }
        if (a_chunk.u32OsFileType == OS_FILETYPE_DIRECTORY)
        {
            return Directory(a_chunk, szTarget);
        }
        // A file without a folder record of its own (a pattern or a single
        // file below a prefix) gets its folders here.
        std::string strParent(szTarget, std::strrchr(szTarget, OS_FILE_SEPARATOR) - szTarget);
        // OS_STS_ALREADYEXISTS is the normal answer for the second file of a folder and is no
        // error.
        EOSSTS eossts = OsFileCreateDirectory(strParent.c_str(), nullptr);
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS)
        {
            OS_LOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", strParent.c_str());
            return eossts;
        }
        // This is the size as stored in the package. At zero there is no stream to unpack, so the
        // other branch creates the file itself.
        if (a_chunk.u64Size)
        {
            // The seek is needed because the header may give a record length longer than the part
            // that was read.
            eossts = m_osfilePackage.SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Data));
            uint64_t u64Written = 0;
            if (eossts == OS_STS_SUCCESS)
            {
                eossts = OsFileSplitRead(szTarget, &u64Written, &m_osfilePackage, m_pfnProgress, &m_progress);
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "Decompress failed...<%s>", szTarget);
                return eossts;
            }
            // The stream must end where the record says the next entry begins.
            uint64_t u64Position = 0;
            // With data at 1600 and a size of 50 the position must now be 1650. The test comes
            // after unpacking, so a file that fails it has already been written.
            if (m_osfilePackage.GetFilePointer64(&u64Position) != OS_STS_SUCCESS || u64Position != a_u64Next)
            {
                OS_LOG(OS_LOG_ERROR, "Corrupt package file...%s (%llu != %llu)", m_szPackage,
                       static_cast<unsigned long long>(u64Position), static_cast<unsigned long long>(a_u64Next));
                return OS_STS_FAILURE;
            }
        }
        else
        {
            // The unpacking call reports progress for files with data; an empty file is reported
            // here instead. Any result but success cancels the run before the file is created, and
            // becomes the result of the extraction.
            if (m_pfnProgress)
            {
                SStrCpy(m_progress.szFilename, sizeof(m_progress.szFilename), szTarget);
                m_progress.u64FileBytes = 0;
                m_progress.u64StepBytes = 0;
                eossts = m_pfnProgress(&m_progress);
                if (eossts != OS_STS_SUCCESS)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "Cancel requested...<%s>", szTarget);
                    return eossts;
                }
            }
            COsFile osfileEmpty;
            eossts = osfileEmpty.Open(szTarget, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", szTarget);
                return eossts;
            }
        }
        // Opened before the access is set: once the file is read only, opening it for writing
        // could fail. The handle held here then serves to set the times.
        COsFile osfile;
        eossts = osfile.Open(szTarget, OS_FILEOPEN_EXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", szTarget);
            return eossts;
        }
        eosfileaccess eosfileaccessStored =
            a_chunk.u32OsFileAccess == OS_FILEACCESS_READ ? OS_FILEACCESS_READ : OS_FILEACCESS_READWRITE;
        // A failure here or with the times is only logged, because the content is already
        // complete.
        if (OsFileSetAccess(szTarget, eosfileaccessStored, false, 0) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "SetAccess failed...<%s>", szTarget);
        }
        // Done after all writing, which would otherwise replace the stored modification time.
        if (SetTimes(&osfile, a_chunk) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "SetFileTimes failed...<%s>", szTarget);
        }
        return OS_STS_SUCCESS;
    }

    EOSSTS Directory(const OsFilePackageChunk& a_chunk, const char* a_szTarget)
    {
        // Only the first folder record in the package can clear an existing folder. The flag drops
        // even when a_blKeep is set, and later folders are merged into what is there.
        if (m_blFirstDirectory)
        {
            m_blFirstDirectory = false;
            // The target lies strictly below the destination (the name has a
            // component and no "." or ".."), so only that subtree goes.
            if (!m_blKeep && OsFileExists(a_szTarget))
            {
                OsFileDelete(a_szTarget, OS_FILETYPE_DIRECTORY, true, false);
            }
        }
        EOSSTS eossts = OsFileCreateDirectory(a_szTarget, nullptr);
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS)
        {
            OS_LOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", a_szTarget);
            return eossts;
        }
        COsFile osfile;
        // The folder is opened just to have a handle for setting its times.
        eossts = osfile.Open(a_szTarget, OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", a_szTarget);
            return eossts;
        }
        if (SetTimes(&osfile, a_chunk) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "SetFileTimes failed...<%s>", a_szTarget);
        }
        return OS_STS_SUCCESS;
    }

    // This and the package name are borrowed pointers, not copies; the caller's strings must
    // outlive the reader.
    const char* m_szDestination;
    const char* m_szPackage;
    bool m_blKeep;
    OsFilePackageProgressCallback m_pfnProgress;
    // One structure for the whole run, handed to the callback and to the unpacking of each file,
    // so the package total set in Run stays visible throughout.
    OsFilePackageProgress m_progress;
    COsFile m_osfilePackage;
    bool m_blFirstDirectory = true;
};
} // namespace

EOSSTS OsFilePackageExtract(const char* a_szDestination, const char* a_szPackage, bool a_blKeep,
                            OsFilePackageProgressCallback a_pfnProgress, bool a_blDump)
{
    if (!a_szDestination || !*a_szDestination || !a_szPackage || !*a_szPackage)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return OS_STS_BADARGUMENT;
    }
    // Always constructed but opened only on request; closed, it turns the listing calls into
    // no-ops.
    CPackageDump dump;
    if (a_blDump && !dump.Open(a_szPackage))
    {
        return OS_STS_FAILURE;
    }
    char szDestination[OS_PATH_SIZE];
    // The reader works with the resolved path, while messages about a bad argument show the one
    // the caller gave.
    if (OsFileGetFullPathName(szDestination, sizeof(szDestination), a_szDestination) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "OsFileFindFirst failed...<%s>", a_szDestination);
        return OS_STS_FAILURE;
    }
    OsFileRemoveTrailingSlash(szDestination);
    struct stat st;
    // As lstat does not follow links, a destination that is itself a symbolic link fails the
    // directory test and is refused.
    if (lstat(szDestination, &st) == 0)
    {
        if (!S_ISDIR(st.st_mode))
        {
            OS_LOG(OS_LOG_ERROR, "Destination not a directory...<%s>", a_szDestination);
            return OS_STS_FAILURE;
        }
    }
    else
    {
        EOSSTS eossts = OsFileCreateDirectory(szDestination, nullptr);
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS)
        {
            OS_LOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", szDestination);
            return eossts;
        }
    }
    CPackageReader reader(szDestination, a_szPackage, a_blKeep, a_pfnProgress);
    return reader.Run(&dump);
}

// Needs an initialised object but does not touch its open file: the extraction opens the package
// through a COsFile of its own.
EOSSTS COsFile::PackageExtract(const char* a_szDestination, const char* a_szPackage, bool a_blKeep,
                               OsFilePackageProgressCallback a_pfnProgress, bool a_blDump)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsFilePackageExtract(a_szDestination, a_szPackage, a_blKeep, a_pfnProgress, a_blDump);
}
