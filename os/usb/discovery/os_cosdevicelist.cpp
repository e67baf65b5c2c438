// The device list: locked lookups, the found sweep, snapshots and loading.
#include "os_cosdevicelist.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosusbnew.h"

#include <strings.h>

#include <cstring>

namespace
{
// Keeps OsUsbFind entries in a lockable COsLnk list and offers lookups, a sweep for vanished
// devices, snapshots and loading. The lookups return a pointer into the list and leave the lock
// held, so the caller ends each with LinkUnlock. A sweep starts with DeviceFoundClearAll, lets the
// search set bFound again on what it sees, and ends with DeviceFoundRemoveIfNotFound. GetSnapshot
// fills a separate list that can be walked without holding up this one, and Load empties the list
// before refilling it.
constexpr uint32_t OS_DEVICELIST_CHUNK = 64;

// An empty serial number on either side agrees with anything: "" agrees with "A1", while "A1" and
// "B2" do not agree.
bool SerialsAgree(const OsUsbFind& a_r, const OsUsbFind& a_k)
{
    return !a_r.szSerialNumber[0] || !a_k.szSerialNumber[0] || std::strcmp(a_r.szSerialNumber, a_k.szSerialNumber) == 0;
}

bool SameIds(const OsUsbFind& a_r, const OsUsbFind& a_k)
{
    return a_r.lVid == a_k.lVid && a_r.lPid == a_k.lPid;
}

// Compares a list entry a_r with a key a_k. Vendor and product id must be equal in both modes; the
// loose mode then looks at little else, while the strict mode tests wire, adapter, serial number
// and ad-hoc network in turn.
bool Matches(const OsUsbFind& a_r, const OsUsbFind& a_k, bool a_blLoose, bool a_blVidPid)
{
    if (!SameIds(a_r, a_k))
    {
        return false;
    }
    if (a_blLoose)
    {
        if (a_blVidPid || a_r.eosusbwire == OS_USBWIRE_USB || a_k.eosusbwire == OS_USBWIRE_USB ||
            a_r.eosusbwire == OS_USBPIPE_STATICIP || a_k.eosusbwire == OS_USBPIPE_STATICIP)
        {
            return true;
        }
        // Reached when neither side is USB or static IP. An empty serial number is no wildcard
        // here: "" against "A1" fails, unlike in the strict mode.
        return std::strcmp(a_r.szSerialNumber, a_k.szSerialNumber) == 0;
    }
    // Only the key's undefined wire matches everything. An entry with an undefined wire does not
    // match a key that names one.
    if (a_k.eosusbwire != OS_USBWIRE_UNDEFINED && a_r.eosusbwire != a_k.eosusbwire)
    {
        return false;
    }
    // An adapter index of 0 on either side leaves the adapter out of the comparison.
    if (a_r.lAdapterIndex && a_k.lAdapterIndex && a_r.lAdapterIndex != a_k.lAdapterIndex)
    {
        return false;
    }
    if (a_r.szSerialNumber[0] && a_k.szSerialNumber[0] && std::strcmp(a_r.szSerialNumber, a_k.szSerialNumber) != 0)
    {
        return false;
    }
    // A key for an ad-hoc network must also name the same network card, ignoring case, and exactly
    // the same network name.
    if (std::strcmp(a_k.szSsidAdhoc, "true") == 0)
    {
        return strcasecmp(a_r.szNicGuid, a_k.szNicGuid) == 0 &&
               std::strcmp(a_r.osusbssid.szSsidNameHex, a_k.osusbssid.szSsidNameHex) == 0;
    }
    return true;
}

// The path of a family library: folder, "lib", "device" and the library
// extension; empty when it does not fit (never a relative path).
void LibraryPath(char* a_szOut, size_t a_sizetOut, const char* a_szFolder)
{
    OsFilePathJoin(a_szOut, a_sizetOut, a_szFolder, {"lib", "device"});
    OsFileAddDllExtension(a_szOut, a_sizetOut);
}
} // namespace

COsDeviceList::COsDeviceList() : m_poslnk(nullptr)
{
    std::memset(&m_osusbfind, 0, sizeof(m_osusbfind));
    // If this allocation fails the pointer stays null, and the methods below test for that and act
    // as on an empty list.
    m_poslnk = OS_USB_NEW(COsLnk, "COsLnk", static_cast<uint32_t>(sizeof(OsUsbFind)), OS_DEVICELIST_CHUNK, nullptr);
}

COsDeviceList::~COsDeviceList()
{
    OS_USB_DELETE(m_poslnk);
}

bool COsDeviceList::LinkCreate(const OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindAfter, bool a_blNewHead)
{
    return m_poslnk && a_posusbfind && m_poslnk->LinkCreate(a_posusbfind, a_posusbfindAfter, a_blNewHead);
}

OsUsbFind* COsDeviceList::LinkCreateAndLock(const OsUsbFind* a_posusbfind)
{
    if (!m_poslnk || !a_posusbfind)
    {
        return nullptr;
    }
    return static_cast<OsUsbFind*>(m_poslnk->LinkCreateAndLock(a_posusbfind, nullptr, true, false));
}

OsUsbFind* COsDeviceList::LinkGetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine, bool a_blLock)
{
    if (!m_poslnk)
    {
        return nullptr;
    }
    return static_cast<OsUsbFind*>(m_poslnk->LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, a_blLock));
}

// Call it with the lock held, since another thread could otherwise remove the entry the walk
// stands on.
OsUsbFind* COsDeviceList::LinkGetNext(const OsUsbFind* a_posusbfind)
{
    return m_poslnk ? static_cast<OsUsbFind*>(m_poslnk->LinkGetNext(a_posusbfind)) : nullptr;
}

void COsDeviceList::LinkUnlock()
{
    if (m_poslnk)
    {
        m_poslnk->LinkUnlock();
    }
}

bool COsDeviceList::LinkIsEmpty()
{
    return !m_poslnk || m_poslnk->LinkIsEmpty();
}

void COsDeviceList::LinkRemoveAll()
{
    if (m_poslnk)
    {
        m_poslnk->LinkRemove(nullptr, true, true);
    }
}

// Removes the first entry that fits the key, at most one. Pass a_blLock false when the caller
// already holds the lock; the lock is then neither taken nor released here.
void COsDeviceList::LinkFree(const OsUsbFind* a_posusbfindKey, bool a_blLock)
{
    if (!m_poslnk || !a_posusbfindKey)
    {
        return;
    }
    const OsUsbFind& k = *a_posusbfindKey;
    for (OsUsbFind* p = LinkGetFirstAndLock("COsDeviceList::LinkFree", __FILE_NAME__, __LINE__, a_blLock); p;
         p = LinkGetNext(p))
    {
        // Stricter than the lookups on the wire: it must be equal, and an undefined wire in the
        // key is no wildcard.
        if (p->eosusbwire == k.eosusbwire && SameIds(*p, k) && SerialsAgree(*p, k))
        {
            m_poslnk->LinkRemove(p, false, false);
            // The walk has to end here, because the removed entry can no longer lead to the next
            // one.
            break;
        }
    }
    if (a_blLock)
    {
        LinkUnlock();
    }
}

// The lock is taken before the key is checked and is not released on any path, so the caller must
// call LinkUnlock even after a null result. The returned entry belongs to the list and may be used
// only until then.
OsUsbFind* COsDeviceList::DeviceFind(const char* a_szHolder, const char* a_szFile, int a_iLine,
                                     const OsUsbFind* a_posusbfindKey, bool a_blLoose, bool a_blVidPid)
{
    OsUsbFind* p = LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, true);
    if (!a_posusbfindKey)
    {
        return nullptr;
    }
    for (; p; p = LinkGetNext(p))
    {
        if (Matches(*p, *a_posusbfindKey, a_blLoose, a_blVidPid))
        {
            return p;
        }
    }
    return nullptr;
}

// Finds an entry by its adapter and either its mDNS name or its service target. The adapter index
// must be equal, with 0 being no wildcard here. The two unnamed numbers play no part, and the lock
// stays held as after DeviceFind.
OsUsbFind* COsDeviceList::DeviceFindByService(const char* a_szHolder, const char* a_szFile, int a_iLine, uint32_t,
                                              const OsUsbFind* a_posusbfindKey, uint32_t)
{
    OsUsbFind* p = LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, true);
    if (!a_posusbfindKey)
    {
        return nullptr;
    }
    for (; p; p = LinkGetNext(p))
    {
        if (p->lAdapterIndex == a_posusbfindKey->lAdapterIndex &&
            (std::strcmp(p->szMdnsName, a_posusbfindKey->szMdnsName) == 0 ||
             std::strcmp(p->szSrvTarget, a_posusbfindKey->szSrvTarget) == 0))
        {
            return p;
        }
    }
    return nullptr;
}

void COsDeviceList::DeviceFoundClearAll()
{
    if (!m_poslnk)
    {
        return;
    }
    for (OsUsbFind* p = LinkGetFirstAndLock("COsDeviceList::DeviceFoundClearAll", __FILE_NAME__, __LINE__); p;
         p = LinkGetNext(p))
    {
        // Static IP entries keep their mark, so a search that does not see them does not get them
        // removed by the sweep.
        if (p->eosusbwire != OS_USBPIPE_STATICIP)
        {
            p->bFound = 0;
        }
    }
    LinkUnlock();
}

// Removes the entries whose bFound is still 0 and reports each one first. The callback runs with
// the list locked and gets a temporary copy, which is deleted as soon as it returns, so it must
// not keep the pointer.
void COsDeviceList::DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback a_pfnCallback, void* a_pvUser)
{
    if (!m_poslnk)
    {
        return;
    }
    OsUsbFind* p = LinkGetFirstAndLock("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE_NAME__, __LINE__);
    while (p)
    {
        if (p->bFound)
        {
            p = LinkGetNext(p);
            continue;
        }
        if (a_pfnCallback)
        {
            // When memory is short the entry is still removed, only without the callback.
            OsUsbFind* pCopy = new (std::nothrow) OsUsbFind(*p);
            if (pCopy)
            {
                pCopy->bValid = 1;
                pCopy->lPnp = 2;
                a_pfnCallback(pCopy, a_pvUser);
                delete pCopy;
            }
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns remove usb %04x/%04x rev=%04x sn=%s %s %s", p->lVid, p->lPid,
                   p->lRevision, p->szUsbSerialNumber, p->szDeviceFriendlyName, p->szDevicefilename);
        m_poslnk->LinkRemove(p, false, false);
        // The removed entry cannot be followed, so the walk restarts at the head, with false
        // because the lock is already held. With A found, B lost and C found, it passes A, removes
        // B, then passes A and C and ends.
        p = LinkGetFirstAndLock("COsDeviceList::DeviceFoundRemoveIfNotFound", __FILE_NAME__, __LINE__, false);
    }
    LinkUnlock();
}

// Builds a new list of the entries on the given wire, or of all entries for null or an undefined
// wire. The caller owns the result and must free it. Null is also the answer when no entry fits,
// so it does not by itself mean a failure.
COsDeviceList* COsDeviceList::GetSnapshot(const eosusbwire* a_peosusbwire)
{
    if (!m_poslnk)
    {
        return nullptr;
    }
    eosusbwire eosusbwireFilter = a_peosusbwire ? *a_peosusbwire : OS_USBWIRE_UNDEFINED;
    COsDeviceList* posdevicelist = nullptr;
    for (OsUsbFind* p = LinkGetFirstAndLock("COsDeviceList::GetSnapshot", __FILE_NAME__, __LINE__); p;
         p = LinkGetNext(p))
    {
        if (eosusbwireFilter != OS_USBWIRE_UNDEFINED && p->eosusbwire != eosusbwireFilter)
        {
            continue;
        }
        // The new list is created at the first fitting entry, which is why an empty selection
        // yields null.
        if (!posdevicelist)
        {
            posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
            if (!posdevicelist || !posdevicelist->m_poslnk)
            {
                OS_LOG(OS_LOG_WARNING, "OsMemNew failed...");
                OS_USB_DELETE(posdevicelist);
                // Leaves the loop instead of returning, so that the LinkUnlock below still runs.
                break;
            }
        }
        if (!posdevicelist->LinkCreate(p))
        {
            OS_LOG(OS_LOG_WARNING, "LinkCreate failed...");
            OS_USB_DELETE(posdevicelist);
            break;
        }
    }
    LinkUnlock();
    return posdevicelist;
}

// Fills the list from a_szText if given, else from the libraries of all families, else from the
// configured model's library. The old entries are gone even when loading fails.
EOSSTS COsDeviceList::Load(bool a_blAllFamilies, const char* a_szText)
{
    LinkRemoveAll();
    if (a_szText)
    {
        if (!LoadDeviceConfig(nullptr, a_szText))
        {
            OS_LOG(OS_LOG_ERROR, "Load failed...");
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }
    const char* szSystem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY) : "";
    char szPath[512] = "";
    if (a_blAllFamilies)
    {
        char szPattern[512] = "";
        OsFilePathJoin(szPattern, sizeof(szPattern), szSystem, {"*"});
        OsFileInfo* posfileinfo = new (std::nothrow) OsFileInfo;
        // A pattern that does not fit, or a lack of memory, ends with success and an empty list.
        if (!posfileinfo || !szPattern[0])
        {
            delete posfileinfo;
            return OS_STS_SUCCESS;
        }
        for (EOSSTS eossts = OsFileFindFirst(szPattern, posfileinfo); eossts == OS_STS_SUCCESS;
             eossts = OsFileFindNext(posfileinfo))
        {
            // The leading dot rules out "." and ".." along with hidden folders.
            if (posfileinfo->szName[0] == '.' || posfileinfo->eosfiletypeEntry != OS_FILETYPE_DIRECTORY)
            {
                continue;
            }
            LibraryPath(szPath, sizeof(szPath), posfileinfo->szFullPath);
            // A folder without a library is passed over silently. One that fails to load is logged
            // and the walk goes on, so this branch reports success even if nothing was loaded.
            if (szPath[0] && OsFileExists(szPath) && !LoadDeviceConfig(szPath, nullptr))
            {
                OS_LOG(OS_LOG_ERROR, "Load failed...<%s>", szPath);
            }
        }
        OsFileFindClose(posfileinfo);
        delete posfileinfo;
        return OS_STS_SUCCESS;
    }
    char szFolder[512] = "";
    if (OsFilePathJoin(szFolder, sizeof(szFolder), szSystem,
                       {g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : ""}))
    {
        LibraryPath(szPath, sizeof(szPath), szFolder);
    }
    // A path that did not fit is still empty here and counts as a failed load, since with a single
    // model there is nothing else to fall back on.
    if (!szPath[0] || !LoadDeviceConfig(szPath, nullptr))
    {
        OS_LOG(OS_LOG_ERROR, "Load failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
