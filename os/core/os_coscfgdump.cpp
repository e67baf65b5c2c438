// The configuration dump: a text file for support that lists the process
// environment, the system information, the items and the directory members
// of the configuration. Nothing reads it back.
#include "os_coscfg.h"

#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_platenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Writes a readable snapshot of the process and its configuration into one text file. The entry
// point settles the folder and the file name, creates the file with owner-only rights, opens it
// and checks what was really opened before the first byte goes out. The environment follows with
// secret-looking values masked, then system information, items, host items and directories, each
// section written by its own helper through the same open file. The key ranges below are inclusive
// and steer the item section. Cutting the file at the current position comes last, since an
// existing file is overwritten in place.
constexpr uint32_t s_u32MainLastKey = 275;
constexpr uint32_t s_u32SizesFirstKey = 319;
constexpr uint32_t s_u32SizesLastKey = 369;
constexpr uint32_t s_u32JpegFirstKey = 277;
constexpr uint32_t s_u32JpegLastKey = 318;

// Writes a text whole; a diagnostic file ignores short writes.
void WriteText(COsFile* a_posfile, const char* a_szText)
{
    // The count is required by the call but not looked at, so a full disk yields a shorter dump
    // and no error.
    uint32_t u32Written = 0;
    a_posfile->Write(a_szText, static_cast<uint32_t>(std::strlen(a_szText)), &u32Written);
}

// One "name <value>" line. A name that does not fit 48 bytes comes out
// empty, and a line that does not fit the buffer is left out.
void WriteItem(COsFile* a_posfile, const char* a_szName, const char* a_szValue)
{
    char szName[48];
    SStrCpy(szName, sizeof(szName), a_szName);
    char szLine[1024];
    // The name is padded to 48 columns so that the values line up; a null value is shown as <>.
    SStrPrintf(szLine, sizeof(szLine) - 1, "%-48s <%s>\r\n", szName, a_szValue ? a_szValue : "");
    if (szLine[0])
    {
        WriteText(a_posfile, szLine);
    }
}

// The file lands in a folder other users can read: values of variables whose
// name says they hold a secret are written masked.
bool IsSecretName(const std::string& a_strVariable)
{
    // Only the part before "=" is searched, so a harmless variable whose value contains such a
    // word stays readable. Without "=", find gives npos and the whole text is taken as the name.
    std::string strName = a_strVariable.substr(0, a_strVariable.find('='));
    for (char& ch : strName)
    {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Matches anywhere in the upper-cased name, so "api_token" is caught by TOKEN, and so is
    // "KEYBOARD" by KEY. Masking too much is the price of the simple test.
    for (const char* szWord : {"PASS", "SECRET", "TOKEN", "KEY", "CREDENTIAL", "AUTH", "COOKIE"})
    {
        if (strName.find(szWord) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// The name of the first row with the id, or "0x%06x" of the id.
const char* RowName(const OsCfgTableRow* a_prow, uint32_t a_u32Id, uint32_t a_u32Shown, char* a_szOwn,
                    size_t a_sizetOwn)
{
    // The table ends at a row with a null name; a null table is allowed and leads straight to the
    // numeric form.
    for (; a_prow && a_prow->szName; ++a_prow)
    {
        if (a_prow->u32Id == a_u32Id)
        {
            return a_prow->szName;
        }
    }
    // The shown number is separate from the id because host ids carry a base offset: index 18
    // appears as 0x000012 without that offset. The result then points into the caller's buffer and
    // lasts until that buffer is used again.
    SStrPrintf(a_szOwn, a_sizetOwn, "0x%06x", a_u32Shown);
    return a_szOwn;
}

void WriteCfgInfo(COsCfg* a_poscfg, COsFile* a_posfile)
{
    // The format holds both the printed label and the conversion, so each row must suit the getter
    // that its loop calls.
    struct TextLine
    {
        const char* szFormat;
        eoscfginfo eoscfginfoId;
    };
    const TextLine atextOs[] = {
        {"OS_CFGINFO_OS_BUILDSTRING.............%s\r\n", OS_CFGINFO_OS_BUILDSTRING},
        {"OS_CFGINFO_OS_NAMESTRING..............%s\r\n", OS_CFGINFO_OS_NAMESTRING},
        {"OS_CFGINFO_OS_VERSIONSTRING...........%s\r\n", OS_CFGINFO_OS_VERSIONSTRING},
        {"OS_CFGINFO_OS_KERNELVERSIONSTRING.....%s\r\n", OS_CFGINFO_OS_KERNELVERSIONSTRING},
        {"OS_CFGINFO_OS_USERNAME................%s\r\n", OS_CFGINFO_OS_USERNAME},
    };
    for (const TextLine& line : atextOs)
    {
        // These rows must contain exactly one %s, as the format comes from the table and the
        // getter returns a string.
        a_posfile->Printf(line.szFormat, a_poscfg->InfoGetString(line.eoscfginfoId, 0, true));
    }
    // InfoGetLongLong refreshes the memory figures before the "available" ones.
    const TextLine amemory[] = {
        {"OS_CFGINFO_MEM_TOTALPHYSICAL..........%llu\r\n", OS_CFGINFO_MEM_TOTALPHYSICAL},
        {"OS_CFGINFO_MEM_AVAILABLEPHYSICAL......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEPHYSICAL},
        {"OS_CFGINFO_MEM_TOTALVIRTUAL...........%llu\r\n", OS_CFGINFO_MEM_TOTALVIRTUAL},
        {"OS_CFGINFO_MEM_AVAILABLEVIRTUAL.......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEVIRTUAL},
        {"OS_CFGINFO_MEM_TOTALPAGEFILE..........%llu\r\n", OS_CFGINFO_MEM_TOTALPAGEFILE},
        {"OS_CFGINFO_MEM_AVAILABLEPAGEFILE......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEPAGEFILE},
    };
    for (const TextLine& line : amemory)
    {
        // The cast gives the exact type that %llu expects in a variable argument list.
        a_posfile->Printf(line.szFormat,
                          static_cast<unsigned long long>(a_poscfg->InfoGetLongLong(line.eoscfginfoId, 0, true)));
    }
    a_posfile->Printf("OS_CFGINFO_MEM_LOAD...................%lu\r\n",
                      static_cast<unsigned long>(a_poscfg->InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, true)));
    // The CPU values of the first processor, numbers and flags in this order.
    const TextLine acpu[] = {
        {"OS_CFGINFO_CPU_CACHESIZE..............%d\r\n", OS_CFGINFO_CPU_CACHESIZE},
        {"OS_CFGINFO_CPU_FAMILY.................%d\r\n", OS_CFGINFO_CPU_FAMILY},
        {"OS_CFGINFO_CPU_IS_3DNOW...............%d\r\n", OS_CFGINFO_CPU_IS_3DNOW},
        {"OS_CFGINFO_CPU_IS_FPU.................%d\r\n", OS_CFGINFO_CPU_IS_FPU},
        {"OS_CFGINFO_CPU_IS_HYPERTHREADING......%d\r\n", OS_CFGINFO_CPU_IS_HYPERTHREADING},
        {"OS_CFGINFO_CPU_IS_MMX.................%d\r\n", OS_CFGINFO_CPU_IS_MMX},
        {"OS_CFGINFO_CPU_IS_POPCNT..............%d\r\n", OS_CFGINFO_CPU_IS_POPCNT},
        {"OS_CFGINFO_CPU_IS_SSE.................%d\r\n", OS_CFGINFO_CPU_IS_SSE},
        {"OS_CFGINFO_CPU_IS_SSE2................%d\r\n", OS_CFGINFO_CPU_IS_SSE2},
        {"OS_CFGINFO_CPU_IS_SSE3................%d\r\n", OS_CFGINFO_CPU_IS_SSE3},
        {"OS_CFGINFO_CPU_IS_SSE41...............%d\r\n", OS_CFGINFO_CPU_IS_SSE41},
        {"OS_CFGINFO_CPU_IS_SSE42...............%d\r\n", OS_CFGINFO_CPU_IS_SSE42},
        {"OS_CFGINFO_CPU_IS_SSE4A...............%d\r\n", OS_CFGINFO_CPU_IS_SSE4A},
        {"OS_CFGINFO_CPU_LEVEL..................%d\r\n", OS_CFGINFO_CPU_LEVEL},
        {"OS_CFGINFO_CPU_MACHINEBITS............%d\r\n", OS_CFGINFO_CPU_MACHINEBITS},
        {"OS_CFGINFO_CPU_MHZ....................%d\r\n", OS_CFGINFO_CPU_MHZ},
        {"OS_CFGINFO_CPU_MODEL..................%d\r\n", OS_CFGINFO_CPU_MODEL},
        {"OS_CFGINFO_CPU_MODELSTRING............%s\r\n", OS_CFGINFO_CPU_MODELSTRING},
        {"OS_CFGINFO_CPU_PROCESSBITS............%d\r\n", OS_CFGINFO_CPU_PROCESSBITS},
        {"OS_CFGINFO_CPU_STEPPING...............%d\r\n", OS_CFGINFO_CPU_STEPPING},
        {"OS_CFGINFO_CPU_TOTAL..................%d\r\n", OS_CFGINFO_CPU_TOTAL},
        {"OS_CFGINFO_CPU_VENDORSTRING...........%s\r\n", OS_CFGINFO_CPU_VENDORSTRING},
        {"OS_CFGINFO_CPU_HYPERVENDORSTRING......%s\r\n", OS_CFGINFO_CPU_HYPERVENDORSTRING},
    };
    for (const TextLine& line : acpu)
    {
        // The format text chooses the getter: %s asks for a string, a label with _IS_ for a flag
        // printed as 1 or 0, and the rest for a number. OS_CFGINFO_CPU_IS_SSE2 thus goes through
        // InfoGetBool. A new row needs no code here as long as its label and conversion follow
        // this pattern.
        if (std::strstr(line.szFormat, "%s"))
        {
            a_posfile->Printf(line.szFormat, a_poscfg->InfoGetString(line.eoscfginfoId, 0, true));
        }
        else if (std::strstr(line.szFormat, "_IS_"))
        {
            a_posfile->Printf(line.szFormat, a_poscfg->InfoGetBool(line.eoscfginfoId, 0, true) ? 1 : 0);
        }
        else
        {
            // Narrowed to int because the remaining rows use %d.
            a_posfile->Printf(line.szFormat, static_cast<int>(a_poscfg->InfoGetLong(line.eoscfginfoId, 0, true)));
        }
    }
}

void WriteItems(const COsCfgImpl* a_pimpl, COsFile* a_posfile)
{
    // Room for "0x", eight hexadecimal digits at most and the terminator.
    char szOwn[16];
    WriteText(a_posfile, "\r\n*** OS Library Items *************************************\r\n");
    WriteText(a_posfile, "\r\nOS_CFGSECTION_MAIN\r\n");
    // Starts at 1 and includes the last key. A key without a row in the name table is still
    // listed, under its number.
    for (uint32_t u32Key = 1; u32Key <= s_u32MainLastKey; ++u32Key)
    {
        WriteItem(a_posfile, RowName(g_aoscfgkey, u32Key, u32Key, szOwn, sizeof(szOwn)),
                  a_pimpl->Get(OS_CFGSECTION_MAIN, u32Key));
    }
    WriteText(a_posfile, "\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\n");
    // Keys 319 to 369 come out as N00 to N50; the number is the offset from the first key.
    for (uint32_t u32Key = s_u32SizesFirstKey; u32Key <= s_u32SizesLastKey; ++u32Key)
    {
        char szName[8];
        SStrPrintf(szName, sizeof(szName), "N%02u", u32Key - s_u32SizesFirstKey);
        WriteItem(a_posfile, szName, a_pimpl->Get(OS_CFGSECTION_SUPPORTEDSIZES, u32Key));
    }
    WriteText(a_posfile, "\r\nOS_CFGSECTION_TQV_ALL\r\n");
    for (uint32_t u32Key = s_u32JpegFirstKey; u32Key <= s_u32JpegLastKey; ++u32Key)
    {
        // A luminance and a chrominance table per quality 0 to 100 in steps of 5.
        uint32_t u32Index = u32Key - s_u32JpegFirstKey;
        char szName[48];
        // An even index is the Y table and an odd one CBCR, two per quality step. Key 280 has
        // index 3, hence CBCR and 3 / 2 * 5 = 5, shown as CBCR_05. The last key, 318, has index 41
        // and gives CBCR_100.
        SStrPrintf(szName, sizeof(szName), "OS_CFGTAG_JPEGQUANTIZATION_%s_%02u", (u32Index % 2) ? "CBCR" : "Y",
                   (u32Index / 2) * 5);
        WriteItem(a_posfile, szName, a_pimpl->Get(OS_CFGSECTION_TQV_ALL, u32Key));
    }
}

void WriteHostItems(const COsCfgImpl* a_pimpl, COsFile* a_posfile)
{
    // Without host data the section shrinks to one line saying so, and the host tables are not
    // touched.
    if (!a_pimpl->m_pszHostData)
    {
        WriteText(a_posfile, "\r\n*** There are no local items ************************\r\n");
        return;
    }
    WriteText(a_posfile, "\r\n*** Local Items *************************************\r\n");
    char szOwn[16];
    char szLine[1024];
    // Index 0 is skipped and the count is an exclusive bound: a count of 4 lists the sections 1, 2
    // and 3.
    for (uint32_t u32Section = 1; u32Section < a_pimpl->m_u32HostSectionCount; ++u32Section)
    {
        SStrPrintf(szLine, sizeof(szLine) - 1, "\r\n[%s]\r\n",
                   RowName(a_pimpl->m_poscfgHostSection, OS_CFG_HOSTBASE + u32Section, u32Section, szOwn,
                           sizeof(szOwn)));
        // Written before the tag loop, which reuses the buffer that the section name may have been
        // formatted into.
        WriteText(a_posfile, szLine);
        // Every section is crossed with every tag, so pairs without a value appear as well.
        // Lookups use the base plus the index, while the fallback name shows the index alone.
        for (uint32_t u32Tag = 1; u32Tag < a_pimpl->m_u32HostTagCount; ++u32Tag)
        {
            WriteItem(a_posfile,
                      RowName(a_pimpl->m_poscfgHostTag, OS_CFG_HOSTBASE + u32Tag, u32Tag, szOwn, sizeof(szOwn)),
                      a_pimpl->Get(OS_CFG_HOSTBASE + u32Section, OS_CFG_HOSTBASE + u32Tag));
        }
    }
}

void WriteDirectories(const COsCfgImpl* a_pimpl, COsFile* a_posfile)
{
    // Rows point at the live buffers of the configuration, so the table copies no text and has to
    // be used while that object exists.
    struct Member
    {
        const char* szName; // null ends a group
        const char* szText;
    };
    const COsCfgImpl& impl = *a_pimpl;
// Takes the printed label from the member's own spelling, so a renamed member changes its label in
// the dump too. m_szLibraryName is written out by hand because it may be null.
#define OS_CFGDUMP_MEMBER(name) {#name, impl.name}
    const Member amember[] = {
        OS_CFGDUMP_MEMBER(m_szSystemDirectory), OS_CFGDUMP_MEMBER(m_szHomeDirectory),
        OS_CFGDUMP_MEMBER(m_szLibraryPath), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szSharedRootWriteableDirectory), OS_CFGDUMP_MEMBER(m_szSharedRootCommonDirectory),
        OS_CFGDUMP_MEMBER(m_szSharedUserRootDirectory), OS_CFGDUMP_MEMBER(m_szSharedCommonDirectory),
        OS_CFGDUMP_MEMBER(m_szSharedDeviceDirectory), OS_CFGDUMP_MEMBER(m_szSharedUserDirectory), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szRootWriteableDirectory), OS_CFGDUMP_MEMBER(m_szRootCommonDirectory),
        OS_CFGDUMP_MEMBER(m_szUserRootDirectory), OS_CFGDUMP_MEMBER(m_szCommonDirectory),
        OS_CFGDUMP_MEMBER(m_szUserDirectory), OS_CFGDUMP_MEMBER(m_szDriverDirectory),
        OS_CFGDUMP_MEMBER(m_szLogDirectory), OS_CFGDUMP_MEMBER(m_szFwDirectory),
        OS_CFGDUMP_MEMBER(m_szMurexDirectory), OS_CFGDUMP_MEMBER(m_szUiDirectory),
        OS_CFGDUMP_MEMBER(m_szTmpDirectory), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szSimulatorFilename), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szConfigFilenameConstIni), OS_CFGDUMP_MEMBER(m_szConfigFilename),
        OS_CFGDUMP_MEMBER(m_szSharedConfigFilenameConstIni), OS_CFGDUMP_MEMBER(m_szSharedConfigFilename),
        OS_CFGDUMP_MEMBER(m_szLogFilename), OS_CFGDUMP_MEMBER(m_szGuiFilename), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szDesktopDirectory), OS_CFGDUMP_MEMBER(m_szSharedDesktopDirectory),
        OS_CFGDUMP_MEMBER(m_szMultimediaDirectory), OS_CFGDUMP_MEMBER(m_szVirtualizedDirectory), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szApplication), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szFudge), OS_CFGDUMP_MEMBER(m_szRootDirectory), OS_CFGDUMP_MEMBER(m_szModelDirectory),
        OS_CFGDUMP_MEMBER(m_szModelDirectoryReal), OS_CFGDUMP_MEMBER(m_szProgramFileName),
        {"m_szLibraryName", impl.m_szLibraryName ? impl.m_szLibraryName : ""},
        OS_CFGDUMP_MEMBER(m_szLogTimeStamp), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szTmp), OS_CFGDUMP_MEMBER(m_szFileData), OS_CFGDUMP_MEMBER(m_szUnitsBehavior),
        {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szLogDebug), OS_CFGDUMP_MEMBER(m_szLogFilter), OS_CFGDUMP_MEMBER(m_szDebugDisplayLength),
        OS_CFGDUMP_MEMBER(m_szForceSocketMonitorTimeout), OS_CFGDUMP_MEMBER(m_szForceUsbMonitorTimeout),
        OS_CFGDUMP_MEMBER(m_szUiTimeout), {nullptr, nullptr},
        OS_CFGDUMP_MEMBER(m_szCompanyName), OS_CFGDUMP_MEMBER(m_szCompanyNameShort), OS_CFGDUMP_MEMBER(m_szCopyright),
        OS_CFGDUMP_MEMBER(m_szProductFamily), OS_CFGDUMP_MEMBER(m_szProductName), OS_CFGDUMP_MEMBER(m_szServiceName),
        {nullptr, nullptr},
    };
#undef OS_CFGDUMP_MEMBER
    WriteText(a_posfile, "\r\n*** Directories *************************************\r\n");
    WriteText(a_posfile, "\r\n");
    WriteText(a_posfile, "---\r\n");
    for (const Member& member : amember)
    {
        // A row without a name draws a separator. The table ends with one, so the last group is
        // closed like the others.
        if (!member.szName)
        {
            WriteText(a_posfile, "---\r\n");
            continue;
        }
        // The text is passed as an argument and not as the format, so a percent sign in a path is
        // printed as it is.
        a_posfile->Printf("%-36s= <%s>\r\n", member.szName, member.szText);
    }
}

// The dump holds the whole environment and every item: it is created for
// its owner only (0600, whatever default ACL the open folder hands down), so
// that it never opens with wider access for a moment. An existing file is
// kept and checked after the open.
bool CreateOwnerOnly(const char* a_szName)
{
    // Without O_EXCL or O_TRUNC an existing file is accepted and keeps its content and mode. The
    // mode 0600 applies to a newly created file alone.
    int iFd = OsCfgOpenInOpenTree(a_szName, O_WRONLY | O_CREAT, 0600);
    if (iFd < 0)
    {
        return false;
    }
    // The descriptor only served to create the file. The dump opens the name again through
    // COsFile, which is why the result has to be checked by IsOwnerOnly.
    close(iFd);
    return true;
}

// The file that was opened is this process's own regular file with no other
// name (not one another user planted or hard-linked); any wider mode of an
// older dump is taken back.
bool IsOwnerOnly(int a_iFd)
{
    struct stat st;
    // Asks the open descriptor and not the name, so the answer holds for the file that will be
    // written even if the name is replaced meanwhile. A link count other than 1 is refused because
    // writing would also change the file under its other name.
    if (a_iFd < 0 || fstat(a_iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
    {
        OS_LOG(OS_LOG_ERROR, "dump file is not this user's own file...");
        return false;
    }
    // A failed change of mode counts as a refusal too, so nothing is written to a file with wider
    // access.
    return fchmod(a_iFd, 0600) == 0;
}

// The dump's file name in the folder, or under TQV_OSCFGDIR one per process and time.
void DumpFileName(const COsCfgImpl* a_pimpl, const char* a_szFolder, char* a_szName, size_t a_sizetName)
{
    char szOsCfgDir[1024];
    // An unset variable gives the empty default and counts as success, so the failure branch is
    // kept for a value that cannot be used.
    EOSSTS eossts = GetEnv("TQV_OSCFGDIR", "", sizeof(szOsCfgDir), szOsCfgDir, false);
    if (eossts != OS_STS_SUCCESS)
    {
        // Set but unusable: no dump rather than one in another folder.
        a_szName[0] = 0;
        return;
    }
    // A folder given this way replaces the caller's, and the time in the name tells dumps of
    // different moments apart.
    if (szOsCfgDir[0])
    {
        OsTimeRecord timerecord;
        OsTimeGetUtc(&timerecord, nullptr);
        char szTime[32];
        OsTimeToString(&timerecord, szTime, sizeof(szTime));
        SStrPrintf(a_szName, a_sizetName, "%s/tqvoscfg_%s.txt", szOsCfgDir, szTime);
        return;
    }
    // A name that does not fit stays empty (no dump), never a relative one.
    char szFile[OS_PATH_SIZE];
    // Both kinds of utility carry the model folder's name in the file name; the other programs use
    // tqvoscfg.txt and overwrite the previous dump in the same folder.
    bool blUtility =
        a_pimpl->m_eoscfgentity == OS_CFGENTITY_UTILITY || a_pimpl->m_eoscfgentity == OS_CFGENTITY_APPUTILITY;
    // A negative result means the name could not be formatted. The join is then not tried, and the
    // empty name makes the caller give up with OS_STS_CANNOTCREATE.
    if ((blUtility ? SStrPrintf(szFile, sizeof(szFile), "tqvoscfg_%s.txt",
                                a_pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL))
                   : SStrPrintf(szFile, sizeof(szFile), "tqvoscfg.txt")) < 0 ||
        !OsCfgPathJoin(a_szName, a_sizetName, a_szFolder, szFile))
    {
        a_szName[0] = 0;
    }
}
} // namespace

EOSSTS COsCfg::Dump(const char* a_szFolder)
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return OS_STS_FAILURE;
    }
    const COsCfgImpl* pimpl = m_poscfgimpl;

    // 1. The folder.
    char szFolder[512];
    // A null folder means the configured log directory.
    OsFileCopyPath(szFolder, sizeof(szFolder),
                   a_szFolder ? a_szFolder : pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY));
    // A folder that is already there is fine. This step also runs when TQV_OSCFGDIR sends the file
    // elsewhere, so an unusable folder stops the dump in that case as well.
    EOSSTS eossts = szFolder[0] ? OsFileCreateDirectory(szFolder, nullptr) : OS_STS_FAILURE;
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS)
    {
        OS_LOG(OS_LOG_ERROR, "Error creating...<%s>", szFolder);
        return OS_STS_CANNOTCREATE;
    }

    // 2, 3. The file, opened without sharing.
    char szName[OS_PATH_SIZE];
    DumpFileName(pimpl, szFolder, szName, sizeof(szName));
    COsFile osfile;
    // The order matters: the name is tested first, the file is created with narrow rights before
    // the ordinary open could create it with others, and the ownership check needs the open
    // descriptor. Each step runs only if the one before succeeded, and no text is written until
    // all have passed.
    if (!szName[0] || !CreateOwnerOnly(szName) ||
        osfile.Open(szName, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) != OS_STS_SUCCESS ||
        !IsOwnerOnly(osfile.GetDescriptor()))
    {
        OS_LOG(OS_LOG_ERROR, "Error creating...<%s>", szName);
        return OS_STS_CANNOTCREATE;
    }

    // 4, 5. The sections in order; no environment ends the file early.
    WriteText(&osfile, "\r\n*** Environmentals ***************************************\r\n\r\n");
    std::vector<std::string> vstrEnvironment = OsPlatEnvBlock();
    // The heading is already in the file; setting the end here removes whatever an older dump had
    // after it.
    if (vstrEnvironment.empty())
    {
        osfile.SetEndOfFile();
        return OS_STS_FAILURE;
    }
    for (const std::string& strVariable : vstrEnvironment)
    {
        // "API_TOKEN=abc" is written as "API_TOKEN=********", so a reader still sees that the
        // variable was set. The fixed number of stars does not give away the length. An entry
        // without "=" has no separate value and is written whole.
        if (IsSecretName(strVariable) && strVariable.find('=') != std::string::npos)
        {
            WriteText(&osfile, strVariable.substr(0, strVariable.find('=') + 1).c_str());
            WriteText(&osfile, "********\r\n");
        }
        else
        {
            WriteText(&osfile, strVariable.c_str());
            WriteText(&osfile, "\r\n");
        }
    }
    WriteText(&osfile, "\r\n*** CFG Info *********************************************\r\n\r\n");
    // Needs the COsCfg object itself for its InfoGet calls, while the sections after it read the
    // implementation directly.
    WriteCfgInfo(this, &osfile);
    WriteItems(pimpl, &osfile);
    WriteHostItems(pimpl, &osfile);
    WriteDirectories(pimpl, &osfile);

    // 6. An older, longer dump must not leave its tail behind this one.
    osfile.SetEndOfFile();
    // Closed only after the end has been set, as that works on the open file's current position.
    osfile.Close();
    return OS_STS_SUCCESS;
}
