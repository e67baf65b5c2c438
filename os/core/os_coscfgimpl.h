// The configuration's implementation: the item table and the buffers the
// items point into. Internal to the configuration units.
#pragma once

#include "os_coscfg.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <new>

class COsFile;

class COsCfgImpl
{
public:
    // The temporary form used while the services start: zero-filled, entity,
    // unique name and log-directory status only.
    COsCfgImpl(const char* a_szUniqueName, eoscfgentity a_eoscfgentity);
    ~COsCfgImpl();
    COsCfgImpl(const COsCfgImpl&) = delete;
    COsCfgImpl& operator=(const COsCfgImpl&) = delete;
    // The store comes zero-filled from the kernel (anonymous pages) and is
    // never cleared as a whole: only the pages a run writes are ever touched.
    static void* operator new(size_t a_sizet);
    static void* operator new(size_t a_sizet, const std::nothrow_t&) noexcept;
    static void operator delete(void* a_pv, size_t a_sizet) noexcept;

    const char* Get(uint32_t a_u32Section, uint32_t a_u32Key) const;
    EOSSTS Set(uint32_t a_u32Section, uint32_t a_u32Key, const char* a_szText);
    const char* GetByName(const char* a_szSection, const char* a_szKey) const;
    void SetHostTables(const char* a_szHostTables);

    // Fills every item (literal defaults, layout, const.ini, log settings).
    void SetDefaults();

    // Computes the directory layout. In query mode nothing is created and the
    // asked-for values are copied out (any output may be null).
    EOSSTS SetDirectories(bool a_blQuery, char* a_szRootPath, size_t a_sizetRootPath, char* a_szProgramFolder,
                          size_t a_sizetProgramFolder, char* a_szParentFolder, size_t a_sizetParentFolder,
                          char* a_szCompanyRoot, size_t a_sizetCompanyRoot);

    // The full layout once the root is known: computes every path member and
    // creates the shared folders.
    EOSSTS SetDirectoriesFull(const char* a_szModulePath, const char* a_szModuleFolder,
                              const char* a_szProgramFileName, const char* a_szProgramFolder,
                              const char* a_szOverrideRoot, bool a_blShellFolder, bool a_blOverrideRoot);

    // Fills m_szRootDirectory and the brand buffers; 1 when TQV_COMPANYNAMESHORT
    // is set but does not fit (the layout must not fall back to another company).
    EOSSTS BrandLoad();

    // Points items at the values of the shared INI file: 0, 1, or 257 when it does not exist.
    EOSSTS LoadFile();

    // The plug-in opener (os_coscfgosjit.cpp) and its close at the end.
    const char* OsjitOpen();
    void OsjitClose();

    // 1. the item table
    const char* m_aszItem[OS_CFG_SECTIONS * OS_CFG_KEYS];
    // 2. paths
    char m_szSystemDirectory[OS_PATH_SIZE];
    char m_szHomeDirectory[OS_PATH_SIZE];
    char m_szLibraryPath[OS_PATH_SIZE];
    char m_szSharedRootWriteableDirectory[OS_PATH_SIZE];
    char m_szSharedRootCommonDirectory[OS_PATH_SIZE];
    char m_szSharedUserRootDirectory[OS_PATH_SIZE];
    char m_szSharedCommonDirectory[OS_PATH_SIZE];
    char m_szSharedDeviceDirectory[OS_PATH_SIZE];
    char m_szSharedUserDirectory[OS_PATH_SIZE];
    char m_szRootWriteableDirectory[OS_PATH_SIZE];
    char m_szRootCommonDirectory[OS_PATH_SIZE];
    char m_szUserRootDirectory[OS_PATH_SIZE];
    char m_szCommonDirectory[OS_PATH_SIZE];
    char m_szUserDirectory[OS_PATH_SIZE];
    char m_szDriverDirectory[OS_PATH_SIZE];
    char m_szLogDirectory[OS_PATH_SIZE];
    char m_szFwDirectory[OS_PATH_SIZE];
    char m_szMurexDirectory[OS_PATH_SIZE];
    char m_szUiDirectory[OS_PATH_SIZE];
    char m_szTmpDirectory[OS_PATH_SIZE];
    char m_szSimulatorFilename[OS_PATH_SIZE];
    char m_szConfigFilenameConstIni[OS_PATH_SIZE];
    char m_szConfigFilename[OS_PATH_SIZE];
    char m_szSharedConfigFilenameConstIni[OS_PATH_SIZE];
    char m_szSharedConfigFilename[OS_PATH_SIZE];
    char m_szLogFilename[OS_PATH_SIZE];
    char m_szGuiFilename[OS_PATH_SIZE];
    char m_szDesktopDirectory[OS_PATH_SIZE];
    char m_szSharedDesktopDirectory[OS_PATH_SIZE];
    char m_szMultimediaDirectory[OS_PATH_SIZE];
    char m_szVirtualizedDirectory[OS_PATH_SIZE];
    char m_szLocalLowDirectory[OS_PATH_SIZE];
    char m_szApplication[OS_PATH_SIZE];
    // 3. the unique name given at construction
    char m_szFudge[128];
    // 4. company folder name, model folders, program file name
    char m_szRootDirectory[OS_PATH_SIZE];
    char m_szModelDirectory[OS_PATH_SIZE];
    char m_szModelDirectoryReal[OS_PATH_SIZE];
    char m_szProgramFileName[OS_PATH_SIZE];
    // 5. the file-name part inside m_szLibraryPath
    const char* m_szLibraryName;
    // 6. log time stamp, scratch texts
    char m_szLogTimeStamp[OS_PATH_SIZE];
    char m_szTmp[OS_PATH_SIZE];
    char16_t m_szwTmp[OS_PATH_SIZE];
    // 7. the text of the shared const.ini whose lines the items point into
    char m_szFileData[65536];
    // 8.
    char m_szUnitsBehavior[11];
    // 9.
    uint8_t m_u8ForceSetAccess;
    // 10. log settings and timeouts bound to items
    char m_szLogDebug[16];
    char m_szLogFilter[128];
    char m_szDebugDisplayLength[16];
    char m_szForceSocketMonitorTimeout[16];
    char m_szForceUsbMonitorTimeout[16];
    char m_szUiTimeout[16];
    // 11. brand texts
    char m_szCompanyName[128];
    char m_szCompanyNameShort[128];
    char m_szCopyright[512];
    char m_szProductFamily[128];
    char m_szProductName[128];
    char m_szUrlCompany[512];
    char m_szUrlSupport[512];
    char m_szUrlSupportModel[512];
    char m_szMacMfgIdentity[512];
    char m_szServiceName[128];
    // 12. the lock file of the current log folder, or null
    COsFile* m_posfileLogLock;
    // 13.
    eoscfgentity m_eoscfgentity;
    // 14. 262 until the log directory has been created, then the result of creating it
    EOSSTS m_eosstsLogDirectory;
    // 15. host tables
    uint32_t m_u32HostSectionCount;
    uint32_t m_u32HostTagCount;
    const OsCfgTableRow* m_poscfgHostSection;
    const OsCfgTableRow* m_poscfgHostTag;
    const char* const* m_pszHostData;
    // 16. the environment list (pairs of name and value, ended by a null name)
    const char** m_pszEnvPairs;
    char* m_szEnvBlock;
    // 17. the version record
    OsCfgVersion m_oscfgversion;
    // 18. the plug-in library, its cached reply and entry
    COsFile* m_posfileOsjit;
    char* m_szOsjitReply;
    void* m_pfnOsjitEntry;
    // 19. 1 when const.ini changed Version.MajorNum or Version.MinorNum
    uint8_t m_u8VersionOverridden;
    // 20. the text of the brand resource
    char m_szBrand[2048];
    // 21. true once Set stored an item in the table since it was last cleared
    bool m_blItemsStored;
};

// Holds this run's "log.lock" open and removes the log folders of earlier
// runs that are an hour old and whose lock no running process holds.
void OsCfgLogBackup(COsCfgImpl* a_pimpl);

// Sets the folder entry's modified time to the newest of its own and of every
// ".log" file below it.
struct OsFileInfo;
void OsCfgLogFolderNewest(OsFileInfo* a_posfileinfo);

// Opens the file at the path (open(2) flags and mode) from its folder, which
// the file unit reaches without following a link planted in an open folder;
// the file itself is never a followed link and the open never blocks. The
// descriptor, or -1 with errno (ELOOP for a link on the way, logged).
int OsCfgOpenInOpenTree(const char* a_szPath, int a_iFlags, mode_t a_mode);

// Opens a configuration file that may lie in the open folders, for reading:
// only a regular file, opened without following a link and without blocking
// (a planted FIFO never hangs the reader), and, in a process running as root,
// only a file owned by root. The descriptor, or -1 with errno (ENOENT when the
// file does not exist; a refusal is logged).
int OsCfgOpenConfigFile(const char* a_szPath);
