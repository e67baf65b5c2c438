// The registry stand-in: a small read-only store of our own in the file
// system. Under the root folder each hive is a folder ("HKLM", "HKCU"), every
// key is a folder below it and every value a regular file inside its key's
// folder. A value file starts with a line naming its type ("REG_SZ",
// "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_QWORD", "REG_BINARY");
// the rest of the file is its data (see ParseValueFile in the .cpp and the
// README). The unnamed default value of a key is the file "@".
//
// Key and value names compare without regard to case, as in the registry;
// every name must be one plain path component, and symbolic links are never
// followed. The store is read here, never written: packages and tests create
// the files.
//
// Views. Keys that describe the machine itself (the attached USB scanners,
// os_platusbview.h) are not files: a view publishes them, read-only, into
// HKLM. A key opened inside the view's part of the tree reads a snapshot of
// the view taken at its open, merged with the file store: subkey and value
// names of both, a value of the view before a file of the same name. A watch
// of such a key also wakes when the view changes (a hot-plug event).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum eosplatreghive : uint32_t
{
    OS_PLAT_REGHIVE_LOCALMACHINE = 1,
    OS_PLAT_REGHIVE_CURRENTUSER = 2,
};

// Value types, numbered as the registry numbers them.
enum eosplatregtype : uint32_t
{
    OS_PLAT_REGTYPE_NONE = 0,
    OS_PLAT_REGTYPE_SZ = 1,
    OS_PLAT_REGTYPE_EXPAND_SZ = 2,
    OS_PLAT_REGTYPE_BINARY = 3,
    OS_PLAT_REGTYPE_DWORD = 4,
    OS_PLAT_REGTYPE_MULTI_SZ = 7,
    OS_PLAT_REGTYPE_QWORD = 11,
};

// Results beyond the shared error numbers of os_platerror.h.
enum : uint32_t
{
    OS_PLAT_ERROR_INVALID_DATA = 13,
    OS_PLAT_ERROR_MORE_DATA = 234,
    OS_PLAT_ERROR_NO_MORE_ITEMS = 259,
};

struct OsPlatRegViewValue
{
    std::string strName;
    uint32_t u32Type; // eosplatregtype
    std::vector<uint8_t> vu8Data; // as QueryValue gives it
};

struct OsPlatRegViewKey
{
    std::string strName;
    std::vector<std::string> vstrSubKeys;
    std::vector<OsPlatRegViewValue> vvalue;
};

// One snapshot of a view: its HKLM keys by path in lower case, components
// joined by "\" ("system\currentcontrolset\enum"), ancestors included.
using OsPlatRegView = std::map<std::string, OsPlatRegViewKey>;

// A view's back end. Every slot may be called from any thread, with no lock
// of the registry held.
struct OsPlatRegViewBackend
{
    // Whether the key path (lower case, as above) is a key of the view or an
    // ancestor of one. Cheap, no I/O: called on every HKLM open.
    bool (*pfnCovers)(const std::string& a_strPath);
    // A fresh snapshot; null when the source cannot be read. May block briefly (it reads sysfs).
    std::shared_ptr<const OsPlatRegView> (*pfnSnapshot)();
    // A change source for a watch: an object whose descriptor becomes
    // readable when the view may have changed; Drain takes what is waiting
    // and tells whether it changed. Start gives null on failure.
    void* (*pfnWatchStart)();
    int (*pfnWatchFd)(void* a_pvWatch);
    bool (*pfnWatchDrain)(void* a_pvWatch);
    void (*pfnWatchStop)(void* a_pvWatch);
};

// The view in force: the replacement when one is set, else the USB view.
const OsPlatRegViewBackend* OsPlatRegistryViewGet();
// Replaces the view (tests; kept by pointer); null restores the USB view.
void OsPlatRegistryViewSetForTest(const OsPlatRegViewBackend* a_pbackend);

// The store's root folder: "/etc/tqv/registry" unless a test set another.
std::string OsPlatRegistryRoot();
// Sets the root (tests); null or empty restores the default.
void OsPlatRegistrySetRoot(const char* a_szRoot);

// One open key. Paths separate keys with backslashes; a name holding "/"
// cannot exist in the store and is not found.
class COsPlatRegKey
{
public:
    COsPlatRegKey() = default;
    ~COsPlatRegKey();
    COsPlatRegKey(const COsPlatRegKey&) = delete;
    COsPlatRegKey& operator=(const COsPlatRegKey&) = delete;

    // Opens a key of a hive (an empty path opens the hive itself): 0, or
    // 2 (file not found) when a key is missing, 87 for a bad hive.
    uint32_t Open(eosplatreghive a_eosplatreghive, const char* a_szKeyPath);
    // Opens a key below this one.
    uint32_t OpenSubKey(const COsPlatRegKey& a_osplatregkeyParent, const char* a_szKeyPath);
    void Close();
    bool IsOpen() const { return m_iFd >= 0 || m_pview; }
    // Whether the key is (also) a key of the view.
    bool HasView() const { return m_pview != nullptr; }

    // Reads a value: its type and data. Strings come back as their UTF-8
    // bytes with a terminating NUL (a multi-string as NUL-separated texts
    // ended by two NULs), numbers as 4 or 8 little-endian bytes. 0, 2 no
    // such value, 13 a malformed value file.
    uint32_t QueryValue(const char* a_szValueName, eosplatregtype* a_peosplatregtype,
                        std::vector<uint8_t>* a_pvu8Data) const;

    // The index-th subkey or value name in name order: 0, or 259 past the end.
    uint32_t EnumKey(uint32_t a_u32Index, std::string* a_pstrName) const;
    uint32_t EnumValue(uint32_t a_u32Index, std::string* a_pstrName) const;

    // The folder of the key (for a watch); empty for a key of the view only.
    const std::string& Path() const { return m_strPath; }

private:
    std::vector<std::string> ListEntries(bool a_blFolders) const;
    const OsPlatRegViewKey* ViewKey() const;

    int m_iFd = -1;
    std::string m_strPath;
    eosplatreghive m_eosplatreghive = OS_PLAT_REGHIVE_LOCALMACHINE;
    std::string m_strKeyPath; // the components as opened, joined by "\\"
    std::shared_ptr<const OsPlatRegView> m_pview;
};

// Change notification of a key and, on request, its whole subtree (inotify),
// and of the view when the key is one of its keys. Fd() is pollable and
// becomes readable when something may have changed.
class COsPlatRegWatch
{
public:
    COsPlatRegWatch() = default;
    ~COsPlatRegWatch();
    COsPlatRegWatch(const COsPlatRegWatch&) = delete;
    COsPlatRegWatch& operator=(const COsPlatRegWatch&) = delete;

    // Starts watching an open key: 0, or an error number.
    uint32_t Start(const COsPlatRegKey& a_osplatregkey, bool a_blSubtree);
    void Stop();
    int Fd() const { return m_iFd; }

    // Waits up to the time (ms, -1 for ever) for a change and consumes the
    // pending events: 0 changed, 5 time-out, 1 error. Folders created inside
    // a watched subtree are watched from then on.
    int Wait(int a_iTimeoutMs);

private:
    void AddTree(const std::string& a_strPath, int a_iDepth);

    void DrainInotify();

    int m_iFd = -1;        // epoll over the two sources below
    int m_iFdInotify = -1;
    void* m_pvViewWatch = nullptr;
    const OsPlatRegViewBackend* m_pviewbackend = nullptr; // the view m_pvViewWatch belongs to
    bool m_blSubtree = false;
    std::vector<std::pair<int, std::string>> m_vwatch;
};
