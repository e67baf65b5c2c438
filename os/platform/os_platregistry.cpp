/*
 * Reads a registry of keys and typed values kept on disk as folders and small text files, one
 * folder per hive, and watches keys for changes. Opening a key splits its path, walks the folders
 * without regard to case and, for HKLM paths that a view backend covers, also attaches a snapshot
 * of that backend's keys; either source alone is enough. Queries ask the snapshot before the
 * folder, and enumeration merges both. A watch joins an inotify descriptor and the backend's own
 * descriptor in one epoll descriptor, so it must be started on an open key before it can be waited
 * on. The root folder and the backend are process-wide settings, read at each opening.
 */
#include "os_platregistry.h"

#include "os_platerror.h"
#include "os_platfileread.h"
#include "os_platnumber.h"
#include "os_platusbview.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
constexpr const char* DEFAULT_ROOT = "/etc/tqv/registry";
constexpr size_t MAX_VALUE_FILE = 1024 * 1024; // a value file larger than this is refused
// The folder a walk of AddTree starts from has the depth it is given, 0 for the watched key; a
// folder at depth 32 still gets a watch, but its subfolders do not.
constexpr int MAX_WATCH_DEPTH = 32;

// Guards s_strRoot; readers take a copy under the lock, so a change of the root never touches a
// string in use.
std::mutex s_mutexRoot;
std::string s_strRoot = DEFAULT_ROOT;
// Null selects the USB view's backend. The pointer is not owned, so a backend set here must
// outlive the keys and watches that use it.
std::atomic<const OsPlatRegViewBackend*> s_pviewbackend{nullptr};

std::string Lower(const std::string& a_str)
{
    std::string str = a_str;
    for (char& c : str)
    {
        // Through unsigned char, because tolower is undefined for negative values other than EOF,
        // which bytes above 127 would be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return str;
}

std::string Join(const std::vector<std::string>& a_vstr)
{
    std::string str;
    for (const std::string& strPart : a_vstr)
    {
        // Joining the split components gives one spelling of the path without doubled or trailing
        // separators, which the lookup in the view relies on.
        str += (str.empty() ? "" : "\\") + strPart;
    }
    return str;
}

// Names of both sources, each once (the first spelling kept), in name order.
std::vector<std::string> MergeNames(std::vector<std::string> a_vstr, const std::vector<std::string>& a_vstrMore)
{
    for (const std::string& str : a_vstrMore)
    {
        bool blThere = false;
        for (const std::string& strHad : a_vstr)
        {
            // Names appended in earlier rounds are compared too, so repeats within the second list
            // also collapse. With "Tqv" in the first list and "TQV" in the second, "Tqv" stays.
            blThere = blThere || strcasecmp(strHad.c_str(), str.c_str()) == 0;
        }
        if (!blThere)
        {
            a_vstr.push_back(str);
        }
    }
    std::sort(a_vstr.begin(), a_vstr.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return a_vstr;
}

const char* HiveFolder(eosplatreghive a_eosplatreghive)
{
    switch (a_eosplatreghive)
    {
        case OS_PLAT_REGHIVE_LOCALMACHINE: return "HKLM";
        case OS_PLAT_REGHIVE_CURRENTUSER: return "HKCU";
    }
    // Reached for a value outside the enumeration; Open turns the null into an invalid-parameter
    // error.
    return nullptr;
}

// A name that may stand for one entry of a key's folder.
bool IsPlainName(const std::string& a_strName)
{
    // A slash or ".." would let a name lead out of the key's folder, so key components and value
    // names both pass through here before they reach the file system.
    return !a_strName.empty() && a_strName != "." && a_strName != ".." && a_strName.find('/') == std::string::npos;
}

// Splits a backslash-separated key path into its components (empty ones
// dropped); false when a component cannot name an entry of the store.
bool SplitPath(const char* a_szPath, std::vector<std::string>* a_pvstr)
{
    std::string strPart;
    // The loop has no end condition of its own: the terminating zero is handled like a separator,
    // so the last component is stored before the return. "A\\B\" with a doubled inner backslash
    // gives "A" and "B"; an empty path gives no components and so names the hive itself.
    for (const char* sz = a_szPath;; ++sz)
    {
        if (*sz == '\\' || *sz == 0)
        {
            if (!strPart.empty())
            {
                if (!IsPlainName(strPart))
                {
                    return false;
                }
                a_pvstr->push_back(strPart);
            }
            strPart.clear();
            if (*sz == 0)
            {
                return true;
            }
            continue;
        }
        strPart += *sz;
    }
}

// Lists the folders or regular files of a folder (never following links).
std::vector<std::string> ListFolder(int a_iFd, bool a_blFolders)
{
    std::vector<std::string> vstr;
    // Opening "." gives a descriptor with its own read position, which closedir may close, while
    // a_iFd stays open and unmoved for the caller. An unreadable folder yields an empty list.
    int iFdDup = openat(a_iFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFdDup < 0)
    {
        return vstr;
    }
    DIR* pdir = fdopendir(iFdDup);
    if (!pdir)
    {
        // fdopendir takes over the descriptor only on success, so it is closed by hand here.
        close(iFdDup);
        return vstr;
    }
    while (struct dirent* pdirent = readdir(pdir))
    {
        if (!IsPlainName(pdirent->d_name))
        {
            continue;
        }
        struct stat st;
        // An entry that disappears between readdir and this call is skipped and does not fail the
        // listing.
        if (fstatat(a_iFd, pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue;
        }
        if (a_blFolders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
        {
            vstr.emplace_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    // readdir gives no useful order; sorting gives EnumKey and EnumValue indexes that stay put
    // from call to call while the names do not change.
    std::sort(vstr.begin(), vstr.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return vstr;
}

// The stored name of an entry, matched exactly first and then without regard to case.
bool FindEntry(int a_iFd, const std::string& a_strName, bool a_blFolder, std::string* a_pstrFound)
{
    struct stat st;
    // The exact match spares the listing in the common case and lets two entries that differ only
    // in case each be reached by their own spelling.
    if (fstatat(a_iFd, a_strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (a_blFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
    {
        *a_pstrFound = a_strName;
        return true;
    }
    for (const std::string& strEntry : ListFolder(a_iFd, a_blFolder))
    {
        if (strcasecmp(strEntry.c_str(), a_strName.c_str()) == 0)
        {
            *a_pstrFound = strEntry;
            return true;
        }
    }
    return false;
}

// Walks the components from an open folder; the new descriptor or -1.
int WalkKeys(int a_iFdStart, const std::vector<std::string>& a_vstrParts, std::string* a_pstrPath)
{
    // Starts from a descriptor of its own, so each step can close the one before it while
    // a_iFdStart stays the caller's. Without components the result is simply a new descriptor of
    // the start folder.
    int iFd = openat(a_iFdStart, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& strPart : a_vstrParts)
    {
        if (iFd < 0)
        {
            break;
        }
        std::string strFound;
        int iFdNext = -1;
        if (FindEntry(iFd, strPart, true, &strFound))
        {
            // O_NOFOLLOW makes the opening fail if the folder was replaced by a link after
            // FindEntry looked at it.
            iFdNext = openat(iFd, strFound.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(iFd);
        // When nothing was found this becomes -1 and the next round stops. The path collects the
        // stored spellings, not the requested ones, and is meaningful only when a descriptor is
        // returned.
        iFd = iFdNext;
        *a_pstrPath += "/" + strFound;
    }
    return iFd;
}

std::string TrimText(const std::string& a_str)
{
    // The carriage return is among the trimmed characters, so a type line or number ending in CR
    // LF is still recognised.
    size_t sizetBegin = a_str.find_first_not_of(" \t\r\n");
    if (sizetBegin == std::string::npos)
    {
        return std::string();
    }
    size_t sizetEnd = a_str.find_last_not_of(" \t\r\n");
    return a_str.substr(sizetBegin, sizetEnd - sizetBegin + 1);
}

bool ParseNumber(const std::string& a_strText, uint64_t a_u64Max, uint64_t* a_pu64)
{
    const std::string strText = TrimText(a_strText);
    return OsPlatNumberReadUnsigned(strText.c_str(), 0, 0, a_u64Max, a_pu64) == OS_PLATNUMBER_OK;
}

// A value file: the type line, then the data.
//   REG_SZ, REG_EXPAND_SZ  the text as it stands (one final line feed dropped)
//   REG_MULTI_SZ           one text per line
//   REG_DWORD, REG_QWORD   a number, decimal or "0x" hexadecimal
//   REG_BINARY             hexadecimal byte pairs, blanks and line feeds ignored
bool ParseValueFile(const std::string& a_strFile, eosplatregtype* a_peosplatregtype, std::vector<uint8_t>* a_pvu8)
{
    size_t sizetEol = a_strFile.find('\n');
    std::string strType = TrimText(a_strFile.substr(0, sizetEol));
    // Without a line feed the whole file is the type line and the data is empty; the test is
    // needed because npos + 1 wraps to 0 and would return the type line as data. A file holding
    // just "REG_SZ" is therefore an empty string.
    std::string strData = sizetEol == std::string::npos ? std::string() : a_strFile.substr(sizetEol + 1);
    a_pvu8->clear();
    struct TypeName
    {
        const char* szName;
        eosplatregtype eType;
    };
    static const TypeName s_atypename[] = {
        {"REG_SZ", OS_PLAT_REGTYPE_SZ},       {"REG_EXPAND_SZ", OS_PLAT_REGTYPE_EXPAND_SZ},
        {"REG_MULTI_SZ", OS_PLAT_REGTYPE_MULTI_SZ}, {"REG_DWORD", OS_PLAT_REGTYPE_DWORD},
        {"REG_QWORD", OS_PLAT_REGTYPE_QWORD}, {"REG_BINARY", OS_PLAT_REGTYPE_BINARY},
    };
    const TypeName* ptypename = nullptr;
    for (const TypeName& typenameEntry : s_atypename)
    {
        if (strcasecmp(strType.c_str(), typenameEntry.szName) == 0)
        {
            ptypename = &typenameEntry;
        }
    }
    if (!ptypename)
    {
        return false;
    }
    *a_peosplatregtype = ptypename->eType;
    switch (ptypename->eType)
    {
        case OS_PLAT_REGTYPE_SZ:
        case OS_PLAT_REGTYPE_EXPAND_SZ:
            // Drops one line feed at most, so a text ending in two keeps the first; a carriage
            // return before it stays in the value.
            if (!strData.empty() && strData.back() == '\n')
            {
                strData.pop_back();
            }
            // An embedded zero would make a reader of the terminated text stop early, so the file
            // is refused and QueryValue reports invalid data.
            if (strData.find('\0') != std::string::npos)
            {
                return false;
            }
            a_pvu8->assign(strData.begin(), strData.end());
            // The terminator belongs to the data: "ab" is returned as 3 bytes.
            a_pvu8->push_back(0);
            return true;
        case OS_PLAT_REGTYPE_MULTI_SZ:
        {
            if (!strData.empty() && strData.back() == '\n')
            {
                strData.pop_back();
            }
            if (strData.find('\0') != std::string::npos)
            {
                return false;
            }
            for (char c : strData)
            {
                // Each line feed becomes the terminator of its line. The data "a", line feed, "b",
                // line feed loses its last line feed and becomes a 0 b 0 0: two terminated texts
                // and the zero that closes the list. Empty data gives the closing zero alone.
                a_pvu8->push_back(c == '\n' ? 0 : static_cast<uint8_t>(c));
            }
            if (!strData.empty())
            {
                a_pvu8->push_back(0);
            }
            a_pvu8->push_back(0);
            return true;
        }
        case OS_PLAT_REGTYPE_DWORD:
        case OS_PLAT_REGTYPE_QWORD:
        {
            bool blDword = ptypename->eType == OS_PLAT_REGTYPE_DWORD;
            uint64_t u64 = 0;
            // The type sets the upper limit, so the narrowing to four bytes below cannot cut off
            // bits of an accepted REG_DWORD.
            if (!ParseNumber(strData, blDword ? 0xFFFFFFFFull : ~0ull, &u64))
            {
                return false;
            }
            for (int i = 0; i < (blDword ? 4 : 8); ++i)
            {
                // Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56
                // 34 12.
                a_pvu8->push_back(static_cast<uint8_t>(u64 >> (8 * i)));
            }
            return true;
        }
        case OS_PLAT_REGTYPE_BINARY:
        {
            // Holds the first digit of a pair until the second arrives, -1 meaning none is
            // pending. For "1F", 1 is kept and F completes it to 1 * 16 + 15 = 31. Blanks do not
            // reset it, so "1 F" gives the same byte.
            int iHigh = -1;
            for (char c : strData)
            {
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                {
                    continue;
                }
                int iDigit = OsPlatHexDigit(c);
                if (iDigit < 0)
                {
                    return false;
                }
                if (iHigh < 0)
                {
                    iHigh = iDigit;
                    continue;
                }
                a_pvu8->push_back(static_cast<uint8_t>(iHigh * 16 + iDigit));
                iHigh = -1;
            }
            // A digit left without its partner makes the value invalid; data without any digits is
            // a valid value of no bytes.
            return iHigh < 0;
        }
        case OS_PLAT_REGTYPE_NONE: break;
    }
    return false;
}

bool ReadSmallFile(int a_iFdDir, const std::string& a_strName, std::string* a_pstr)
{
    // O_NONBLOCK keeps the opening from hanging on a FIFO that has no writer; the fstat below then
    // refuses whatever is not a regular file.
    int iFd = openat(a_iFdDir, a_strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (iFd < 0)
    {
        return false;
    }
    struct stat st;
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > MAX_VALUE_FILE)
    {
        close(iFd);
        return false;
    }
    a_pstr->clear();
    // The limit is passed again because the file may grow after its size was checked.
    bool blFits = OsPlatReadToEnd(iFd, a_pstr, MAX_VALUE_FILE);
    close(iFd);
    return blFits;
}
} // namespace

std::string OsPlatRegistryRoot()
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    return s_strRoot;
}

void OsPlatRegistrySetRoot(const char* a_szRoot)
{
    std::lock_guard<std::mutex> lock(s_mutexRoot);
    // Null or an empty string restores the default. Keys already open keep the folder they were
    // opened in.
    s_strRoot = (a_szRoot && a_szRoot[0]) ? a_szRoot : DEFAULT_ROOT;
}

COsPlatRegKey::~COsPlatRegKey()
{
    Close();
}

// Puts the object back to its closed state, so a second call does nothing and the same object can
// be opened again. Releasing the snapshot also ends the life of pointers obtained from ViewKey
// unless another key shares it.
void COsPlatRegKey::Close()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
    }
    m_iFd = -1;
    m_strPath.clear();
    m_strKeyPath.clear();
    m_pview.reset();
}

const OsPlatRegViewBackend* OsPlatRegistryViewGet()
{
    const OsPlatRegViewBackend* pbackend = s_pviewbackend.load();
    return pbackend ? pbackend : OsPlatUsbViewBackend();
}

void OsPlatRegistryViewSetForTest(const OsPlatRegViewBackend* a_pbackend)
{
    s_pviewbackend.store(a_pbackend);
}

const OsPlatRegViewKey* COsPlatRegKey::ViewKey() const
{
    if (!m_pview)
    {
        return nullptr;
    }
    // The snapshot is searched by lower-case path, so the backend has to store its keys that way.
    // The pointer returned lives only as long as the snapshot is held.
    auto it = m_pview->find(Lower(m_strKeyPath));
    return it == m_pview->end() ? nullptr : &it->second;
}

uint32_t COsPlatRegKey::Open(eosplatreghive a_eosplatreghive, const char* a_szKeyPath)
{
    // Closing first means a failed Open leaves the object closed, not on its former key.
    Close();
    const char* szHive = HiveFolder(a_eosplatreghive);
    std::vector<std::string> vstrParts;
    if (!szHive || !a_szKeyPath)
    {
        return OS_PLAT_ERROR_INVALID_PARAMETER;
    }
    if (!SplitPath(a_szKeyPath, &vstrParts))
    {
        return OS_PLAT_ERROR_FILE_NOT_FOUND;
    }
    const std::string strKeyPath = Join(vstrParts);
    // The view's keys of HKLM: a snapshot, when the path lies in the view.
    std::shared_ptr<const OsPlatRegView> pview;
    const OsPlatRegViewBackend* pbackend = OsPlatRegistryViewGet();
    if (a_eosplatreghive == OS_PLAT_REGHIVE_LOCALMACHINE && pbackend && pbackend->pfnCovers(Lower(strKeyPath)))
    {
        // The snapshot is fixed at this moment: later changes in the view's source show only after
        // the key is opened again.
        pview = pbackend->pfnSnapshot();
        // A covered path may still name no key of the view. Dropping the snapshot then leaves
        // m_pview set only when ViewKey finds its key.
        if (pview && pview->find(Lower(strKeyPath)) == pview->end())
        {
            pview.reset();
        }
    }
    std::string strRoot = OsPlatRegistryRoot();
    // A root that cannot be opened is no error yet, because a key of the view needs no folder.
    int iFdRoot = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int iFd = -1;
    std::string strPath = strRoot;
    if (iFdRoot >= 0)
    {
        // Added after strKeyPath was joined, so the hive's folder is part of the path on disk but
        // not of the key path used for the view and for subkeys.
        vstrParts.insert(vstrParts.begin(), szHive);
        iFd = WalkKeys(iFdRoot, vstrParts, &strPath);
        close(iFdRoot);
    }
    if (iFd < 0 && !pview)
    {
        return OS_PLAT_ERROR_FILE_NOT_FOUND;
    }
    // For a key found in the view alone the descriptor is -1 and the path empty; the other methods
    // and COsPlatRegWatch::Start test for this.
    m_iFd = iFd;
    m_strPath = iFd >= 0 ? strPath : std::string();
    m_eosplatreghive = a_eosplatreghive;
    m_strKeyPath = strKeyPath;
    m_pview = pview;
    return OS_PLAT_ERROR_SUCCESS;
}

uint32_t COsPlatRegKey::OpenSubKey(const COsPlatRegKey& a_osplatregkeyParent, const char* a_szKeyPath)
{
    if (!a_osplatregkeyParent.IsOpen() || !a_szKeyPath)
    {
        return OS_PLAT_ERROR_INVALID_PARAMETER;
    }
    std::vector<std::string> vstrParts;
    if (!SplitPath(a_szKeyPath, &vstrParts))
    {
        return OS_PLAT_ERROR_FILE_NOT_FOUND;
    }
    // Opened afresh by its whole path (the parent may be this object, or a
    // key of the view only, which has no folder to walk from).
    const eosplatreghive eosplatreghive = a_osplatregkeyParent.m_eosplatreghive;
    // When the parent is the hive itself its path is empty and the result begins with a backslash,
    // which SplitPath drops: "" and "Software" open "Software".
    const std::string strPath = a_osplatregkeyParent.m_strKeyPath + "\\" + a_szKeyPath;
    COsPlatRegKey osplatregkey;
    // Opened into a temporary, so a failure leaves this key as it was, and the parent is still
    // intact while it is read even when it is this object.
    uint32_t u32Error = osplatregkey.Open(eosplatreghive, strPath.c_str());
    if (u32Error != OS_PLAT_ERROR_SUCCESS)
    {
        return u32Error;
    }
    Close();
    // Close has set m_iFd to -1, so the swap hands -1 to the temporary and its destructor does not
    // close the descriptor taken over.
    std::swap(m_iFd, osplatregkey.m_iFd);
    m_strPath.swap(osplatregkey.m_strPath);
    m_eosplatreghive = osplatregkey.m_eosplatreghive;
    m_strKeyPath.swap(osplatregkey.m_strKeyPath);
    m_pview.swap(osplatregkey.m_pview);
    return OS_PLAT_ERROR_SUCCESS;
}

uint32_t COsPlatRegKey::QueryValue(const char* a_szValueName, eosplatregtype* a_peosplatregtype,
                                   std::vector<uint8_t>* a_pvu8Data) const
{
    if (!IsOpen() || !a_pvu8Data)
    {
        return OS_PLAT_ERROR_INVALID_PARAMETER;
    }
    // The view goes first and hides a value file of the same name; names it does not hold are then
    // looked for in the folder.
    if (const OsPlatRegViewKey* pviewkey = ViewKey())
    {
        const char* szName = a_szValueName ? a_szValueName : "";
        for (const OsPlatRegViewValue& value : pviewkey->vvalue)
        {
            if (strcasecmp(value.strName.c_str(), szName) == 0)
            {
                *a_pvu8Data = value.vu8Data;
                if (a_peosplatregtype)
                {
                    *a_peosplatregtype = static_cast<eosplatregtype>(value.u32Type);
                }
                return OS_PLAT_ERROR_SUCCESS;
            }
        }
    }
    // The default value, asked for by null or an empty name, has an empty name in the view but the
    // file name "@" on disk.
    std::string strName = (a_szValueName && a_szValueName[0]) ? a_szValueName : "@";
    if (m_iFd < 0 || !IsPlainName(strName) || strName.find('\\') != std::string::npos)
    {
        return OS_PLAT_ERROR_FILE_NOT_FOUND;
    }
    std::string strFound;
    std::string strFile;
    if (!FindEntry(m_iFd, strName, false, &strFound) || !ReadSmallFile(m_iFd, strFound, &strFile))
    {
        return OS_PLAT_ERROR_FILE_NOT_FOUND;
    }
    eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
    // On a parse failure the caller's data has already been cleared and may hold the bytes decoded
    // so far, while the type is left untouched; the result code must be checked before the data is
    // used.
    if (!ParseValueFile(strFile, &eType, a_pvu8Data))
    {
        return OS_PLAT_ERROR_INVALID_DATA;
    }
    if (a_peosplatregtype)
    {
        *a_peosplatregtype = eType;
    }
    return OS_PLAT_ERROR_SUCCESS;
}

std::vector<std::string> COsPlatRegKey::ListEntries(bool a_blFolders) const
{
    std::vector<std::string> vstr = m_iFd < 0 ? std::vector<std::string>() : ListFolder(m_iFd, a_blFolders);
    const OsPlatRegViewKey* pviewkey = ViewKey();
    if (!pviewkey)
    {
        return vstr;
    }
    if (a_blFolders)
    {
        return MergeNames(std::move(vstr), pviewkey->vstrSubKeys);
    }
    std::vector<std::string> vstrValues;
    for (const OsPlatRegViewValue& value : pviewkey->vvalue)
    {
        // Takes the on-disk name of the default value, so that one present in both sources merges
        // into a single entry.
        vstrValues.push_back(value.strName.empty() ? std::string("@") : value.strName);
    }
    return MergeNames(std::move(vstr), vstrValues);
}

uint32_t COsPlatRegKey::EnumKey(uint32_t a_u32Index, std::string* a_pstrName) const
{
    // The list is built anew for each index, so entries added or removed between two calls shift
    // the later ones. A closed key gives an empty list and ends the enumeration at index 0.
    std::vector<std::string> vstr = ListEntries(true);
    if (a_u32Index >= vstr.size())
    {
        return OS_PLAT_ERROR_NO_MORE_ITEMS;
    }
    *a_pstrName = vstr[a_u32Index];
    return OS_PLAT_ERROR_SUCCESS;
}

uint32_t COsPlatRegKey::EnumValue(uint32_t a_u32Index, std::string* a_pstrName) const
{
    // "@" is handed back as an empty name below, which QueryValue accepts for the same default
    // value.
    std::vector<std::string> vstr = ListEntries(false);
    if (a_u32Index >= vstr.size())
    {
        return OS_PLAT_ERROR_NO_MORE_ITEMS;
    }
    *a_pstrName = vstr[a_u32Index] == "@" ? std::string() : vstr[a_u32Index];
    return OS_PLAT_ERROR_SUCCESS;
}

COsPlatRegWatch::~COsPlatRegWatch()
{
    Stop();
}

void COsPlatRegWatch::Stop()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
    }
    if (m_iFdInotify >= 0)
    {
        close(m_iFdInotify);
    }
    if (m_pvViewWatch)
    {
        // Stopped through the backend that started it, remembered in Start, since the process-wide
        // one may have been changed meanwhile.
        m_pviewbackend->pfnWatchStop(m_pvViewWatch);
    }
    m_iFd = -1;
    m_iFdInotify = -1;
    m_pvViewWatch = nullptr;
    m_vwatch.clear();
}

void COsPlatRegWatch::AddTree(const std::string& a_strPath, int a_iDepth)
{
    constexpr uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    // The watch is set before the folder is listed: a subfolder created in between is then either
    // in the listing or reported as an event. A failure is silent here, and Start recognises a
    // failed first folder by the empty m_vwatch.
    int iWd = inotify_add_watch(m_iFdInotify, a_strPath.c_str(), MASK);
    if (iWd < 0)
    {
        return;
    }
    m_vwatch.emplace_back(iWd, a_strPath);
    if (!m_blSubtree || a_iDepth >= MAX_WATCH_DEPTH)
    {
        return;
    }
    int iFdDir = open(a_strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFdDir < 0)
    {
        return;
    }
    for (const std::string& strChild : ListFolder(iFdDir, true))
    {
        AddTree(a_strPath + "/" + strChild, a_iDepth + 1);
    }
    close(iFdDir);
}

uint32_t COsPlatRegWatch::Start(const COsPlatRegKey& a_osplatregkey, bool a_blSubtree)
{
    Stop();
    if (!a_osplatregkey.IsOpen())
    {
        return OS_PLAT_ERROR_INVALID_PARAMETER;
    }
    m_iFd = epoll_create1(EPOLL_CLOEXEC);
    if (m_iFd < 0)
    {
        return OsPlatErrorFromErrno(errno);
    }
    m_blSubtree = a_blSubtree;
    // Stays the result for a key without a folder whose view watch cannot be started either.
    uint32_t u32Error = OS_PLAT_ERROR_FILE_NOT_FOUND;
    if (!a_osplatregkey.Path().empty())
    {
        m_iFdInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_iFdInotify < 0)
        {
            u32Error = OsPlatErrorFromErrno(errno);
            Stop();
            return u32Error;
        }
        AddTree(a_osplatregkey.Path(), 0);
        struct epoll_event event = {};
        event.events = EPOLLIN;
        // Losing the folder's watch is not final: it is undone here, and a key of the view can
        // still be watched through its backend.
        if (m_vwatch.empty() || epoll_ctl(m_iFd, EPOLL_CTL_ADD, m_iFdInotify, &event) != 0)
        {
            u32Error = OsPlatErrorFromErrno(errno);
            close(m_iFdInotify);
            m_iFdInotify = -1;
            m_vwatch.clear();
        }
    }
    // A key of the view: its source's changes wake the watch too.
    if (a_osplatregkey.HasView())
    {
        const OsPlatRegViewBackend* pbackend = OsPlatRegistryViewGet();
        m_pviewbackend = pbackend;
        m_pvViewWatch = pbackend->pfnWatchStart();
        struct epoll_event event = {};
        event.events = EPOLLIN;
        if (m_pvViewWatch && epoll_ctl(m_iFd, EPOLL_CTL_ADD, pbackend->pfnWatchFd(m_pvViewWatch), &event) != 0)
        {
            pbackend->pfnWatchStop(m_pvViewWatch);
            m_pvViewWatch = nullptr;
        }
    }
    // One working source is enough; with neither, the epoll descriptor is closed again so that
    // Wait does not block on nothing.
    if (m_iFdInotify < 0 && !m_pvViewWatch)
    {
        Stop();
        return u32Error ? u32Error : OS_PLAT_ERROR_FILE_NOT_FOUND;
    }
    return OS_PLAT_ERROR_SUCCESS;
}

void COsPlatRegWatch::DrainInotify()
{
    // Aligned for inotify_event because the records are read in place from the buffer.
    alignas(struct inotify_event) char ac[8192];
    for (;;)
    {
        // The descriptor is non-blocking, so once the queue is empty the read fails and ends the
        // loop.
        ssize_t ss = read(m_iFdInotify, ac, sizeof(ac));
        if (ss <= 0)
        {
            break;
        }
        for (ssize_t ssAt = 0; ssAt + static_cast<ssize_t>(sizeof(struct inotify_event)) <= ss;)
        {
            const auto* pevent = reinterpret_cast<const struct inotify_event*>(ac + ssAt);
            // Records vary in length by their padded name. The position moves on before the filter
            // below, so its continue cannot loop on the same record.
            ssAt += static_cast<ssize_t>(sizeof(struct inotify_event) + pevent->len);
            if (!m_blSubtree || !(pevent->mask & IN_ISDIR) || !(pevent->mask & (IN_CREATE | IN_MOVED_TO)) ||
                pevent->len == 0)
            {
                continue;
            }
            for (const auto& watch : m_vwatch)
            {
                if (watch.first == pevent->wd)
                {
                    // A new folder may already hold subfolders, so its whole tree is added. The
                    // path is built before the call, and the break is required: AddTree may grow
                    // m_vwatch and invalidate the loop's iterators.
                    AddTree(watch.second + "/" + pevent->name, 1);
                    break;
                }
            }
        }
    }
}

int COsPlatRegWatch::Wait(int a_iTimeoutMs)
{
    if (m_iFd < 0)
    {
        // A watch that is not started returns 1 like a failed poll, while a time-out and an
        // interrupted wait both return 5, so a caller cannot tell those two apart.
        return 1;
    }
    for (;;)
    {
        struct pollfd pfd = {m_iFd, POLLIN, 0};
        int iReady = poll(&pfd, 1, a_iTimeoutMs);
        if (iReady < 0)
        {
            return errno == EINTR ? 5 : 1;
        }
        if (iReady == 0)
        {
            return 5;
        }
        bool blChanged = false;
        if (m_iFdInotify >= 0)
        {
            struct pollfd pfdInotify = {m_iFdInotify, POLLIN, 0};
            // The epoll descriptor tells only that some source is ready; this look without waiting
            // finds out whether it was the folder's.
            if (poll(&pfdInotify, 1, 0) > 0)
            {
                DrainInotify();
                blChanged = true;
            }
        }
        // Asked even when the folder has changed, so that events from both sources are taken
        // together and do not cause a second wake-up.
        if (m_pvViewWatch && m_pviewbackend->pfnWatchDrain(m_pvViewWatch))
        {
            blChanged = true;
        }
        // Events of the view's source that change nothing (a driver bound
        // to a device) are taken and the wait goes on.
        if (blChanged)
        {
            return 0;
        }
    }
}
