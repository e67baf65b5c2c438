// The pnp.list slot file, through which every process of the scanner family
// publishes the devices it uses and learns of the others' without a server,
// and the watcher of the scanner service's own list files.
//
// Layout of "pnp.list" (offsets from the file's start): a sequence of slots of
// stride S = locksize + slotsize; slot i begins at i x S, its first locksize
// bytes are its lock area and its data follows. Slot 0's data is the header
// "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize>
// </header>" (S = 4104 in files made here); slots 1 and up hold device texts,
// NUL-padded. A text longer than one slot runs on in the data of the
// following slots (never in their lock areas) and always ends with its NUL
// inside its own slots. A slot whose first data byte is 0 is free.
//
// Locks are open-file-description locks (through COsFile), so they belong to
// the open file as on Windows and conflict with every other opener, classic
// POSIX locks of other processes included: byte 0 is the whole-file lock
// ("pnplist.full") that orders every reader and writer; byte i x S is slot i's
// lock ("pnplist.slotlock"), held by the publisher for as long as its entry
// lives and only ever tried, never waited for. A slot whose lock can be taken
// belongs to a process that is gone: the next reader zeroes it.
//
// The file sits in a folder every local user can write, so it is outside
// input: the header's slot size (512..65,536) and lock size (8..4,096) are
// bounded, the slot count (at most OS_PNPLIST_MAXSLOTS) and the image
// (at most OS_PNPLIST_MAXIMAGE bytes) too, and every slot text is read
// bounded by the image, never trusting a NUL to be there. A file outside
// these bounds is refused (1) without being touched.
#pragma once

#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class COsDeviceList;

constexpr uint32_t OS_PNPLIST_VERSION = 1;
constexpr uint32_t OS_PNPLIST_SLOTSIZE = 4096;     // slot size of files made here
constexpr uint32_t OS_PNPLIST_LOCKSIZE = 8;        // lock size of files made here
constexpr uint32_t OS_PNPLIST_MINSLOTSIZE = 512;
constexpr uint32_t OS_PNPLIST_MAXSLOTSIZE = 65536;
constexpr uint32_t OS_PNPLIST_MINLOCKSIZE = 8;
constexpr uint32_t OS_PNPLIST_MAXLOCKSIZE = 4096;
constexpr uint32_t OS_PNPLIST_MAXSLOTS = 4096;               // slots of a file, the header's included
constexpr uint64_t OS_PNPLIST_MAXIMAGE = 16u * 1024u * 1024u; // slot count x slot size
// Slots one entry may take: each is held locked, and a file object holds at
// most 64 locks (the whole-file lock and a clean-up try among them).
constexpr uint32_t OS_PNPLIST_MAXENTRYSLOTS = 32;
// Removals, additions and events one comparison reports at most, each.
constexpr uint32_t OS_PNPLIST_MAXCHANGES = 256;
// The whole-file lock's time-out, and under a debugger.
constexpr int32_t OS_PNPLIST_TIMEOUTMS = 60000;
constexpr int32_t OS_PNPLIST_DEBUGTIMEOUTMS = 6000000;

// One open handle on pnp.list: this object's own entry (at most one), the
// data of every slot as last read and as read before, and what has been
// reported as present. One object is used by one thread at a time.
class COsUsbPnpList
{
public:
    // Opens the file (the path given, or "pnp.list" in RootCommonDirectory);
    // with a text publishes it (an empty text: nothing more), without one
    // takes a first reading. Null on failure (logged).
    static COsUsbPnpList* Create(void* a_pvOwner, const char* a_szText, const char* a_szKept,
                                 const char* a_szPath = nullptr);
    // Withdraws the own entry, stops the monitor and closes.
    ~COsUsbPnpList();
    COsUsbPnpList(const COsUsbPnpList&) = delete;
    COsUsbPnpList& operator=(const COsUsbPnpList&) = delete;

    // Publishes the text as this object's entry (replacing an earlier one):
    // 0, the whole-file lock's status, or 1/2 on failure.
    EOSSTS Add(const char* a_szText, uint32_t* a_pu32FirstSlot, bool a_blKeep);
    // Withdraws this object's entry: 0, or the failure.
    EOSSTS FileRemoveEntry();
    // 0 found, 257 not found, 4 lock or read failure. With the own flag the
    // record gets the own entry's names; otherwise the first device slot of
    // the key's wire matching its ids (and network, for an ad-hoc Wi-Fi
    // device) makes the record a copy of the key, state 2, connection 1.
    EOSSTS Find(OsUsbInfo* a_posusbinfo, const OsUsbFind* a_posusbfindKey, bool a_blOwn);
    // The first slot holding a device of the text's vid, pid and serial
    // number; 0 when none or on failure.
    uint32_t GetSlot(const char* a_szText);
    // 0 free, 4 named as another device's resource (or a lock failure), 257
    // no device with that file.
    EOSSTS IsResourceAvailable(const char* a_szDevicefilename);
    // Replaces the <events> of the device in the slot (appends it when there
    // is none): 0 done or nothing to do, 1 refused or failed. A result that
    // does not fit the entry's slots is refused; each slot's data is written
    // on its own, never over the next slot's lock area.
    EOSSTS UpdateEvents(uint32_t a_u32Slot, uint32_t a_u32Unused, const char* a_szEvents);
    // The serial numbers of the device slots of the current image, each ended
    // by a NUL, the list by an empty text. 0, or 2 when they do not fit.
    EOSSTS GetSerialNumbers(char* a_szOut, size_t a_sizetOut);
    // What changed since the last poll as a <pnpchange> text (empty: nothing).
    // Without the all-devices flag an unchanged file returns at once and only
    // flatbed devices are written. 0, 1 bad argument or failure, or the
    // whole-file lock's status.
    EOSSTS Poll(char* a_szOut, size_t a_sizetOut, bool a_blAll, bool a_blQuiet);
    // A file watch on pnp.list: the callback is called once at once, then
    // after each change. 0, or 1.
    EOSSTS MonitorStart(OsFileMonitorCallback a_pfnCallback, void* a_pvUser);
    void MonitorStop();

    EOSSTS Lock();
    void Unlock();
    EOSSTS SlotSetPointer(uint32_t a_u32Slot);
    EOSSTS SlotTryLock(uint32_t a_u32Slot, uint32_t a_u32Offset);
    void SlotUnlock(uint32_t a_u32Slot, uint32_t a_u32Offset);
    // Reads the file into the current image (the caller holds the whole-file
    // lock): 0, 1 refused or failed, 2 no memory.
    EOSSTS FileRead(bool a_blKeepPrevious);
    // Writes the entry (under the whole-file lock, after FileRead).
    EOSSTS FileAddEntry(const char* a_szText, uint32_t* a_pu32FirstSlot, bool a_blKeep);
    // The change text (under the whole-file lock).
    EOSSTS FileCompare(char* a_szOut, size_t a_sizetOut, bool a_blAll);

    // The text in the image from the slot's data on, bounded by the image's
    // end (empty outside it).
    static std::string SlotText(const std::vector<char>& a_vchImage, uint32_t a_u32SlotSize, uint32_t a_u32Slot);
    // Whether a slot text holds a device (begins with "<device>").
    static bool IsDeviceText(const std::string& a_strText);
    // The header text of the sizes.
    static std::string HeaderText(uint32_t a_u32SlotSize, uint32_t a_u32LockSize);

    void* m_pvOwner;
    COsFile* m_posfile;
    bool m_blLowIntegrity;
    COsFile* m_posfileMonitor;
    std::vector<char> m_vchCurrent;  // slot count x slot size: the data of every slot
    std::vector<char> m_vchPrevious; // the reading before (after a successful reading)
    // One mark per slot (grown with the file): 1 = reported as present.
    std::vector<uint8_t> m_vu8Reported;
    // What the last poll saw of the file: last-write time and size; a time
    // too close to the poll's own clock cannot show a later write in the
    // same tick, so such a poll is followed by a full one.
    uint64_t m_u64LastWrite;
    uint64_t m_u64LastSize;
    bool m_blLastWriteRacy;
    uint32_t m_u32Slots;
    uint32_t m_u32SlotsPrevious;
    uint32_t m_u32Version; // 0 when this object created the file
    uint32_t m_u32SlotSize;
    uint32_t m_u32LockSize;
    uint32_t m_u32OwnFirst;
    uint32_t m_u32OwnCount;
    std::string m_strKept;
    int32_t m_i32TimeoutMs;

private:
    COsUsbPnpList();
    uint64_t Stride() const { return static_cast<uint64_t>(m_u32SlotSize) + m_u32LockSize; }
    EOSSTS WriteSlot(uint32_t a_u32Slot, const char* a_pchData);
    EOSSTS FileStamp(uint64_t* a_pu64Write, uint64_t* a_pu64Size);
};

// Called by the list-file watcher on its monitor thread: a null text means
// the device list changed or the service is gone (read the list again); a
// text is the whole content of the family's event file.
using OsUsbNewPnpListCallback = void (*)(void* a_pvUser, const char* a_szText);

// The process name that counts as the running scanner service, besides the
// service itself: the service's program file ("vqscannerservice" in its
// folder of the system folder), matched by program file, argument 0 or short
// name (os_cosprocess.h).
constexpr char OS_USB_SERVICEPROCESS[] = "vqscannerservice";
// The service's name for the service lookup (its pid file in the run folder).
constexpr char OS_USB_SERVICENAME[] = "tarvoquenlyincscanner";
// List files larger than this are not read: the folder is open to every user.
constexpr size_t OS_USB_LISTFILEMAX = 1024 * 1024;

// A client's watcher of the two files the scanner service keeps for the
// client's family in its lists folder: "<family>.pnp.list" (the family's
// devices) and "<family>.events" (button events), the family being the
// ModelDirectoryReal item. A folder watch calls Check on every change of
// either; Poll tells which device appeared or went.
//
// Only the first record of the old and the new list is compared: a client
// follows one device of its family, so a change to a second device of the
// same family is not reported by Poll.
class COsUsbNewPnpList
{
public:
    explicit COsUsbNewPnpList(void* a_pvOwner);
    ~COsUsbNewPnpList();
    COsUsbNewPnpList(const COsUsbNewPnpList&) = delete;
    COsUsbNewPnpList& operator=(const COsUsbNewPnpList&) = delete;

    // Starts the folder watch (which runs Check once at once): 0, or 1 when
    // one runs already or it cannot start.
    EOSSTS MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void* a_pvUser);
    void MonitorStop();
    // Calls back with null when the service is not present or the device
    // list changed, and with the event file's text when that changed.
    void Check();
    // The change of the family's first device since the last poll: a new
    // list (the caller deletes it) of the removed record (lPnp 2) and/or the
    // added one (lPnp 1), or null when nothing changed.
    COsDeviceList* Poll();
    // Whether the service runs: its online marker exists and the service or
    // its process runs.
    static bool ServicePresent();

    char m_szListPath[512];
    uint16_t m_u16ListChecksum;
    char m_szEventsPath[512];
    uint16_t m_u16EventsChecksum;
    COsFile* m_posfileMonitor;
    COsDeviceList* m_posdevicelistPoll;
    uint16_t m_u16PollChecksum;
    OsUsbNewPnpListCallback m_pfnCallback;
    void* m_pvUser;
    void* m_pvOwner;
};
