// The program families' filters: the service loads every usable ".filter"
// file of the filter folder at its start, removes the stale ones with their
// companion files, and records the family names whose ".pnp.list" files it
// then keeps; a client reads its own filter back.
//
// The filter folder is open to every user. A family name taken from a file
// name or from an entry's <folder> becomes part of the service's paths, so
// only plain names (OsMonitorFamilyIsValid) are accepted. A writer that died
// between its two writes leaves the updating marker in its file for good:
// readers wait for the marker at most OS_MONITOR_UPDATINGMS.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_cosdevicelibrary.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosfilelibrary.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"

#include <cstring>
#include <string>

namespace
{
// Keeps the service's list of wanted devices, m_posdevicelistFilters, in step with the filter
// files on disk. FilterLoad rebuilds that list: it checks each family's device library, empties
// the family's device list file, reads the filter through FilterRead and merges it through
// FilterAdd, which also notes the family name. FilterRemove takes entries out again, and FilterGet
// hands a client the text of its own family's file. Texts from FilterRead belong to the caller and
// go back through OS_MEM_FREE, while lists locked by a LinkGetFirstAndLock or DeviceFind call need
// a matching LinkUnlock.
constexpr char OS_MONITOR_LOADTAG[] = "usbpnp>>> COsMonitor::FilterLoad: ";

const char* ReportText(const char* a_szStatus, char* a_szOut, size_t a_sizetOut)
{
    SStrPrintf(a_szOut, a_sizetOut, "\t<reportstatus>\n\t\t<status>%s</status>\n\t</reportstatus>\n", a_szStatus);
    return a_szOut;
}

// Deletes the filter and every companion: its full path up to and including
// the last "." followed by "*" (only ever built from a plain family name).
void RemoveStale(const char* a_szFilterPath)
{
    OS_LOG(OS_LOG_ERROR, "%sRemoving a stale filter (and related files)...<%s>", OS_MONITOR_LOADTAG, a_szFilterPath);
    char szPattern[512];
    SStrCpy(szPattern, sizeof(szPattern), a_szFilterPath);
    char* pchDot = std::strrchr(szPattern, '.');
    // Room is needed for the "*" and the terminator behind the dot. A path ending in "abc.filter"
    // becomes one ending in "abc.*", which also covers "abc.buttons"; without a dot nothing is
    // deleted.
    if (!pchDot || static_cast<size_t>(pchDot - szPattern) + 2 >= sizeof(szPattern))
    {
        return;
    }
    pchDot[1] = '*';
    pchDot[2] = 0;
    OsFileDelete(szPattern, OS_FILETYPE_FILE, false, true);
}

// Whether the family's device library loads and exports DeviceEvent.
bool LibraryExportsDeviceEvent(COsFileLibrary* a_posfilelibrary, const char* a_szPath, bool* a_pblLoaded)
{
    *a_pblLoaded = a_posfilelibrary->SharedLibraryLoad(a_szPath, OS_LIBRARYOPEN_LOAD, nullptr,
                                                       OS_LIBRARYFLAGS_ALTEREDSEARCHPATH) == OS_STS_SUCCESS;
    if (!*a_pblLoaded)
    {
        return false;
    }
    bool blExport = a_posfilelibrary->SharedLibraryGetProc("DeviceEvent", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN) != nullptr;
    // Released before the answer goes back, so that the caller can load the next family's library
    // with the same object. A failed load returns earlier and frees nothing.
    a_posfilelibrary->SharedLibraryFree();
    return blExport;
}

// Whether some family of the system folder has a device library that
// exports DeviceEvent and declares the scanner service.
bool SomeFamilyUsesService(COsFileLibrary* a_posfilelibrary)
{
    const char* szSystem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY) : nullptr;
    char szPattern[512];
    if (!szSystem || !szSystem[0] || SStrPrintf(szPattern, sizeof(szPattern), "%s/*", szSystem) < 0)
    {
        return false;
    }
    bool blUses = false;
    OsFileInfo osfileinfo = {};
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !blUses;
         eossts = OsFileFindNext(&osfileinfo))
    {
        // A name containing a dot is skipped, which also passes over the "." and ".." entries. The
        // family check comes next because the name becomes part of a library path.
        if (osfileinfo.eosfiletypeEntry != OS_FILETYPE_DIRECTORY || std::strchr(osfileinfo.szName, '.') ||
            !OsMonitorFamilyIsValid(osfileinfo.szName))
        {
            continue;
        }
        char szLibrary[512];
        OsDeviceLibraryPath(szLibrary, sizeof(szLibrary), osfileinfo.szName, "device");
        bool blLoaded = false;
        if (!szLibrary[0] || !LibraryExportsDeviceEvent(a_posfilelibrary, szLibrary, &blLoaded))
        {
            continue;
        }
        // The first family that qualifies sets blUses and ends the loop; the search handle is
        // still closed behind it.
        blUses = OsUsbDeviceConfigUsesService(szLibrary, nullptr);
        if (!blUses)
        {
            OS_LOG(OS_LOG_DEBUG, "%sDevice DLL doesn't use vqscannerservice...<%s>", OS_MONITOR_LOADTAG, szLibrary);
        }
    }
    OsFileFindClose(&osfileinfo);
    return blUses;
}
} // namespace

// Returns the complete filter text, which the caller must free, or null with the reason in
// a_peossts. The status is set to failure first, so the exit for an oversized file needs no
// assignment of its own.
char* COsMonitor::FilterRead(const char* a_szPath, EOSSTS* a_peossts)
{
    *a_peossts = OS_STS_FAILURE;
    // i32WaitedMs adds up only the pauses, not the time spent waiting for the file lock, so a call
    // can take longer than OS_MONITOR_UPDATINGMS.
    for (int32_t i32WaitedMs = 0;; i32WaitedMs += OS_MONITOR_UPDATINGPAUSEMS)
    {
        char* szText = nullptr;
        size_t sizetRead = 0;
        EOSSTS eossts = OsLogReadFile(a_szPath, &szText, true, 0, &sizetRead, OS_MONITOR_FILELOCKMS);
        if (eossts != OS_STS_SUCCESS)
        {
            *a_peossts = eossts;
            return nullptr;
        }
        // The size is known only after the read, so the buffer already exists at this point and
        // has to be freed on this exit as well.
        if (sizetRead > OS_USB_LISTFILEMAX)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> filter too large...<%s> %zu", a_szPath, sizetRead);
            OS_MEM_FREE(szText);
            return nullptr;
        }
        if (!std::strstr(szText, OS_MONITOR_UPDATING))
        {
            *a_peossts = OS_STS_SUCCESS;
            return szText;
        }
        // This text still carries the marker. It is released before the pause, since the next
        // round reads the file into a new buffer.
        OS_MEM_FREE(szText);
        // The limit is tested after the read, so the file gets one more look after the last pause
        // before the filter is given up.
        if (i32WaitedMs >= OS_MONITOR_UPDATINGMS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> the updating marker stayed for %d ms, filter skipped...<%s>",
                   OS_MONITOR_UPDATINGMS, a_szPath);
            *a_peossts = OS_STS_TIMEOUT;
            return nullptr;
        }
        OS_SLEEP(OS_MONITOR_UPDATINGPAUSEMS);
    }
}

// Answers true when at least one filter text was read, or when some family of the system folder
// still uses the service. The report buffer is optional; when given, it receives the same outcome
// as a status text.
bool COsMonitor::FilterLoad(char* a_szReport, size_t a_sizetReport)
{
    OS_LOG(OS_LOG_DEBUG, "%senter...", OS_MONITOR_LOADTAG);
    COsFileLibrary* posfilelibrary = OS_USB_NEW(COsFileLibrary, "COsFile");
    if (!posfilelibrary)
    {
        OS_LOG(OS_LOG_ERROR, "%sexit OsMemNew failed...", OS_MONITOR_LOADTAG);
        return false;
    }
    // Emptied first, so that a reload replaces the earlier filters and entries of files that have
    // gone do not linger.
    if (m_posdevicelistFilters)
    {
        m_posdevicelistFilters->LinkRemoveAll();
    }
    COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, false, __FILE_NAME__, __LINE__);

    // Loading a library rebuilds the arguments with the family as the
    // model; the service's own model comes back at the end.
    const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORY) : nullptr;
    // Held as a copy, because the calls to OsServicesArgumentsBuild below change the model this
    // pointer was taken from.
    std::string strModelSaved = szModel ? szModel : "";

    char szPattern[512];
    SStrPrintf(szPattern, sizeof(szPattern), "%s/*.filter", m_szFilterFolder);
    OS_LOG(OS_LOG_DEBUG, "%spath=%s", OS_MONITOR_LOADTAG, szPattern);
    OS_LOG(OS_LOG_DEBUG, "%sbegin scanning for stale filter data...", OS_MONITOR_LOADTAG);
    bool blAdded = false;
    OsFileInfo osfileinfo = {};
    for (EOSSTS eossts = m_szFilterFolder[0] ? OsFileFindFirst(szPattern, &osfileinfo) : OS_STS_FILENOTFOUND;
         eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
    {
        if (osfileinfo.eosfiletypeEntry != OS_FILETYPE_FILE)
        {
            continue;
        }
        OS_LOG(OS_LOG_DEBUG, "%sfile=%s", OS_MONITOR_LOADTAG, osfileinfo.szName);
        char szFamily[OS_MONITOR_FAMILYSIZE] = "";
        // The family is the part before the first dot: for "abc.filter" the length is 3 and
        // szFamily becomes "abc". A part that does not fit with its terminator leaves szFamily
        // empty for the check below.
        const size_t sizetFamily = std::strcspn(osfileinfo.szName, ".");
        if (sizetFamily < sizeof(szFamily))
        {
            std::memcpy(szFamily, osfileinfo.szName, sizetFamily);
            szFamily[sizetFamily] = 0;
        }
        if (!OsMonitorFamilyIsValid(szFamily))
        {
            // Not removed: a pattern built from such a name could reach other files.
            OS_LOG(OS_LOG_ERROR, "%srefused family name...<%s>", OS_MONITOR_LOADTAG, osfileinfo.szName);
            continue;
        }
        char szLibrary[512];
        OsDeviceLibraryPath(szLibrary, sizeof(szLibrary), szFamily, "device");
        // A family whose library has no path, or whose configuration does not declare the service,
        // counts as stale, and its files are deleted. Only a name that passed the family check
        // gets this far.
        if (!szLibrary[0] || !OsUsbDeviceConfigUsesService(szLibrary, nullptr))
        {
            OS_LOG(OS_LOG_ERROR, "%sOpen failed...<%s>", OS_MONITOR_LOADTAG, szLibrary);
            RemoveStale(osfileinfo.szFullPath);
            continue;
        }
        // Has to come before the library is loaded below, so that the load sees this family as the
        // model.
        OsServicesArgumentsBuild(nullptr, szFamily, nullptr, nullptr, nullptr, false, false);
        bool blLoaded = false;
        if (!LibraryExportsDeviceEvent(posfilelibrary, szLibrary, &blLoaded))
        {
            RemoveStale(osfileinfo.szFullPath);
            continue;
        }
        char szList[512];
        char szListName[OS_MONITOR_FAMILYSIZE + 16];
        SStrPrintf(szListName, sizeof(szListName), "%s.pnp.list", szFamily);
        OsUsbListsFile(szList, sizeof(szList), szListName, true, true);
        // Emptied before the filter is read, so devices listed under an earlier run are gone even
        // when the read below fails.
        if (szList[0])
        {
            OsLogWriteFile(szList, "", true, false, OS_MONITOR_EMPTYLISTLOCKMS);
            // The list writer must not take the emptied file for the text it
            // wrote last: the same devices are listed again once they come.
            COsDeviceList::UpdateFileForget(szListName);
        }
        EOSSTS eosstsRead = OS_STS_SUCCESS;
        char* szText = FilterRead(osfileinfo.szFullPath, &eosstsRead);
        // Unlike the stale cases above, a filter that cannot be read, or that keeps its updating
        // marker, is only skipped. Its files stay on disk for a later load.
        if (!szText)
        {
            OS_LOG(OS_LOG_ERROR, "%sOsFileReadFile failed: <%s>", OS_MONITOR_LOADTAG, osfileinfo.szFullPath);
            continue;
        }
        OS_LOG(OS_LOG_DEBUG, "%sfilter added: <%s> <%s>", OS_MONITOR_LOADTAG, osfileinfo.szFullPath, szText);
        blAdded = true;
        FilterAdd(szText);
        OS_MEM_FREE(szText);
    }
    OsFileFindClose(&osfileinfo);
    // Needed even when no file was found or the last one was refused, since an earlier round may
    // have left its family as the model.
    OsServicesArgumentsBuild(nullptr, strModelSaved.c_str(), nullptr, nullptr, nullptr, false, false);
    OS_LOG(OS_LOG_DEBUG, "%sdone scanning for stale filter data...", OS_MONITOR_LOADTAG);
    if (a_szReport && a_sizetReport)
    {
        ReportText("success", a_szReport, a_sizetReport);
    }

    bool blAnswer = blAdded;
    // Without any filter the system folder decides between two outcomes: a family that uses the
    // service gives "notconfigured" and true, none gives "uninstall" and false. This overwrites
    // the "success" written above.
    if (!blAdded)
    {
        blAnswer = SomeFamilyUsesService(posfilelibrary);
        if (a_szReport && a_sizetReport)
        {
            ReportText(blAnswer ? "notconfigured" : "uninstall", a_szReport, a_sizetReport);
        }
    }
    if (a_szReport && a_sizetReport)
    {
        OS_LOG(OS_LOG_DEBUG, "%s<%s>", OS_MONITOR_LOADTAG, a_szReport);
    }
    OS_LOG(OS_LOG_DEBUG, "%sexit...", OS_MONITOR_LOADTAG);
    OS_USB_DELETE(posfilelibrary);
    return blAnswer;
}

// Names fill the table from the front, so the first empty slot proves that the name is not
// recorded yet and takes it. A name already present is left alone, and with every slot taken the
// new one is logged and dropped.
void COsMonitor::FamilyRecord(const char* a_szFamily)
{
    if (!a_szFamily || !a_szFamily[0])
    {
        return;
    }
    for (char* szName : m_aszFamily)
    {
        if (!szName[0])
        {
            SStrCpy(szName, OS_MONITOR_FAMILYSIZE, a_szFamily);
            return;
        }
        if (std::strcmp(szName, a_szFamily) == 0)
        {
            return;
        }
    }
    OS_LOG(OS_LOG_ERROR, "family name overflow...");
}

// Parses the text into a temporary list and copies over the entries that the service's list does
// not hold yet. Refused and duplicate entries are passed over without changing the result; false
// means no list, a text that does not load, or a failed LinkCreate. Entries added before such a
// failure stay.
bool COsMonitor::FilterAdd(const char* a_szFilter)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> FilterAdd: <%s>", a_szFilter ? a_szFilter : "");
    if (!m_posdevicelistFilters)
    {
        return false;
    }
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        return false;
    }
    if (!a_szFilter || posdevicelist->Load(false, a_szFilter) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", a_szFilter ? a_szFilter : "");
        OS_USB_DELETE(posdevicelist);
        return false;
    }
    bool blResult = true;
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsMonitor::FilterAdd", __FILE_NAME__, __LINE__); p;
         p = posdevicelist->LinkGetNext(p))
    {
        // An entry without a folder passes this check, and FamilyRecord ignores its empty name
        // later.
        if (p->szFolder[0] && !OsMonitorFamilyIsValid(p->szFolder))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> FilterAdd: refused family name...<%s>", p->szFolder);
            continue;
        }
        if (!m_posdevicelistFilters->LinkIsEmpty())
        {
            OsUsbFind* posusbfindFound =
                m_posdevicelistFilters->DeviceFind("COsMonitor::FilterAdd", __FILE_NAME__, __LINE__, p, false, false);
            // DeviceFind comes back with the filter list locked, so it is unlocked whether or not
            // a match was found. Only the fact of a match is used afterwards, not the entry behind
            // the pointer.
            m_posdevicelistFilters->LinkUnlock();
            if (posusbfindFound)
            {
                continue;
            }
        }
        if (!m_posdevicelistFilters->LinkCreate(p))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...<%s>", a_szFilter);
            blResult = false;
            break;
        }
        FamilyRecord(p->szFolder);
    }
    // Reached after a break as well, so the temporary list is unlocked on both ways out of the
    // loop before it is deleted.
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);
    return blResult;
}

// A null filter clears the whole list. Otherwise the text is parsed into a temporary list, and
// each of its entries is handed to LinkFree on the service's list. Recorded family names stay in
// m_aszFamily.
void COsMonitor::FilterRemove(const char* a_szFilter)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> FilterRemove: <%s>", a_szFilter ? a_szFilter : "*whole list*");
    if (!m_posdevicelistFilters)
    {
        return;
    }
    if (!a_szFilter)
    {
        m_posdevicelistFilters->LinkRemoveAll();
        return;
    }
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        return;
    }
    if (posdevicelist->Load(false, a_szFilter) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        OS_USB_DELETE(posdevicelist);
        return;
    }
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsMonitor::FilterRemove", __FILE_NAME__, __LINE__); p;
         p = posdevicelist->LinkGetNext(p))
    {
        m_posdevicelistFilters->LinkFree(p, true);
    }
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);
}

// The result points at the member m_szFilterText: the caller must not free it, and the next call
// overwrites it. It is an empty string, never null, when there is no folder, no valid family, no
// readable file or a text that is too long.
char* COsMonitor::FilterGet()
{
    m_szFilterText[0] = 0;
    const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : nullptr;
    char szPath[512];
    // The model name turns into a file name here, so it passes the same family check as names
    // found on disk.
    if (!m_szFilterFolder[0] || !OsMonitorFamilyIsValid(szModel) ||
        SStrPrintf(szPath, sizeof(szPath), "%s/%s.filter", m_szFilterFolder, szModel) < 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
        return m_szFilterText;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    char* szText = FilterRead(szPath, &eossts);
    if (!szText)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
        return m_szFilterText;
    }
    // A text that does not fit is not handed out cut.
    if (std::strlen(szText) < sizeof(m_szFilterText))
    {
        SStrCpy(m_szFilterText, sizeof(m_szFilterText), szText);
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> filter does not fit...<%s>", szPath);
    }
    OS_MEM_FREE(szText);
    return m_szFilterText;
}
