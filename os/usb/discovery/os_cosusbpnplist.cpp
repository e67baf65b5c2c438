// The pnp.list object: opening the file, its whole-file and slot locks, this
// object's own entry (publish and withdraw) and the file watch.
#include "os_cosusbpnplist.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_coslog.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"

#include <algorithm>
#include <cstring>

namespace
{
// The integrity class of a process that may only read the shared copy.
constexpr int32_t OS_PNPLIST_LOWINTEGRITY = 1;
} // namespace

// Leaves the object without a file; Create does the opening. A slot size of 0 marks that no layout
// is known yet, and an own count of 0 that nothing is published.
COsUsbPnpList::COsUsbPnpList()
    : m_pvOwner(nullptr), m_posfile(nullptr), m_blLowIntegrity(false), m_posfileMonitor(nullptr), m_u64LastWrite(0),
      m_u64LastSize(0), m_blLastWriteRacy(false), m_u32Slots(0), m_u32SlotsPrevious(0), m_u32Version(0),
      m_u32SlotSize(0), m_u32LockSize(0), m_u32OwnFirst(0), m_u32OwnCount(0), m_i32TimeoutMs(OS_PNPLIST_TIMEOUTMS)
{
}

// Three numbers of ten digits make 108 characters, so the buffer holds any 32-bit values.
std::string COsUsbPnpList::HeaderText(uint32_t a_u32SlotSize, uint32_t a_u32LockSize)
{
    char szHeader[160];
    SStrPrintf(szHeader, sizeof(szHeader),
               "<header><version>%u</version><slotsize>%u</slotsize><locksize>%u</locksize></header>",
               OS_PNPLIST_VERSION, a_u32SlotSize, a_u32LockSize);
    return szHeader;
}

// Works on the image in memory, where slots lie back to back without their lock bytes: with slots
// of 1000 bytes, slot 3 starts at 3000. The text runs to its NUL or the end of the image, not to
// the end of the slot, so an entry of several slots is read whole from its first one. A slot past
// the end gives an empty text.
std::string COsUsbPnpList::SlotText(const std::vector<char>& a_vchImage, uint32_t a_u32SlotSize, uint32_t a_u32Slot)
{
    uint64_t u64Start = static_cast<uint64_t>(a_u32Slot) * a_u32SlotSize;
    if (u64Start >= a_vchImage.size())
    {
        return std::string();
    }
    const char* pch = a_vchImage.data() + u64Start;
    return std::string(pch, strnlen(pch, a_vchImage.size() - u64Start));
}

bool COsUsbPnpList::IsDeviceText(const std::string& a_strText)
{
    // A text shorter than eight characters simply compares unequal.
    return a_strText.compare(0, 8, "<device>") == 0;
}

// Returns null on failure, otherwise an object that the caller must delete. A null a_szText only
// reads the list, an empty one neither reads nor publishes, and any other is published at once. A
// given a_szPath replaces the configured locations.
COsUsbPnpList* COsUsbPnpList::Create(void* a_pvOwner, const char* a_szText, const char* a_szKept,
                                     const char* a_szPath)
{
    COsUsbPnpList* posusbpnplist = new (std::nothrow) COsUsbPnpList();
    if (!posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return nullptr;
    }
    COsUsbPnpList& self = *posusbpnplist;
    self.m_pvOwner = a_pvOwner;
    self.m_blLowIntegrity = OsGetIntegrityLevel() == OS_PNPLIST_LOWINTEGRITY;
    self.m_i32TimeoutMs = OsCfgIsDebuggerPresent() ? OS_PNPLIST_DEBUGTIMEOUTMS : OS_PNPLIST_TIMEOUTMS;
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbPnpList timeout...%u", static_cast<unsigned>(self.m_i32TimeoutMs));
    if (a_szKept && a_szKept[0])
    {
        self.m_strKept = a_szKept;
    }
    self.m_posfile = OS_USB_NEW(COsFile, "COsFile");
    if (!self.m_posfile)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        delete posusbpnplist;
        return nullptr;
    }

    char szPath[OS_PATH_SIZE] = "";
    bool blOpened = false;
    if (a_szPath)
    {
        SStrCpy(szPath, sizeof(szPath), a_szPath);
    }
    else
    {
        const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED) : "";
        if (self.m_blLowIntegrity && szRoot && szRoot[0])
        {
            // A process of the lowest integrity may only read the shared copy.
            SStrPrintf(szPath, sizeof(szPath), "%s/pnp.list", szRoot);
            OsFileNormalizeSlashes(szPath, OS_FILE_SEPARATOR);
            blOpened = self.m_posfile->Open(szPath, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ,
                                            OS_FILESHARE_READWRITE) == OS_STS_SUCCESS;
            // Not fatal: the code below goes on to the ordinary root directory.
            if (!blOpened)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> Open failed, we're going to try to fake it in LocalLow...<%s>", szPath);
            }
        }
        szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : "";
        // Clears the shared path, so that the open below cannot use it when no ordinary root is
        // configured.
        szPath[0] = 0;
        if (!blOpened && szRoot && szRoot[0] && SStrPrintf(szPath, sizeof(szPath), "%s/pnp.list", szRoot) > 0)
        {
            OsFileNormalizeSlashes(szPath, OS_FILE_SEPARATOR);
        }
    }
    // An empty path counts as a failed open. The file is created if it does not exist, which the
    // read-only open above does not do.
    if (!blOpened && (!szPath[0] || self.m_posfile->Open(szPath, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE,
                                                         OS_FILESHARE_READWRITE) != OS_STS_SUCCESS))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Open failed...<%s>", szPath);
        delete posusbpnplist;
        return nullptr;
    }

    if (a_szText)
    {
        // Adding without keeping the text in the image lets the first comparison report this
        // object's own entry as added.
        if (a_szText[0] && self.Add(a_szText, nullptr, false) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> mdns add failed...");
            delete posusbpnplist;
            return nullptr;
        }
        return posusbpnplist;
    }
    if (self.Lock() != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
        delete posusbpnplist;
        return nullptr;
    }
    EOSSTS eossts = self.FileRead(true);
    // Released before the result is looked at, so that a failed read leaves no lock behind.
    self.Unlock();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
        delete posusbpnplist;
        return nullptr;
    }
    return posusbpnplist;
}

// The order matters: withdrawing the entry needs the file open for its lock and its writes, so it
// comes before Close. The file pointer can be null here when Create ran out of memory.
COsUsbPnpList::~COsUsbPnpList()
{
    if (m_posfile && m_posfile->IsOpen())
    {
        FileRemoveEntry();
    }
    MonitorStop();
    if (m_posfile)
    {
        m_posfile->Close();
    }
    OS_USB_DELETE(m_posfile);
}

// Byte 0 of the file stands for the whole list. It is also the first lock byte of slot 0, which is
// why the search for a free slot starts at 1. Waits up to m_i32TimeoutMs, and each success needs
// one Unlock.
EOSSTS COsUsbPnpList::Lock()
{
    EOSSTS eossts = m_posfile->Lock(0, 1, m_i32TimeoutMs, "pnplist.full", true);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> filelock pnplist.full     failed...");
    }
    return eossts;
}

void COsUsbPnpList::Unlock()
{
    m_posfile->Unlock(0, 1);
}

// Moves to the slot's data, past the lock bytes in front of it. With a stride of 1016 and 16 lock
// bytes, slot 2 has its data at 2032 + 16 = 2048.
EOSSTS COsUsbPnpList::SlotSetPointer(uint32_t a_u32Slot)
{
    return m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN,
                                       static_cast<int64_t>(a_u32Slot * Stride() + m_u32LockSize));
}

// Tries once with a timeout of 0. A busy slot is an ordinary answer while searching, so it is
// returned without a log entry. a_u32Offset chooses the byte within the slot that is locked, and
// SlotUnlock needs the same value.
EOSSTS COsUsbPnpList::SlotTryLock(uint32_t a_u32Slot, uint32_t a_u32Offset)
{
    // Offsets fit 32 bits: the slot count and the stride are bounded.
    EOSSTS eossts = m_posfile->Lock(static_cast<uint32_t>(a_u32Slot * Stride() + a_u32Offset), 1, 0,
                                    "pnplist.slotlock", false);
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_BUSY)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> filelock pnplist.slotlock failed...");
    }
    return eossts;
}

void COsUsbPnpList::SlotUnlock(uint32_t a_u32Slot, uint32_t a_u32Offset)
{
    m_posfile->Unlock(static_cast<uint32_t>(a_u32Slot * Stride() + a_u32Offset), 1);
}

// Writes a full slot whatever the length of the text, so a_pchData must point to at least
// m_u32SlotSize bytes. A short write counts as a failure. No lock is taken here; callers hold the
// whole-file lock and the slot's own.
EOSSTS COsUsbPnpList::WriteSlot(uint32_t a_u32Slot, const char* a_pchData)
{
    if (SlotSetPointer(a_u32Slot) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> SlotSetPointer failed...");
        return OS_STS_FAILURE;
    }
    uint32_t u32Written = 0;
    if (m_posfile->Write(a_pchData, m_u32SlotSize, &u32Written) != OS_STS_SUCCESS || u32Written != m_u32SlotSize)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Write failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// The whole-file lock spans both the read and the write, so that no other process using it can
// take a slot or lengthen the file in between. Only that lock is released at the end; the locks on
// the entry's slots stay held for as long as it is published.
EOSSTS COsUsbPnpList::Add(const char* a_szText, uint32_t* a_pu32FirstSlot, bool a_blKeep)
{
    EOSSTS eossts = Lock();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
        return eossts;
    }
    // Brings the slot count and sizes up to date, which FileAddEntry relies on to place the entry.
    eossts = FileRead(false);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> FileRead failed...");
    }
    else
    {
        eossts = FileAddEntry(a_szText, a_pu32FirstSlot, a_blKeep);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> FileAddEntry failed...");
        }
    }
    Unlock();
    return eossts;
}

// Expects the whole-file lock and a fresh FileRead. The new entry is placed first and the earlier
// one released afterwards, so an error return before the writing starts leaves the earlier entry
// published.
EOSSTS COsUsbPnpList::FileAddEntry(const char* a_szText, uint32_t* a_pu32FirstSlot, bool a_blKeep)
{
    if (!a_szText || !a_szText[0] || m_u32SlotSize == 0)
    {
        return OS_STS_FAILURE;
    }
    if (m_blLowIntegrity)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> read-only, no entry can be added...");
        return OS_STS_FAILURE;
    }
    // Room for the text and its NUL, so that a text of exactly k slots does
    // not run on into the slot after its own.
    size_t sizetLength = std::strlen(a_szText);
    // Rounds up: with slots of 100 bytes, 99 characters take (99 + 1 + 99) / 100 = 1 slot, and 100
    // characters take 2.
    uint64_t u64Slots = (static_cast<uint64_t>(sizetLength) + 1 + m_u32SlotSize - 1) / m_u32SlotSize;
    if (u64Slots > OS_PNPLIST_MAXENTRYSLOTS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> entry too long...%u", static_cast<unsigned>(sizetLength));
        return OS_STS_FAILURE;
    }
    uint32_t u32Count = static_cast<uint32_t>(u64Slots);
    uint32_t u32First = 0;
    // Only an entry of one slot looks for a place to reuse. A longer one needs neighbouring slots
    // and is appended at the end.
    if (u32Count == 1)
    {
        // A free slot, one whose publisher is gone, or one of this object's own.
        for (uint32_t u32Slot = 1; u32Slot < m_u32Slots && !u32First; ++u32Slot)
        {
            // The lock is both test and claim: once it succeeds, the slot is held and the search
            // ends.
            if (SlotTryLock(u32Slot, 0) == OS_STS_SUCCESS)
            {
                u32First = u32Slot;
            }
        }
    }
    if (!u32First)
    {
        // With 5 slots and an entry of 2, the file grows to 7 and the entry gets slots 5 and 6.
        uint32_t u32Slots = m_u32Slots + u32Count;
        if (u32Slots > OS_PNPLIST_MAXSLOTS || static_cast<uint64_t>(u32Slots) * m_u32SlotSize > OS_PNPLIST_MAXIMAGE)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> pnp.list is full...%u", static_cast<unsigned>(m_u32Slots));
            return OS_STS_FAILURE;
        }
        if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u32Slots * Stride())) !=
            OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> SetFilePointer64 failed...");
            return OS_STS_FAILURE;
        }
        if (m_posfile->SetEndOfFile() != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> SetEndOfFile failed...");
            return OS_STS_FAILURE;
        }
        u32First = m_u32Slots;
        for (uint32_t u32Slot = u32First; u32Slot < u32Slots; ++u32Slot)
        {
            if (SlotTryLock(u32Slot, 0) != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> SlotLock failed...");
                // Gives back just the locks taken in this loop, those before the slot that failed.
                for (uint32_t u32Taken = u32First; u32Taken < u32Slot; ++u32Taken)
                {
                    SlotUnlock(u32Taken, 0);
                }
                return OS_STS_FAILURE;
            }
        }
        // The image and the count grow only once all new slots are locked, so an earlier failure
        // leaves them matching each other.
        m_vchCurrent.resize(static_cast<size_t>(u32Slots) * m_u32SlotSize, 0);
        m_vu8Reported.resize(u32Slots, 0);
        m_u32Slots = u32Slots;
    }

    // Taken after the resize, which may move the image to other memory.
    char* pchEntry = m_vchCurrent.data() + static_cast<size_t>(u32First) * m_u32SlotSize;
    // Clears what a longer, earlier text left in a reused slot, and supplies the ending NUL that
    // the copy below leaves out.
    std::memset(pchEntry, 0, static_cast<size_t>(u32Count) * m_u32SlotSize);
    std::memcpy(pchEntry, a_szText, sizetLength);
    EOSSTS eossts = OS_STS_SUCCESS;
    for (uint32_t u32Index = 0; u32Index < u32Count && eossts == OS_STS_SUCCESS; ++u32Index)
    {
        eossts = WriteSlot(u32First + u32Index, pchEntry + static_cast<size_t>(u32Index) * m_u32SlotSize);
    }
    // Only the image in memory is cleared here, not the file.
    if (!a_blKeep)
    {
        // The next comparison then reports the entry as added.
        std::memset(pchEntry, 0, static_cast<size_t>(u32Count) * m_u32SlotSize);
    }

    // Slots of an earlier entry that the new one does not reuse are released
    // and zeroed now, so that no lock is left held for nothing.
    std::vector<char> vchZero(m_u32SlotSize, 0);
    // An earlier entry in slots 4 and 5 whose successor reuses slot 4 alone gives up slot 5. A
    // successor in slot 2 frees both.
    for (uint32_t u32Slot = m_u32OwnFirst; u32Slot < m_u32OwnFirst + m_u32OwnCount; ++u32Slot)
    {
        if (u32Slot < u32First || u32Slot >= u32First + u32Count)
        {
            WriteSlot(u32Slot, vchZero.data());
            SlotUnlock(u32Slot, 0);
            if (static_cast<size_t>(u32Slot + 1) * m_u32SlotSize <= m_vchCurrent.size())
            {
                std::memset(m_vchCurrent.data() + static_cast<size_t>(u32Slot) * m_u32SlotSize, 0, m_u32SlotSize);
            }
        }
    }
    // Recorded even when a write failed, because the slot locks are held by now and
    // FileRemoveEntry has to find them.
    m_u32OwnFirst = u32First;
    m_u32OwnCount = u32Count;
    if (a_pu32FirstSlot)
    {
        *a_pu32FirstSlot = u32First;
    }
    m_posfile->Flush();
    return eossts;
}

// Withdraws the entry by zeroing its slots and giving up their locks; the file keeps its length.
// With nothing published it returns without touching the file.
EOSSTS COsUsbPnpList::FileRemoveEntry()
{
    if (m_u32OwnCount == 0)
    {
        m_u32OwnFirst = 0;
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = Lock();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Lock failed...");
        // The own slots stay recorded, so a later call can try the removal again.
        return eossts;
    }
    std::vector<char> vchZero(m_u32SlotSize, 0);
    for (uint32_t u32Slot = m_u32OwnFirst; u32Slot < m_u32OwnFirst + m_u32OwnCount; ++u32Slot)
    {
        // Zeroed while still held, so that nobody takes a slot with our text in it.
        if (WriteSlot(u32Slot, vchZero.data()) != OS_STS_SUCCESS)
        {
            // The loop goes on after a failed write, so that every own slot is still unlocked; the
            // failure is only returned at the end.
            eossts = OS_STS_FAILURE;
        }
        SlotUnlock(u32Slot, 0);
    }
    m_posfile->Flush();
    m_u32OwnFirst = 0;
    m_u32OwnCount = 0;
    Unlock();
    return eossts;
}

// Allows one watch at a time and needs the list file to be open. The watch runs on a second file
// object, apart from the one that carries the locks and the file position.
EOSSTS COsUsbPnpList::MonitorStart(OsFileMonitorCallback a_pfnCallback, void* a_pvUser)
{
    if (!m_posfile || !m_posfile->IsOpen())
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no pnp.list file object...");
        return OS_STS_FAILURE;
    }
    if (m_posfileMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> pnp.list file monitor is already running...");
        return OS_STS_FAILURE;
    }
    char szPath[OS_PATH_SIZE] = "";
    // The name comes from the open file, since Create may have settled on any of several
    // locations.
    if (m_posfile->GetName(szPath, sizeof(szPath)) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> GetName failed...");
        return OS_STS_FAILURE;
    }
    m_posfileMonitor = OS_USB_NEW(COsFile, "COsFile");
    if (!m_posfileMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    // The watch calls back once at once, so the caller reads the current state.
    if (m_posfileMonitor->MonitorFile("COsUsbPnpList::MonitorStart(pnp.list)", szPath, a_pfnCallback, a_pvUser) !=
        OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
        // Frees the file object made above, whose watch did not start.
        MonitorStop();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Does nothing without a watch, so the destructor can call it in any state. The watch is stopped
// before the object that runs it is freed.
void COsUsbPnpList::MonitorStop()
{
    if (m_posfileMonitor)
    {
        m_posfileMonitor->MonitorStop();
        OS_USB_DELETE(m_posfileMonitor);
    }
}
