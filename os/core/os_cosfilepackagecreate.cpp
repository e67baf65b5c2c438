// Writing a package: the scan of a package being appended to, a counting
// walk for the header's total, then the writing walk that stores a record
// per directory (before and after its contents) and per file, with the
// file's split stream behind it. A failed create deletes the package; a
// failed append cuts it back to its old length and header.
#include "os_cosfilepackageimpl.h"

#include "os_coscfglayoutpath.h"
#include "os_cosfilebytes.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// The same format is used twice: the counting walk adds the length it would print, and StandIn
// writes it out. Change the text in one place only, here, and both stay in step. The status prints
// as at most 8 hex digits, so the longest text is 33 + 8 + 2 = 43 characters and fits the 64-byte
// buffers of both users.
constexpr char s_szProxyText[] = "Unable to package file: eossts=0x%x\r\n";

bool HasWildcard(const char* a_sz)
{
    return std::strpbrk(a_sz, "*?") != nullptr;
}

// Stored names use "\" between components.
std::string JoinName(const std::string& a_strBase, const char* a_szName)
{
    // An empty base gives the bare name, so a stored name never gains a leading separator here: ""
    // and "a.log" give "a.log", "data" and "a.log" give "data\a.log".
    return a_strBase.empty() ? std::string(a_szName) : a_strBase + '\\' + a_szName;
}

// A link found by the search stands as a file; packaging never follows one.
bool IsPlainFile(const OsFileInfo& a_osfileinfo)
{
    // lstat looks at the entry itself, so a link to a regular file is not regular here. An entry
    // that has gone since the search found it fails the test as well.
    struct stat st;
    return lstat(a_osfileinfo.szFullPath, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsPlainDirectory(const OsFileInfo& a_osfileinfo)
{
    struct stat st;
    return lstat(a_osfileinfo.szFullPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Files that are never packaged: thumbnail caches, files marked not to be
// collected, sockets and one product's scratch folder.
bool IsExcluded(const OsFileInfo& a_osfileinfo)
{
    // Only the thumbnail cache must match the whole name. The other tests look for text anywhere,
    // case included, and those on the full path also leave out every file below a folder whose
    // name contains the text. File applies this in both walks, so excluded files add nothing to
    // the total.
    return std::strcmp(a_osfileinfo.szNameLower, "thumbs.db") == 0 || std::strstr(a_osfileinfo.szName, ".nolog") ||
           std::strstr(a_osfileinfo.szFullPath, ".socket") || std::strstr(a_osfileinfo.szFullPath, "murex/tmp") ||
           std::strstr(a_osfileinfo.szFullPath, "murex\\tmp");
}

// Images and PDF files are packaged only on request or below "profiles".
bool IsImage(const OsFileInfo& a_osfileinfo)
{
    // The extension is looked for anywhere in the lower-case name, so "scan.pdf.txt" counts as an
    // image too. The first match decides, and "profiles" may stand anywhere in the full path, in
    // lower case only.
    for (const char* szExtension : {".jpg", ".tif", ".bmp", ".pdf", ".png"})
    {
        if (std::strstr(a_osfileinfo.szNameLower, szExtension))
        {
            return !std::strstr(a_osfileinfo.szFullPath, "profiles");
        }
    }
    return false;
}

// A file another opener holds without sharing is tried once more after
// 100 ms, except files that are held open for good (locks, live XML, the UI
// log, online markers).
EOSSTS OpenForReading(COsFile* a_posfile, const char* a_szPath)
{
    EOSSTS eossts = a_posfile->Open(a_szPath, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
    // Only a sharing violation is worth the wait; other failures return at once. The texts are
    // matched against the whole path, so a folder name containing one of them also switches the
    // second try off for its files.
    if (eossts == OS_STS_SHARINGVIOLATION && !std::strstr(a_szPath, ".lock") && !std::strstr(a_szPath, ".xml") &&
        !std::strstr(a_szPath, "ui.log") && !std::strstr(a_szPath, "online"))
    {
        OS_SLEEP(100);
        eossts = a_posfile->Open(a_szPath, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
    }
    return eossts;
}

// One writer serves both walks, in a fixed order: Walk(false), then SetTotal(Counted()), then the
// header is written, then Walk(true). The writing walk appends at the package's current position,
// so the caller must leave that at the end of the file first. The file object and the path texts
// are borrowed and must outlive the writer.
class CPackageWriter
{
public:
    CPackageWriter(COsFile* a_posfilePackage, const char* a_szPackage, const char* a_szSource, bool a_blImages,
                   bool a_blRecurse, uint32_t a_u32Method, OsFilePackageProgressCallback a_pfnProgress)
        : m_posfilePackage(a_posfilePackage), m_szPackage(a_szPackage), m_szSource(a_szSource),
          m_blImages(a_blImages), m_blRecurse(a_blRecurse), m_u32Method(a_u32Method), m_pfnProgress(a_pfnProgress)
    {
        std::memset(&m_progress, 0, sizeof(m_progress));
        m_progress.u32OsFilePackageProgress = sizeof(OsFilePackageProgress);
    }

    // One walk over the source: counting (no writes) or writing.
    EOSSTS Walk(bool a_blWriting, const std::string& a_strRoot, const std::string& a_strPrefix)
    {
        m_blWriting = a_blWriting;
        if (HasWildcard(m_szSource))
        {
            // With a pattern the source itself gets no directory record: the matches are stored
            // directly below the prefix, and a_strRoot is not used. A single plain file below is
            // treated the same way.
            return Level(m_szSource, a_strPrefix, 1);
        }
        OsFileInfo osfileinfoSource;
        if (!Lookup(m_szSource, &osfileinfoSource))
        {
            OS_LOG(OS_LOG_ERROR, "FindFirst failed...<%s>", m_szSource);
            return OS_STS_FILENOTFOUND;
        }
        EOSSTS eossts;
        if (IsPlainFile(osfileinfoSource))
        {
            return File(osfileinfoSource, a_strPrefix);
        }
        if (!IsPlainDirectory(osfileinfoSource))
        {
            OS_LOG(OS_LOG_ERROR, "Not a file or directory...<%s>", m_szSource);
            return OS_STS_FAILURE;
        }
        char szPattern[OS_PATH_SIZE];
        if (!OsCfgPathJoin(szPattern, sizeof(szPattern), osfileinfoSource.szFullPath, "*"))
        {
            return OS_STS_FAILURE;
        }
        std::string strPattern = szPattern;
        if (!osfileinfoSource.szName[0])
        {
            return Level(strPattern, a_strPrefix, 1); // the root has no name to store
        }
        // A root, set by the append kinds that derive one, takes the place of the prefix rather
        // than being joined to it. For a source folder "data", root "logs\extra" gives
        // "logs\extra\data" whatever the prefix; without a root, prefix "p" gives "p\data", and
        // with neither the name is just "data".
        std::string strBase = JoinName(a_strRoot.empty() ? a_strPrefix : a_strRoot, osfileinfoSource.szName);
        // A name of exactly OS_PACKAGE_NAME characters is refused too, leaving room for the
        // terminator. Here the call fails, as nothing would be left to package; deeper down, a
        // folder or file with too long a name is skipped instead.
        if (strBase.size() >= OS_PACKAGE_NAME)
        {
            OS_LOG(OS_LOG_ERROR, "Name too long...<%s>", strBase.c_str());
            return OS_STS_FAILURE;
        }
        // The opening record of the source folder carries its real access time, while the closing
        // one below puts the modification time in that field. Subfolders use the modification time
        // in both.
        eossts = DirectoryRecord(strBase, osfileinfoSource, osfileinfoSource.timerecordAccessed);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = Level(strPattern, strBase, 1);
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // The folder is looked up again: its times as they stand after the walk.
            OsFileInfo osfileinfoAfter;
            // If the folder can no longer be found, the closing record falls back on the first
            // lookup, so the opening record still gets its partner.
            const OsFileInfo& osfileinfoClose = Lookup(m_szSource, &osfileinfoAfter) ? osfileinfoAfter : osfileinfoSource;
            eossts = DirectoryRecord(strBase, osfileinfoClose, osfileinfoClose.timerecordModified);
        }
        return eossts;
    }

    uint64_t Counted() const { return m_u64Counted; }
    void SetTotal(uint64_t a_u64Total) { m_progress.u64TotalBytes = a_u64Total; }

private:
    // The entry of a path that is neither a pattern nor empty, with its own
    // name (the last component of its absolute form).
    static bool Lookup(const char* a_szPath, OsFileInfo* a_posfileinfo)
    {
        // The absolute form gives sources such as "." or "logs/" a real last component, which Walk
        // needs as the stored name. The trailing slash has to go before the search for the same
        // reason.
        char szFull[OS_PATH_SIZE];
        if (OsFileGetFullPathName(szFull, sizeof(szFull), a_szPath) != OS_STS_SUCCESS)
        {
            return false;
        }
        OsFileRemoveTrailingSlash(szFull);
        OsFileInfo osfileinfo;
        EOSSTS eossts = OsFileFindFirst(szFull, &osfileinfo);
        *a_posfileinfo = osfileinfo;
        // The copy handed out must not share the search: the local entry keeps the handle and
        // closes it on the next line, whether or not anything was found.
        a_posfileinfo->pvSearch = nullptr;
        OsFileFindClose(&osfileinfo);
        if (eossts != OS_STS_SUCCESS)
        {
            return false;
        }
        // The entry's path is replaced by the absolute one, which the type checks and the "*"
        // pattern in Walk are then built on.
        SStrCpy(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), szFull);
        return true;
    }

    // Directory records: opening and closing ones look alike.
    EOSSTS DirectoryRecord(const std::string& a_strName, const OsFileInfo& a_osfileinfo,
                           const OsTimeRecord& a_timerecordAccessed)
    {
        // Directories add nothing to the count, so the counting walk has nothing to do here.
        if (!m_blWriting)
        {
            return OS_STS_SUCCESS;
        }
        // The record starts zeroed and its size stays 0, which tells a reader such as ScanPackage
        // that no stream follows and the next record comes directly behind.
        OsFilePackageChunk chunk{};
        SStrCpy(chunk.szFilename, sizeof(chunk.szFilename), a_strName.c_str());
        chunk.u32OsFileType = OS_FILETYPE_DIRECTORY;
        chunk.u32OsFileAccess = static_cast<uint32_t>(a_osfileinfo.eosfileaccessEntry);
        chunk.ostimerecordAccessed = a_timerecordAccessed;
        chunk.ostimerecordModified = a_osfileinfo.timerecordModified;
        return WriteRecord(chunk);
    }

    EOSSTS WriteRecord(const OsFilePackageChunk& a_chunk)
    {
        uint8_t au8[OS_PACKAGE_CHUNK];
        OsFilePackageChunkEncode(a_chunk, au8);
        uint32_t u32Written = 0;
        EOSSTS eossts = m_posfilePackage->Write(au8, sizeof(au8), &u32Written);
        // A short write may be reported as a success, so the byte count is checked as well; half a
        // record would put every later record at the wrong offset.
        if (eossts == OS_STS_SUCCESS && u32Written != sizeof(au8))
        {
            eossts = OS_STS_FAILURE;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", m_szSource);
        }
        return eossts;
    }

    // The entries of one folder search; subfolders with the recurse flag.
    EOSSTS Level(const std::string& a_strPattern, const std::string& a_strBase, int32_t a_i32Level)
    {
        OsFileInfo osfileinfo;
        EOSSTS eossts = OsFileFindFirst(a_strPattern.c_str(), &osfileinfo);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "FindFirst failed...<%s>", a_strPattern.c_str());
            return eossts;
        }
        EOSSTS eosstsWalk = OS_STS_SUCCESS;
        uint32_t u32Overlong = OsFileFindOverlongCount();
        // Two results run side by side: eossts belongs to the search and eosstsWalk to the
        // entries. A search that finds nothing more just ends the loop, while a failed entry stops
        // it and is what the caller gets. Neither leaves the function from inside the loop, so the
        // search is closed on each path.
        for (; eossts == OS_STS_SUCCESS && eosstsWalk == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
        {
            // "." and ".." are directories to the search; following them would walk the same
            // folder again or climb out of the source.
            if (!std::strcmp(osfileinfo.szName, ".") || !std::strcmp(osfileinfo.szName, "..") ||
                osfileinfo.eosfiletypeEntry == OS_FILETYPE_SYSTEM)
            {
                continue;
            }
            if (osfileinfo.eosfiletypeEntry == OS_FILETYPE_DIRECTORY)
            {
                // Without the recurse flag a subfolder leaves no trace in the package, not even an
                // empty directory record.
                eosstsWalk = m_blRecurse ? Subdirectory(osfileinfo, a_strBase, a_i32Level) : OS_STS_SUCCESS;
            }
            else if (!IsPlainFile(osfileinfo))
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "Not packaged (link or special file)...<%s>", osfileinfo.szFullPath);
            }
            else
            {
                eosstsWalk = File(osfileinfo, a_strBase);
            }
        }
        OsFileFindClose(&osfileinfo);
        // An entry the search left out (its full path did not fit) would be
        // missing from the package without a trace: the call fails instead.
        if (eosstsWalk == OS_STS_SUCCESS && OsFileFindOverlongCount() != u32Overlong)
        {
            OS_LOG(OS_LOG_ERROR, "path does not fit...<%s>", a_strPattern.c_str());
            eosstsWalk = OS_STS_FAILURE;
        }
        return eosstsWalk;
    }

    EOSSTS Subdirectory(const OsFileInfo& a_osfileinfo, const std::string& a_strBase, int32_t a_i32Level)
    {
        // Levels start at 1, so the deepest folder walked is at OS_PACKAGE_MAXLEVEL - 1. Were the
        // limit 4, levels 1 to 3 would be walked and a subfolder found at level 3 would fail the
        // call. This bounds the recursion between Level and Subdirectory, whose frames each hold
        // path buffers. The counting walk meets the limit first, before the header is written.
        if (a_i32Level + 1 >= OS_PACKAGE_MAXLEVEL)
        {
            OS_LOG(OS_LOG_ERROR, "Directory depth overflow...<%s> %d", m_szSource, a_i32Level + 1);
            return OS_STS_FAILURE;
        }
        std::string strName = JoinName(a_strBase, a_osfileinfo.szName);
        // The folder is skipped with everything below it, and the walk goes on. Both walks make
        // the same choice here, so its files are not counted either.
        if (strName.size() >= OS_PACKAGE_NAME)
        {
            OS_LOG(OS_LOG_WARNING, "Name too long, folder not packaged...<%s>", a_osfileinfo.szFullPath);
            return OS_STS_SUCCESS;
        }
        char szPattern[OS_PATH_SIZE];
        if (!OsCfgPathJoin(szPattern, sizeof(szPattern), a_osfileinfo.szFullPath, "*"))
        {
            return OS_STS_FAILURE;
        }
        EOSSTS eossts = DirectoryRecord(strName, a_osfileinfo, a_osfileinfo.timerecordModified);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = Level(szPattern, strName, a_i32Level + 1);
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // Unlike the source folder, a subfolder is not looked up again: both of its records
            // come from the entry the search returned, so they are equal.
            eossts = DirectoryRecord(strName, a_osfileinfo, a_osfileinfo.timerecordModified);
        }
        return eossts;
    }

    // A stand-in for a file that cannot be opened: a copy of it, else a text
    // naming the failure, under a unique name in the work folder. The path
    // of the stand-in, or empty when none could be made.
    std::string StandIn(const OsFileInfo& a_osfileinfo, EOSSTS a_eosstsOpen)
    {
        std::string strFolder = OsFilePackageWorkFolder(m_szPackage);
        char szCopy[OS_PATH_SIZE];
        if (OsFileGetTempFileName(strFolder.c_str(), szCopy, "copy", sizeof(szCopy)) == OS_STS_SUCCESS)
        {
            // The empty file only reserved the name; the copy takes its place.
            OsFileDelete(szCopy, OS_FILETYPE_FILE, false, false);
            // The copy is opened here only to prove that it can be read; the caller gets its path
            // and opens it again. If the copy or this open fails, whatever was made is deleted and
            // the text takes over.
            COsFile osfileCopy;
            if (OsFileCopy(a_osfileinfo.szFullPath, szCopy) == OS_STS_SUCCESS &&
                osfileCopy.Open(szCopy, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) == OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_WARNING, "File packaged from a copy...<%s> eossts=0x%x", a_osfileinfo.szFullPath,
                       static_cast<unsigned>(a_eosstsOpen));
                return szCopy;
            }
            OsFileDelete(szCopy, OS_FILETYPE_FILE, false, false);
        }
        char szProxy[OS_PATH_SIZE];
        if (OsFileGetTempFileName(strFolder.c_str(), szProxy, "package", sizeof(szProxy)) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", strFolder.c_str());
            return std::string();
        }
        COsFile osfileProxy;
        char szText[64];
        int iText = std::snprintf(szText, sizeof(szText), s_szProxyText, static_cast<unsigned>(a_eosstsOpen));
        uint32_t u32Written = 0;
        // The file already exists, empty, because OsFileGetTempFileName created it to reserve the
        // name; it is opened for writing over that. On a failure it is closed and deleted, and the
        // empty result makes File fail, which ends the walk.
        if (osfileProxy.Open(szProxy, OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
                OS_STS_SUCCESS ||
            osfileProxy.Write(szText, static_cast<uint32_t>(iText), &u32Written) != OS_STS_SUCCESS ||
            u32Written != static_cast<uint32_t>(iText))
        {
            OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", szProxy);
            osfileProxy.Close();
            OsFileDelete(szProxy, OS_FILETYPE_FILE, false, false);
            return std::string();
        }
        OS_LOG(OS_LOG_WARNING, "File packaged as a proxy text...<%s> eossts=0x%x", a_osfileinfo.szFullPath,
               static_cast<unsigned>(a_eosstsOpen));
        return szProxy;
    }

    EOSSTS Progress(const char* a_szPath)
    {
        // Entry calls this itself only for empty files; for the others OsFileSplitWrite is given
        // the callback and the shared m_progress. A result other than success cancels: it travels
        // up through the walk and makes OsFilePackageCreate undo its work.
        if (!m_pfnProgress)
        {
            return OS_STS_SUCCESS;
        }
        SStrCpy(m_progress.szFilename, sizeof(m_progress.szFilename), a_szPath);
        m_progress.u64FileBytes = 0;
        m_progress.u64StepBytes = 0;
        EOSSTS eossts = m_pfnProgress(&m_progress);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Cancel requested...<%s>", a_szPath);
        }
        return eossts;
    }

    EOSSTS File(const OsFileInfo& a_osfileinfo, const std::string& a_strBase)
    {
        // The image test belongs to the writing walk alone; in the counting walk images are still
        // opened and their sizes counted, even when they were not asked for.
        if (IsExcluded(a_osfileinfo) || (m_blWriting && !m_blImages && IsImage(a_osfileinfo)))
        {
            return OS_STS_SUCCESS;
        }
        COsFile osfile;
        EOSSTS eosstsOpen = OpenForReading(&osfile, a_osfileinfo.szFullPath);
        if (!m_blWriting)
        {
            uint64_t u64Size = 0;
            if (eosstsOpen != OS_STS_SUCCESS)
            {
                char szText[64];
                // snprintf returns the length without the terminator, which is the number of bytes
                // StandIn writes for the proxy text. A file that cannot be opened therefore does
                // not fail the counting walk.
                m_u64Counted += static_cast<uint64_t>(
                    std::snprintf(szText, sizeof(szText), s_szProxyText, static_cast<unsigned>(eosstsOpen)));
                return OS_STS_SUCCESS;
            }
            EOSSTS eossts = osfile.Size64(&u64Size);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_osfileinfo.szName);
                return eossts;
            }
            m_u64Counted += u64Size;
            return OS_STS_SUCCESS;
        }
        std::string strName = JoinName(a_strBase, a_osfileinfo.szName);
        if (strName.size() >= OS_PACKAGE_NAME)
        {
            OS_LOG(OS_LOG_WARNING, "Name too long, file not packaged...<%s>", a_osfileinfo.szFullPath);
            return OS_STS_SUCCESS;
        }
        // Empty means that the file itself is packaged. Otherwise this is a temporary file that
        // this method owns and must delete on each way out.
        std::string strStandIn;
        if (eosstsOpen != OS_STS_SUCCESS)
        {
            strStandIn = StandIn(a_osfileinfo, eosstsOpen);
            if (strStandIn.empty() || osfile.Open(strStandIn.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ,
                                                  OS_FILESHARE_READ) != OS_STS_SUCCESS)
            {
                if (!strStandIn.empty())
                {
                    OsFileDelete(strStandIn.c_str(), OS_FILETYPE_FILE, false, false);
                }
                return OS_STS_FAILURE;
            }
        }
        EOSSTS eossts = Entry(&osfile, a_osfileinfo, strName, strStandIn.empty() ? a_osfileinfo.szFullPath
                                                                                : strStandIn.c_str());
        if (!strStandIn.empty())
        {
            OsFileDelete(strStandIn.c_str(), OS_FILETYPE_FILE, false, false);
        }
        return eossts;
    }

    // The record of an open file and its stream; the file is closed first so
    // that the stream writer opens it on its own.
    EOSSTS Entry(COsFile* a_posfile, const OsFileInfo& a_osfileinfo, const std::string& a_strName,
                 const char* a_szData)
    {
        uint64_t u64Size = 0;
        EOSSTS eossts = a_posfile->Size64(&u64Size);
        a_posfile->Close();
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_osfileinfo.szName);
            return eossts;
        }
        OsFilePackageChunk chunk{};
        // The size known now is only provisional for a file with contents: the stream may be
        // shorter or longer, and its length is known once it has been written.
        chunk.u64Size = u64Size;
        SStrCpy(chunk.szFilename, sizeof(chunk.szFilename), a_strName.c_str());
        chunk.u32OsFileType = OS_FILETYPE_FILE;
        chunk.u32OsFileAccess = static_cast<uint32_t>(a_osfileinfo.eosfileaccessEntry);
        chunk.ostimerecordAccessed = a_osfileinfo.timerecordModified;
        chunk.ostimerecordModified = a_osfileinfo.timerecordModified;
        // The start of the record is noted before it is written, since the size is patched in at
        // this offset later.
        uint64_t u64Position = 0;
        eossts = m_posfilePackage->GetFilePointer64(&u64Position);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = WriteRecord(chunk);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        // An empty file has no stream; its record keeps size 0, and the callback is told here
        // because no stream writer runs to do it.
        if (!u64Size)
        {
            return Progress(a_osfileinfo.szFullPath);
        }
        uint64_t u64Written = 0;
        eossts = OsFileSplitWrite(m_posfilePackage, &u64Written, a_szData, m_u32Method, m_pfnProgress, &m_progress);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Compress failed...<%s>", a_szData);
            return eossts;
        }
        // The record's size becomes the length of the stream behind it.
        uint8_t au8[8];
        OsBytesPutU64(au8, u64Written);
        uint32_t u32Written = 0;
        // The 8 bytes go to the very start of the record, so OsFilePackageChunkEncode must keep
        // the size as the first field, in the byte order of OsBytesPutU64. For a 5000-byte file
        // with its record at offset 1000 and a stream of 1200 bytes, 5000 is overwritten by 1200,
        // and the next record is found at 1000 + OS_PACKAGE_CHUNK + 1200.
        eossts = m_posfilePackage->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64Position));
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = m_posfilePackage->Write(au8, sizeof(au8), &u32Written);
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // Back to the end, or the next record would overwrite this one just behind its size
            // field.
            eossts = m_posfilePackage->SetFilePointer64(OS_FILEPOINTER_END, 0);
        }
        if (eossts != OS_STS_SUCCESS || u32Written != sizeof(au8))
        {
            OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", m_szSource);
            return eossts != OS_STS_SUCCESS ? eossts : OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }

    COsFile* m_posfilePackage;
    const char* m_szPackage;
    const char* m_szSource;
    bool m_blImages;
    bool m_blRecurse;
    uint32_t m_u32Method;
    OsFilePackageProgressCallback m_pfnProgress;
    // Shared by all files of the writing walk: the total is set once between the walks, while
    // Progress resets only the name and the per-file and per-step counts.
    OsFilePackageProgress m_progress;
    bool m_blWriting = false;
    // It only grows and is not reset by Walk, so a second counting walk on the same writer would
    // add to the first.
    uint64_t m_u64Counted = 0;
};

// Reads the header of a package being appended to and walks its records to
// its end: the header as found and the name of its first directory record.
// 1 (logged) when it is not a package or is damaged.
EOSSTS ScanPackage(COsFile* a_posfile, const char* a_szPackage, uint64_t a_u64Size, uint8_t a_au8Header[OS_PACKAGE_HEADER],
                   OsFilePackageHeader* a_pheader, std::string* a_pstrFirstDirectory)
{
    uint32_t u32Read = 0;
    EOSSTS eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = a_posfile->Read(a_au8Header, OS_PACKAGE_HEADER, &u32Read);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    // Decoding comes before the length check, which is fine with a short read because the caller
    // passes a zeroed buffer; the fields are not used until the length and the tag have been
    // checked.
    OsFilePackageHeaderDecode(a_au8Header, a_pheader);
    if (u32Read != OS_PACKAGE_HEADER || std::memcmp(a_pheader->au8Tag, g_szOsPackageTag, 8) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "Not a package file...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    uint64_t u64Offset = 0;
    // Both sizes come from the file itself. One below what this code writes is refused, which also
    // makes each turn of the loop below move forward, so the scan ends.
    if (a_pheader->u32OsFilePackageHeader < OS_PACKAGE_HEADER || a_pheader->u32OsFilePackageChunk < OS_PACKAGE_CHUNK ||
        !OsFilePackageAdvance(&u64Offset, a_pheader->u32OsFilePackageHeader, a_u64Size))
    {
        OS_LOG(OS_LOG_ERROR, "Corrupt package file...%s (header %u, record %u)", a_szPackage,
               a_pheader->u32OsFilePackageHeader, a_pheader->u32OsFilePackageChunk);
        return OS_STS_FAILURE;
    }
    a_pstrFirstDirectory->clear();
    bool blFirstDirectory = true;
    while (u64Offset < a_u64Size)
    {
        OsFilePackageChunk chunk;
        if (OsFilePackageReadRecord(a_posfile, u64Offset, a_szPackage, &chunk) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        // Only the first directory record counts; OsFilePackageCreate derives the root of the
        // special append kinds from its name. A package holding files alone leaves the name empty.
        if (blFirstDirectory && chunk.u32OsFileType == OS_FILETYPE_DIRECTORY)
        {
            *a_pstrFirstDirectory = chunk.szFilename;
            blFirstDirectory = false;
        }
        // One step over the record, then one over its stream. Each is checked against the file's
        // size, as a damaged length could otherwise lead past the end.
        if (!OsFilePackageAdvance(&u64Offset, a_pheader->u32OsFilePackageChunk, a_u64Size) ||
            !OsFilePackageAdvance(&u64Offset, chunk.u64Size, a_u64Size))
        {
            break;
        }
    }
    // The records must end exactly at the end of the file, because new ones are appended there and
    // would be unreachable behind a gap or a partial record.
    if (u64Offset != a_u64Size)
    {
        OS_LOG(OS_LOG_ERROR, "Corrupt package file...%s (%llu != %llu)", a_szPackage,
               static_cast<unsigned long long>(u64Offset), static_cast<unsigned long long>(a_u64Size));
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS WriteHeader(COsFile* a_posfile, const char* a_szSource, const uint8_t a_au8Header[OS_PACKAGE_HEADER])
{
    uint32_t u32Written = 0;
    EOSSTS eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "SetFilePointer64...<%s>", a_szSource);
        return eossts;
    }
    eossts = a_posfile->Write(a_au8Header, OS_PACKAGE_HEADER, &u32Written);
    if (eossts != OS_STS_SUCCESS || u32Written != OS_PACKAGE_HEADER)
    {
        OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", a_szSource);
        return eossts != OS_STS_SUCCESS ? eossts : OS_STS_FAILURE;
    }
    // Ending at the end of the file is part of the job: in a new package that is just behind the
    // header, in an appended one behind the old records, and the writing walk starts from there.
    eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_END, 0);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "SetFilePointer64...<%s>", a_szSource);
    }
    return eossts;
}

// Stored names and prefixes use "\" between components.
std::string StoredName(const char* a_sz)
{
    std::string str = a_sz ? a_sz : "";
    for (char& ch : str)
    {
        if (ch == '/')
        {
            ch = '\\';
        }
    }
    // Trailing separators go, because JoinName adds its own: "logs/new/" becomes "logs\new". A
    // null text or "/" ends up empty, meaning no prefix.
    while (!str.empty() && str.back() == '\\')
    {
        str.pop_back();
    }
    return str;
}
} // namespace

EOSSTS OsFilePackageCreate(const char* a_szPackage, const char* a_szSource, bool a_blImages,
                           eosfilepackage a_eosfilepackage, bool a_blRecurse, uint32_t a_u32Method,
                           OsFilePackageProgressCallback a_pfnProgress, const char* a_szPrefix)
{
    if (!a_szPackage || !*a_szPackage || !a_szSource || !*a_szSource)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return OS_STS_BADARGUMENT;
    }
    // The range test relies on the append kinds standing together in the enumeration, from
    // OS_FILEPACKAGE_APPEND to OS_FILEPACKAGE_APPENDNORMAL.
    bool blAppend = a_eosfilepackage >= OS_FILEPACKAGE_APPEND && a_eosfilepackage <= OS_FILEPACKAGE_APPENDNORMAL;
    // Asked before the open, which may create the file; afterwards there would be no telling
    // whether a failed append should restore the package or delete it.
    bool blExisted = OsFileExists(a_szPackage);
    COsFile osfilePackage;
    EOSSTS eossts = blAppend ? osfilePackage.Open(a_szPackage, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE,
                                                  OS_FILESHARE_READWRITE)
                             : osfilePackage.Open(a_szPackage, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE,
                                                  OS_FILESHARE_WRITE);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", a_szPackage);
        return eossts;
    }
    uint64_t u64OldSize = 0;
    eossts = osfilePackage.Size64(&u64OldSize);
    // No return here: the status makes the following steps skip, and the common exit below closes
    // the package and deletes it if it was not there before.
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Size64 failed...<%s>", a_szPackage);
    }
    uint8_t au8OldHeader[OS_PACKAGE_HEADER] = {};
    OsFilePackageHeader header{};
    std::memcpy(header.au8Tag, g_szOsPackageTag, 8);
    header.u32OsFilePackageHeader = OS_PACKAGE_HEADER;
    header.u32OsFilePackageChunk = OS_PACKAGE_CHUNK;
    std::string strRoot;
    // An existing but empty file is not scanned; it keeps the fresh header and is filled like a
    // new package.
    if (eossts == OS_STS_SUCCESS && blAppend && u64OldSize)
    {
        std::string strFirstDirectory;
        if (ScanPackage(&osfilePackage, a_szPackage, u64OldSize, au8OldHeader, &header, &strFirstDirectory) !=
            OS_STS_SUCCESS)
        {
            // Not ours to change: left exactly as it was.
            return OS_STS_FAILURE;
        }
        if (!strFirstDirectory.empty())
        {
            // With "data" as the first directory the roots are "data\extra", "data_locallow" and
            // "data_normal". A plain append leaves the root empty, so Walk uses the prefix.
            switch (a_eosfilepackage)
            {
            case OS_FILEPACKAGE_APPENDEXTRA: strRoot = strFirstDirectory + "\\extra"; break;
            case OS_FILEPACKAGE_APPENDLOCALLOW: strRoot = strFirstDirectory + "_locallow"; break;
            case OS_FILEPACKAGE_APPENDNORMAL: strRoot = strFirstDirectory + "_normal"; break;
            default: break;
            }
        }
    }
    bool blTouched = false;
    CPackageWriter writer(&osfilePackage, a_szPackage, a_szSource, a_blImages, a_blRecurse, a_u32Method,
                          a_pfnProgress);
    std::string strPrefix = StoredName(a_szPrefix);
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = writer.Walk(false, strRoot, strPrefix);
    }
    if (eossts == OS_STS_SUCCESS)
    {
        writer.SetTotal(writer.Counted());
        // The header total covers the whole package, the progress total only this call: appending
        // 500 counted bytes to a package with 3000 gives 3500 in the header and 500 for the
        // callback.
        header.u64TotalOriginalBytes += writer.Counted();
        uint8_t au8Header[OS_PACKAGE_HEADER];
        OsFilePackageHeaderEncode(header, au8Header);
        // Set before the write, not after it, since a failed write may already have changed part
        // of the header and then needs undoing.
        blTouched = true;
        eossts = WriteHeader(&osfilePackage, a_szSource, au8Header);
    }
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = writer.Walk(true, strRoot, strPrefix);
    }
    if (eossts == OS_STS_SUCCESS || !blTouched)
    {
        osfilePackage.Close();
        // Only a counting walk or size query that failed gets here with an error. An existing
        // package opened for append is left alone, as nothing was written to it; otherwise the
        // file is deleted.
        if (eossts != OS_STS_SUCCESS && !(blAppend && blExisted))
        {
            OsFileDelete(a_szPackage, OS_FILETYPE_FILE, false, false);
        }
        return eossts;
    }
    if (blAppend && blExisted)
    {
        // The package as it was: its old length, then its old header.
        bool blRestored = osfilePackage.SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64OldSize)) ==
                              OS_STS_SUCCESS &&
                          osfilePackage.SetEndOfFile() == OS_STS_SUCCESS &&
                          (!u64OldSize || WriteHeader(&osfilePackage, a_szPackage, au8OldHeader) == OS_STS_SUCCESS);
        // A failed restore is only logged; the caller still gets the error that made the create
        // fail. With an old size of 0 there is no old header to write, and cutting the file back
        // to empty is enough.
        if (!blRestored)
        {
            OS_LOG(OS_LOG_ERROR, "Restore failed...<%s>", a_szPackage);
        }
        osfilePackage.Close();
        return eossts;
    }
    osfilePackage.Close();
    OsFileDelete(a_szPackage, OS_FILETYPE_FILE, false, false);
    return eossts;
}

EOSSTS COsFile::PackageCreate(const char* a_szPackage, const char* a_szSource, bool a_blImages,
                              eosfilepackage a_eosfilepackage, bool a_blRecurse, uint32_t a_u32Method,
                              OsFilePackageProgressCallback a_pfnProgress, const char* a_szPrefix)
{
    // The object's own file is not used: the package is opened by a local COsFile in
    // OsFilePackageCreate. The check only refuses an object without its implementation.
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsFilePackageCreate(a_szPackage, a_szSource, a_blImages, a_eosfilepackage, a_blRecurse, a_u32Method,
                               a_pfnProgress, a_szPrefix);
}
