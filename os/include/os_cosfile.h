// Files, directories and paths. Paths are UTF-8 and use "/"; the helpers
// accept "/" and "\" on input and emit "/".
#pragma once

#include "os_costime.h"
#include "os_types.h"

#include <cstdarg>
#include <cstdint>
#include <initializer_list>

// The one path separator the helpers emit.
constexpr char OS_FILE_SEPARATOR = '/';

enum eosfiletype : int32_t
{
    OS_FILETYPE_DIRECTORY = 1,
    OS_FILETYPE_FILE = 2,
    OS_FILETYPE_SYSTEM = 3, // a special file: device, FIFO, socket
};

// How Open treats an existing or missing file.
enum eosfileopen : int32_t
{
    OS_FILEOPEN_CREATE = 1,    // create always (truncates)
    OS_FILEOPEN_EXISTING = 2,  // open existing
    OS_FILEOPEN_ALWAYS = 3,    // open always (creates when missing)
    OS_FILEOPEN_TEMPORARY = 4, // create always, deleted at Close
    OS_FILEOPEN_DIRECTORY = 5, // open an existing directory
};

// Access of an open file; as an attribute 1 read-only, 3 read-write.
enum eosfileaccess : int32_t
{
    OS_FILEACCESS_READ = 1,
    OS_FILEACCESS_WRITE = 2,
    OS_FILEACCESS_READWRITE = 3,
    OS_FILEACCESS_NONE = 4,
};

// What other openers of the same file may do meanwhile.
enum eosfileshare : int32_t
{
    OS_FILESHARE_NONE = 1,
    OS_FILESHARE_READ = 2,
    OS_FILESHARE_WRITE = 3,
    OS_FILESHARE_READWRITE = 4,
};

enum eosfilepointer : int32_t
{
    OS_FILEPOINTER_BEGIN = 1,
    OS_FILEPOINTER_CURRENT = 2,
    OS_FILEPOINTER_END = 3,
};

// Number of byte-range locks one file object can hold at once.
constexpr uint32_t OS_FILE_LOCKSLOTS = 64;

class COsFileImpl;
class COsFile;
class COsPlatFileReplace;

// States of a tracked file of a folder watch.
enum eosfilemonitorstate : uint32_t
{
    OS_FILEMONITOR_ADDED = 1,
    OS_FILEMONITOR_REMOVED = 2,
    OS_FILEMONITOR_CHANGED = 3,
    OS_FILEMONITOR_UNCHANGED = 4,
};

// One tracked file of a folder watch, as MonitorGetChanges hands it out
// (chained through pNext, the last one null). A change is judged by the size
// and a 64-bit hash of the whole content.
struct OsFileMonitorEntry
{
    OsFileMonitorEntry* pNext;
    char szPath[OS_PATH_SIZE]; // the file's full path
    eosfilemonitorstate eosfilemonitorstateEntry;
    uint64_t u64Size;
    uint64_t u64Hash;
    uint8_t u8Seen; // used during a scan
};

// Called by a watch with the watching object; it reads what it needs through
// COsFile::MonitorInfo. A result of OS_STS_CANCELLED (8) ends the watch.
using OsFileMonitorCallback = int32_t (*)(COsFile* a_posfile);

// Patterns a folder watch keeps; further ones are ignored (and logged).
constexpr uint32_t OS_FILEMONITOR_PATTERNS = 32;
struct OsFilePackageProgress;
using OsFilePackageProgressCallback = EOSSTS (*)(OsFilePackageProgress* a_pprogress);
enum eosfilepackage : int32_t;

// One open file: 64-bit positions, formatted writes through a private buffer
// and up to 64 byte-range locks that other objects and processes see.
class COsFile
{
public:
    COsFile();
    ~COsFile();
    COsFile(const COsFile&) = delete;
    COsFile& operator=(const COsFile&) = delete;

    // 0, or 3 (also for a name of OS_PATH_SIZE bytes or more), 1, 257, 258
    // (also for a link planted in an open folder on the way), 259, 260
    // (another opener does not share the file; nothing was truncated).
    // Temporary files are deleted at Close by the absolute name taken here,
    // and only while that name still is the open file.
    EOSSTS Open(const char* a_szFilename, eosfileopen a_eosfileopen, eosfileaccess a_eosfileaccess,
                eosfileshare a_eosfileshare);
    EOSSTS Close();
    bool IsOpen() const;
    EOSSTS GetName(char* a_szName, size_t a_sizetName) const;

    EOSSTS Read(void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32Read);
    EOSSTS Write(const void* a_pBuffer, uint32_t a_u32Bytes, uint32_t* a_pu32Written);
    int Printf(const char* a_szFormat, ...) __attribute__((format(printf, 2, 3)));
    int VPrintf(const char* a_szFormat, va_list a_valist);
    int32_t SetPrintfBufferSize(uint32_t a_u32Size);

    EOSSTS Flush();
    EOSSTS SetEndOfFile();
    EOSSTS Seek(eosfilepointer a_eosfilepointer, int32_t a_i32Distance);
    EOSSTS SetFilePointer64(eosfilepointer a_eosfilepointer, int64_t a_i64Distance);
    EOSSTS GetFilePointer(uint32_t* a_psizetBytes);
    EOSSTS GetFilePointer64(uint64_t* a_pu64Bytes);
    EOSSTS Size(uint32_t* a_psizetBytes);
    EOSSTS Size64(uint64_t* a_pu64Bytes);

    // Times in UTC; file times in 100-ns units since 1601. The creation time
    // cannot be set here: SetFileTimes sets last access and last write.
    EOSSTS GetFileTimes(OsTimeRecord* a_ptimerecordAccessed, OsTimeRecord* a_ptimerecordModified);
    EOSSTS GetFileTime(uint64_t* a_pu64Accessed, uint64_t* a_pu64Modified);
    EOSSTS SetFileTimes(const OsTimeRecord* a_ptimerecordAccessed, const OsTimeRecord* a_ptimerecordModified);

    // Byte-range locks, retried every 100 ms up to the time-out: 0, 1 or 4 (held elsewhere).
    EOSSTS Lock(uint32_t a_u32Offset, uint32_t a_sizetRegion, int32_t a_i32TimeoutMs, const char* a_szName,
                bool a_blLogBusy);
    EOSSTS Unlock(uint32_t a_u32Offset, uint32_t a_sizetRegion);
    EOSSTS TryLock(uint32_t a_u32Offset, uint32_t a_sizetRegion);

    // The descriptor while open, else -1 (for the platform layer's own calls).
    int GetDescriptor() const;

    // One shared library per object (os_cosfilelibrary.h): OS_FILEOPEN_CREATE
    // loads it, OS_FILEOPEN_EXISTING takes a module already loaded; the
    // suffix "+xx" gives a second name to try. 0, 1, 3.
    EOSSTS SharedLibraryLoad(const char* a_szLibrary, eosfileopen a_eosfileopen, const char* a_szAlternate,
                             uint32_t a_u32Flags);
    // A procedure of the library held (module -1) or of the module given; kind
    // 1 plain name, 2 template callback, 3 simulation callback. Null when not found.
    void* SharedLibraryGetProc(const char* a_szProcedure, void* a_pvModule, int32_t a_i32Kind);
    void SharedLibraryFree();
    bool IsLibraryLoaded() const;

    // Watching one file or one folder (os_cosfilemonitor*.cpp). The callback
    // is called once at once on the caller's thread (in-callback flag set),
    // then from the watch's own threads: after each real change (status 0),
    // and with status 257 when the watch fails. A file watch sees a new
    // last-write time; a folder watch sees files matching one of the
    // ";"-separated patterns ("*" and "?", against the lower-case name; none:
    // "*") that are added, removed or whose size or content changed.
    // 0 started (or already watching this path), 1 watching another path or
    // failed, 257 the file or folder does not exist.
    EOSSTS MonitorFile(const char* a_szTag, const char* a_szPath, OsFileMonitorCallback a_pfnCallback,
                       void* a_pvUser);
    EOSSTS MonitorFolder(const char* a_szTag, const char* a_szFolder, const char* a_szPatterns,
                         OsFileMonitorCallback a_pfnCallback, void* a_pvUser);
    // Ends the watch and frees it. From inside the callback it only asks the
    // watch to end: its threads end by themselves once the callback returns,
    // and a later MonitorStop (or the object's end) frees what is left.
    void MonitorStop();
    // Any output may be null; the watched path (a folder followed by "/*") is
    // copied when buffer and size are given. 0, or 1 without an implementation.
    EOSSTS MonitorInfo(bool* a_pblInCallback, char* a_szPath, size_t a_sizetPath, EOSSTS* a_peosstsStatus,
                       OsFileMonitorCallback* a_ppfnCallback, void** a_ppvUser);
    // Scans the folder and answers whether anything was added, changed or
    // removed since the last scan; with a list address it first frees the
    // list found there, then hands out a copy of every tracked file. Inside
    // the callback of a change it does not scan again: the copy shows the
    // states of the scan that called back, removed files included. A file
    // watch answers true and copies nothing.
    bool MonitorGetChanges(OsFileMonitorEntry** a_pposfilemonitorentry);
    // Frees a list of MonitorGetChanges (null is fine) and drops the removed files.
    void MonitorFreeChanges(OsFileMonitorEntry** a_pposfilemonitorentry);

    // Desktop helpers (os_cosfiledesktop.cpp). ConsolePrint writes the text
    // to standard error; the colour escapes "ESC[30m".."ESC[37m",
    // "ESC[41m".."ESC[46m", "ESC[1m" and "ESC[0m" become ANSI codes on a
    // terminal and vanish otherwise; another escape is written as text
    // without its ESC. At most 8,191 characters are written.
    void ConsolePrint(const char* a_szText);
    // Writes the prompt (in the colour when a code is given, through
    // ConsolePrint; else plainly to standard output) and reads one line of
    // standard input into the buffer (the line end kept): the buffer, or null
    // at the end of input or on an error.
    char* ConsolePrompt(const char* a_szColour, const char* a_szPrompt, char* a_szAnswer, size_t a_sizetAnswer);
    // Starts playing the sound file without waiting: 0, 1 no player or it
    // could not start, 3 null name. The second argument has no effect.
    EOSSTS PlaySound(const char* a_szSoundName, uint32_t a_u32Unused);

    // Package files (os_cosfilepackage.h); the object only lends its
    // implementation and is not the package itself.
    EOSSTS PackageCreate(const char* a_szPackage, const char* a_szSource, bool a_blImages,
                         eosfilepackage a_eosfilepackage, bool a_blRecurse, uint32_t a_u32Method,
                         OsFilePackageProgressCallback a_pfnProgress, const char* a_szPrefix);
    EOSSTS PackageExtract(const char* a_szDestination, const char* a_szPackage, bool a_blKeep,
                          OsFilePackageProgressCallback a_pfnProgress, bool a_blDump);

    COsFileImpl* m_posfileimpl;
};

// Keys OsFileSendKey can type.
enum eosFileKey : int32_t
{
    OS_FILEKEY_F12 = 1,
};

// Types the key with the modifiers held (Shift, Ctrl, Alt pressed in that
// order, released after it): 0, or 1 when the key is unknown or an event
// could not be sent; modifiers already pressed are released again before
// 1 is answered. This platform has no input back end: the answer is 1.
EOSSTS OsFileSendKey(eosFileKey a_eosFileKey, bool a_blShift, bool a_blCtrl, bool a_blAlt);

// Sends the bytes unchanged to the printer as one raw document "My
// Document": 0 when the spooler took them all, else 1 (no spooler, unknown
// printer, refused job).
EOSSTS OsFilePrintRaw(const char* a_szPrinter, const void* a_pvData, uint32_t a_u32Bytes);

// Forgets the sound player found by the first PlaySound (at services stop).
void OsFileSoundUnload();

// The console colour model: the 8-bit attribute (foreground blue 0x01, green
// 0x02, red 0x04, intensity 0x08; background blue 0x10, green 0x20, red 0x40)
// that a piece of text beginning with a colour code gives, from the current
// attribute and the one saved at the first coloured print. The length of the
// code at the start of the piece (the text after it is written), or 0 when
// the piece begins with no known code (the attribute is left alone).
size_t OsFileConsoleAttribute(uint8_t a_u8Current, uint8_t a_u8Saved, const char* a_szPiece, uint8_t* a_pu8New);
// The ANSI sequence that shows the attribute (a reset when it is the saved one).
void OsFileConsoleAnsi(uint8_t a_u8Attribute, uint8_t a_u8Saved, char* a_szOut, size_t a_sizetOut);

// Reads a whole file under a lock on byte 0 (a negative time-out: no lock).
// With a nonzero buffer size a_pvDestination is that buffer, which receives at
// most size - 1 bytes and a terminating zero (2 when the file is larger);
// with size 0 it is a char** that receives a new tracked block (OsMemFree).
// 0, 1, 2, or 5 when the lock was not obtained in time.
EOSSTS OsLogReadFile(const char* a_szFilename, void* a_pvDestination, bool a_blQuiet, size_t a_sizetBuffer,
                     size_t* a_psizetRead, int32_t a_i32TimeoutMs);
// Replaces a whole file by the text under a lock on byte 0: 0, 1, or 5.
EOSSTS OsLogWriteFile(const char* a_szFilename, const char* a_szText, bool a_blQuiet, bool a_blFlush,
                      int32_t a_i32TimeoutMs);

// A directory entry found by OsFileFindFirst / OsFileFindNext.
struct OsFileInfo
{
    char szName[OS_PATH_SIZE];
    char szNameLower[OS_PATH_SIZE];
    char szFullPath[OS_PATH_SIZE]; // absolute; "." and ".." entries end in "/." and "/.."
    uint32_t u32Size;              // low 32 bits of the size
    eosfiletype eosfiletypeEntry;
    eosfileaccess eosfileaccessEntry; // 1 read-only, 3 read-write
    OsTimeRecord timerecordAccessed; // UTC
    OsTimeRecord timerecordModified; // UTC
    void* pvSearch;                // open search, null when none
};

// Handed to the callback of OsFileCopyDirectory.
struct OsFileCopyInfo
{
    uint32_t u32Size;          // size of this record
    OsFileInfo* posfileinfo;   // the entry; null for a directory
    const char* szPath;        // the entry's full source path
    uint32_t u32User;          // the caller's value
};

// Answers 0 copy, 8 skip, 6 copy the directory without asking again.
using OsFileCopyCallback = EOSSTS (*)(OsFileCopyInfo* a_posfilecopyinfo);

// Open-access record of created folders and files (os_coscfg.h).
struct OsSecurityAttributes;

// Copies a file; fails when the destination exists. Keeps the permission bits
// (never set-user-id, set-group-id or sticky) and the times.
EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename);
// Copies a regular file over the target, replacing it whole: the copy is
// written to a new file beside the target and renamed over it, so a reader
// sees the old file or the whole copy, never a part of one. A symbolic link
// at the target's name is replaced, never followed; a source that is a link
// is refused. Permission bits and times as OsFileCopy. A failure leaves the
// target unchanged and nothing beside it.
EOSSTS OsFileCopyReplace(const char* a_szFilename, const char* a_szNewFilename);
// Renames without replacing (across file systems: copy then delete).
EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename);
// Copies the files of a directory, with the flag its subdirectories; links are
// copied as links, and nothing is written through a link planted in the
// destination. A path that does not fit, or an empty one, is a failure (1).
EOSSTS OsFileCopyDirectory(const char* a_szSource, const char* a_szDestination, bool a_blRecurse,
                           OsFileCopyCallback a_pfnCallback, uint32_t a_u32User);

// Creates every missing level: 0, 261 when the whole path already existed, 257, 258 or 1.
// With security attributes each created level gets them applied. The levels
// are walked from "/" through opened folders: a symbolic link is followed
// only where nobody but root or this user could have put it, and refused
// (258) at any level below; a relative path starts at the current folder,
// an empty one or one that does not fit is a failure (1).
EOSSTS OsFileCreateDirectory(const char* a_szPath, const OsSecurityAttributes* a_possecurity);

// Deletes a file or a directory; with the recurse flag a whole tree, with the
// wildcard flag every match of the pattern. Never follows a symbolic link: a
// link is removed, its target left alone, and nothing is reached through a
// link planted in an open folder. An empty path or one that does not fit
// deletes nothing (1).
EOSSTS OsFileDelete(const char* a_szPath, eosfiletype a_eosfiletype, bool a_blRecurse, bool a_blWildcard);

// True when the path exists (a link counts as itself).
bool OsFileExists(const char* a_szPath);

// For units that open, list or remove entries of the folders open to every
// user themselves: the folder is reached as every file of this layer is,
// through descriptors level by level from "/" (a relative path from the
// current folder), and a symbolic link is refused (errno ELOOP, with a log
// line) wherever another user could have put it. The caller works relative
// to the descriptor (openat, fstatat, unlinkat with O_NOFOLLOW or
// AT_SYMLINK_NOFOLLOW for the last component) and closes it.
// The folder that holds the path (O_PATH) with the last component copied
// into a_szName: the descriptor, or -1 with errno set.
int OsFileOpenParentFolder(const char* a_szPath, char* a_szName, size_t a_sizetName);
// The folder at the path itself, opened for listing (O_RDONLY | O_DIRECTORY):
// the descriptor, or -1 with errno set.
int OsFileOpenFolder(const char* a_szPath);
// Starts replacing the file at the path whole (os_platfilereplace.h) in its
// folder as reached above: false with errno set.
bool OsFileReplaceBegin(COsPlatFileReplace* a_posplatfilereplace, const char* a_szPath, uint32_t a_u32Mode);

// Directory search: a path, or a pattern in its last component ("*" any run,
// "?" any one character; nothing else is special, and names compare
// case-sensitively). 0, 257 no (more) match, 3 bad argument.
EOSSTS OsFileFindFirst(const char* a_szPath, OsFileInfo* a_posfileinfo);
EOSSTS OsFileFindNext(OsFileInfo* a_posfileinfo);
EOSSTS OsFileFindClose(OsFileInfo* a_posfileinfo);

EOSSTS OsFileGetCurrentDirectory(char* a_szDirectory, size_t a_sizetDirectory);
EOSSTS OsFileSetCurrentDirectory(const char* a_szDirectory);
// The item TmpDirectory, created on first use: 0, 3, or 2 when it does not fit the buffer.
EOSSTS OsFileGetTempDirectory(char* a_szTempDir, size_t a_sizetTempDir);
// Creates an empty file "<dir>/<prefix>XXXXXX.tmp" with a unique name: 0, 1, 3.
EOSSTS OsFileGetTempFileName(const char* a_szTempDir, char* a_szTempName, const char* a_szTempPrefix,
                             size_t a_sizetTempName);
// Read-only (1: no write bits) or normal (3: adds the owner's write bit); with
// the flag for a whole tree. Links are left alone; a file with more than one
// name is refused, as a hard link planted in an open folder could reach
// another user's file.
EOSSTS OsFileSetAccess(const char* a_szPath, eosfileaccess a_eosfileaccess, bool a_blRecurse, int32_t a_i32Depth);
// Re-applies open access to the path.
EOSSTS OsFileSetSecurity(const char* a_szPath, int32_t a_i32Kind);
// A plain copy here: there is no low-integrity browser process on this platform.
EOSSTS OsFileProtectedModeCopy(const char* a_szFilename, const char* a_szNewFilename);
// No file-system redirection exists here: always 0.
EOSSTS OsFileRedirection(bool a_blOn);

// Replaces every run of "/" and "\" by one separator; returns the input's length.
size_t OsFileNormalizeSlashes(char* a_szPath, char a_chSeparator);

// Bounded copy then normalisation: false, with a log line and the destination
// empty, when the path does not fit or an argument is missing.
bool OsFileCopyPath(char* a_szDestination, size_t a_sizetDestination, const char* a_szPath);

// Appends "/" and the component, then normalises: false, with a log line and
// the path empty, when the result does not fit or an argument is missing. An
// empty path takes the component alone (a relative path), so a path built in
// steps from a configured folder checks every step: the next step after a
// failed one would name a file of the current folder.
bool OsFilePathAppend(char* a_szPath, size_t a_sizetPath, const char* a_szComponent);

// a_szPath := the folder, then each component appended in turn: false, with a
// log line and the path empty, when the folder is empty or a step does not
// fit. For a path made from a configured folder, which must never become a
// relative one.
bool OsFilePathJoin(char* a_szPath, size_t a_sizetPath, const char* a_szFolder,
                    std::initializer_list<const char*> a_ilComponents);

// Normalises the path; the directory length (index of the last "/", or 0) and
// the name part (after it, or the whole path).
void OsFilePathSplit(char* a_szPath, size_t* a_psizetDirectory, char** a_pszName);

// Normalises and drops one trailing "/" (never the root itself); returns the length.
size_t OsFileRemoveTrailingSlash(char* a_szPath);

// Appends the shared-library extension ".so" unless present; normalises.
void OsFileAddDllExtension(char* a_szPath, size_t a_sizetPath);
// Executables carry no extension here: only normalises.
void OsFileAddExeExtension(char* a_szPath, size_t a_sizetPath);

// Absolute, normalised form of the name; the path need not exist. 0 or 1.
EOSSTS OsFileGetFullPathName(char* a_szAbsolute, size_t a_sizetAbsolute, const char* a_szName);

// True when the library (name without extension) exists with ".so" appended.
bool OsFileSharedLibraryExists(const char* a_szFilename);

// True when the text is one plain path component, safe to use as a folder or
// file name taken from outside: not empty, at most 127 bytes, no "/", "\" or
// control character, not "." or "..", and not beginning with "-".
bool OsFileIsPlainComponent(const char* a_szName);
