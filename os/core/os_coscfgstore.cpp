// The configuration item store: the shell, item addressing, host tables,
// lookups by name, the module handle and the version and brand texts.
#include "os_coscfg.h"

#include "os_coscfgimpl.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platidentity.h"
#include "os_platpages.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Keeps the configuration as texts addressed by a section id and a key id, in a built-in table
// and, if a host supplies one, in the host's own data array. COsCfg is a thin shell over
// COsCfgImpl and answers null, 0, an empty text or a failure code when that store could not be
// allocated. Its constructor enters itself in g_poscfg, allocates the store, links the host tables
// and then runs the defaults, in that order. Lookups by name translate both names to ids and end
// in the same Get. Items are held as pointers, so whoever sets a text must keep it alive.
COsCfg* g_poscfg = nullptr;

// The address of this array, not its wording, marks a handle that nobody has set yet.
// ResolveModuleHandle compares pointers, so a copy of the text would not be recognised.
const char g_szOsModuleHandleSentinel[] = "OSCFG_APPLICATION_PATH";
void* g_pvOsModuleHandle = const_cast<char*>(g_szOsModuleHandleSentinel);

namespace
{
constexpr char s_szEmpty[] = "";

// The handle-given byte and whether the module handle was resolved.
bool s_blModuleHandleResolved = false;
bool s_blModuleHandleGiven = false;

// Runs its body once, at the first question about the handle. A handle placed in
// g_pvOsModuleHandle before that counts as given. One placed there later is still returned, but no
// longer changes the answer of OsCfgModuleHandleGiven.
void ResolveModuleHandle()
{
    if (s_blModuleHandleResolved)
    {
        return;
    }
    s_blModuleHandleResolved = true;
    s_blModuleHandleGiven = true;
    if (g_pvOsModuleHandle == g_szOsModuleHandleSentinel)
    {
        // The program's own handle; the main program stays loaded for the
        // life of the process, so the reference is never released.
        g_pvOsModuleHandle = dlopen(nullptr, RTLD_LAZY);
        s_blModuleHandleGiven = false;
    }
}

// Looks a name up in a table of {name, id} rows, case-insensitively, until
// the row whose name is null (the host tables end that way too).
const OsCfgTableRow* FindRow(const OsCfgTableRow* a_ptable, const char* a_szName)
{
    // A null table or name finds nothing, so callers may pass their arguments on unchecked. When
    // two rows carry the same name, the first one wins.
    if (!a_ptable || !a_szName)
    {
        return nullptr;
    }
    for (; a_ptable->szName; ++a_ptable)
    {
        if (strcasecmp(a_ptable->szName, a_szName) == 0)
        {
            return a_ptable;
        }
    }
    return nullptr;
}

// Counts the rows before the one with a null name. The table itself must not be null;
// SetHostTables checks that first.
uint32_t CountRows(const OsCfgTableRow* a_ptable)
{
    uint32_t u32Rows = 0;
    while (a_ptable[u32Rows].szName)
    {
        ++u32Rows;
    }
    return u32Rows;
}

// A table address written as hexadecimal text behind a tag. Zero and
// misaligned values are refused: the text must name a real table.
template <typename T>
const T* HostTablePointer(const char* a_szText, const char* a_szTag)
{
    // A missing tag is refused silently, while a zero or misaligned address also logs a warning.
    // With 8-byte alignment, a value ending in the hexadecimal digit 4 is refused and one ending
    // in 8 passes.
    const char* szTag = std::strstr(a_szText, a_szTag);
    if (!szTag)
    {
        return nullptr;
    }
    uintptr_t uptr = static_cast<uintptr_t>(SStrHexToUlonglong(szTag + std::strlen(a_szTag)));
    if (uptr == 0 || uptr % alignof(T) != 0)
    {
        OS_LOG(OS_LOG_WARNING, "bad host table address...<%s>", a_szTag);
        return nullptr;
    }
    return reinterpret_cast<const T*>(uptr);
}

// Receives the end pointer of strtol calls such as the one in GetLong. Being per thread, numbers
// parsed in parallel do not overwrite each other's result.
thread_local char* s_szEndPtr = nullptr;
// Result buffers of GetVersion and GetBrand. A returned text holds until the same thread makes the
// next such call, and it must not be handed to code that outlives the thread.
thread_local char s_szVersion[32];
thread_local char s_szBrand[2048];
} // namespace

char** OsCfgEndPtr()
{
    return &s_szEndPtr;
}

void* OsCfgGetModuleHandle()
{
    ResolveModuleHandle();
    return g_pvOsModuleHandle;
}

bool OsCfgModuleHandleGiven()
{
    ResolveModuleHandle();
    return s_blModuleHandleGiven;
}

// ---------------------------------------------------------------------------
// COsCfgImpl: the store itself
// ---------------------------------------------------------------------------

namespace
{
// The block operator new has just handed out on this thread: already zero.
thread_local void* s_pvZeroStore = nullptr;
} // namespace

void* COsCfgImpl::operator new(size_t a_sizet, const std::nothrow_t&) noexcept
{
    // Anonymous pages read zero and cost nothing until first written; the
    // heap would clear (and so touch) every page of a block this size.
    void* pv = OsPlatPagesAllocSparse(a_sizet);
    if (!pv)
    {
        return nullptr;
    }
    // Tells the constructor, which runs next on this thread, that its memory is already zero.
    // Clearing it again would touch the very pages that the sparse allocation leaves untouched.
    s_pvZeroStore = pv;
    return pv;
}

// The throwing form shares the nothrow path, so a store made either way is recognised as zeroed by
// the constructor.
void* COsCfgImpl::operator new(size_t a_sizet)
{
    void* pv = operator new(a_sizet, std::nothrow);
    if (!pv)
    {
        throw std::bad_alloc();
    }
    return pv;
}

// The pages are released by size, so the size passed in must equal the one allocated. That holds
// as long as a store is deleted as a COsCfgImpl.
void COsCfgImpl::operator delete(void* a_pv, size_t a_sizet) noexcept
{
    if (a_pv)
    {
        OsPlatPagesFreeSparse(a_pv, a_sizet);
    }
}

// Every member starts zero. A store from operator new is zero already; one
// made elsewhere (on the stack, in place) is cleared here.
COsCfgImpl::COsCfgImpl(const char* a_szUniqueName, eoscfgentity a_eoscfgentity)
{
    if (this != s_pvZeroStore)
    {
        // This runs after the members' own initialisers and wipes them. A member that needs a
        // non-zero start must therefore be set below, as m_eosstsLogDirectory is.
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
    }
    // Forgotten at once, so that a later store built in place at the same address is not mistaken
    // for zeroed memory.
    s_pvZeroStore = nullptr;
    m_eoscfgentity = a_eoscfgentity;
    SStrCpy(m_szFudge, sizeof(m_szFudge), a_szUniqueName ? a_szUniqueName : "");
    m_eosstsLogDirectory = OS_STS_LOGDIRNOTCREATED;
}

const char* COsCfgImpl::Get(uint32_t a_u32Section, uint32_t a_u32Key) const
{
    // One id below OS_CFG_HOSTBASE is enough to select the built-in table; the host array is used
    // only when both ids are host ids. Whatever the ids, the result is never null: an unset or
    // out-of-range item reads as an empty text.
    if (a_u32Section < OS_CFG_HOSTBASE || a_u32Key < OS_CFG_HOSTBASE)
    {
        if (a_u32Section < 1 || a_u32Section >= OS_CFG_SECTIONS || a_u32Key < 1 || a_u32Key >= OS_CFG_KEYS)
        {
            return s_szEmpty;
        }
        const char* szItem = m_aszItem[a_u32Section * OS_CFG_KEYS + a_u32Key];
        // The item may point at the system information's name buffer before that buffer is filled.
        // Comparing addresses detects this, so the costly load waits until somebody really reads
        // the name.
        if (a_u32Key == OS_CFGKEY_OSNAME && szItem == OsCfgOsNameBuffer())
        {
            return OsCfgOsName(); // loads the system information on first use
        }
        return szItem ? szItem : s_szEmpty;
    }
    if (!m_pszHostData || a_u32Section >= m_u32HostSectionCount + OS_CFG_HOSTBASE ||
        a_u32Key >= m_u32HostTagCount + OS_CFG_HOSTBASE)
    {
        return s_szEmpty;
    }
    // The array is laid out section by section, with m_u32HostTagCount entries to a section. With
    // 5 tag rows the count is 6, so section OS_CFG_HOSTBASE + 2 and tag OS_CFG_HOSTBASE + 1 give
    // index 1 + 6 * 2 = 13.
    const char* szItem =
        m_pszHostData[(a_u32Key - OS_CFG_HOSTBASE) + m_u32HostTagCount * (a_u32Section - OS_CFG_HOSTBASE)];
    return szItem ? szItem : s_szEmpty;
}

// Stores the pointer without copying the text, so the text must stay alive and unchanged as long
// as the item refers to it. A null pointer is accepted and makes the item read as empty.
EOSSTS COsCfgImpl::Set(uint32_t a_u32Section, uint32_t a_u32Key, const char* a_szText)
{
    if (a_u32Section >= OS_CFG_HOSTBASE && a_u32Key >= OS_CFG_HOSTBASE && m_pszHostData &&
        a_u32Section < m_u32HostSectionCount + OS_CFG_HOSTBASE && a_u32Key < m_u32HostTagCount + OS_CFG_HOSTBASE)
    {
        // The host owns its data array; its entries are ours to point elsewhere.
        const_cast<const char**>(m_pszHostData)[(a_u32Key - OS_CFG_HOSTBASE) +
                                                m_u32HostTagCount * (a_u32Section - OS_CFG_HOSTBASE)] = a_szText;
        return OS_STS_SUCCESS;
    }
    if (a_u32Section >= 1 && a_u32Section < OS_CFG_SECTIONS && a_u32Key >= 1 && a_u32Key < OS_CFG_KEYS)
    {
        m_aszItem[a_u32Section * OS_CFG_KEYS + a_u32Key] = a_szText;
        // Recorded for the built-in table only; a write to the host array returns earlier and
        // leaves this flag alone.
        m_blItemsStored = true;
        return OS_STS_SUCCESS;
    }
    return OS_STS_BADARGUMENT;
}

const char* COsCfgImpl::GetByName(const char* a_szSection, const char* a_szKey) const
{
    // Host names take precedence over built-in ones, but only if section and key are both found
    // there. Once both match, an empty host item is the final answer and the built-in table is not
    // tried.
    if (m_pszHostData)
    {
        const OsCfgTableRow* prowSection = FindRow(m_poscfgHostSection, a_szSection);
        const OsCfgTableRow* prowTag = FindRow(m_poscfgHostTag, a_szKey);
        if (prowSection && prowTag)
        {
            return Get(prowSection->u32Id, prowTag->u32Id);
        }
    }
    const OsCfgTableRow* prowSection = FindRow(g_aoscfgsection, a_szSection);
    const OsCfgTableRow* prowKey = FindRow(g_aoscfgkey, a_szKey);
    if (prowSection && prowKey)
    {
        return Get(prowSection->u32Id, prowKey->u32Id);
    }
    return s_szEmpty;
}

void COsCfgImpl::SetHostTables(const char* a_szHostTables)
{
    // The old links are dropped first, so each early return below leaves the store without host
    // tables rather than with a mixture of old and new ones.
    m_poscfgHostSection = nullptr;
    m_poscfgHostTag = nullptr;
    m_pszHostData = nullptr;
    m_u32HostSectionCount = 0;
    m_u32HostTagCount = 0;
    if (!a_szHostTables || !a_szHostTables[0])
    {
        return;
    }
    const OsCfgTableRow* psection = HostTablePointer<OsCfgTableRow>(a_szHostTables, "<cfgsectionptr>");
    const OsCfgTableRow* ptag = HostTablePointer<OsCfgTableRow>(a_szHostTables, "<cfgtagptr>");
    const char* const* pdata = HostTablePointer<const char*>(a_szHostTables, "<cfgdataptr>");
    if (!psection || !ptag || !pdata)
    {
        return;
    }
    uint32_t u32Sections = CountRows(psection);
    uint32_t u32Tags = CountRows(ptag);
    if (!u32Sections || !u32Tags)
    {
        return;
    }
    m_poscfgHostSection = psection;
    m_poscfgHostTag = ptag;
    m_pszHostData = pdata;
    // The counts are one more than the rows and serve as upper bounds for ids counted from
    // OS_CFG_HOSTBASE. The tag count is also the row length of the data array, so changing it
    // would shift the items of later sections.
    m_u32HostSectionCount = u32Sections + 1;
    m_u32HostTagCount = u32Tags + 1;
}

// ---------------------------------------------------------------------------
// COsCfg: the shell
// ---------------------------------------------------------------------------

COsCfg::COsCfg(const char* a_szUniqueName, eoscfgentity a_eoscfgentity, const char* a_szHostTables,
               const OsCfgVersion* a_poscfgversion, bool a_blForceSetAccess, const char* a_szApplication)
    : m_poscfgimpl(nullptr)
{
    // Code called from the constructor finds the configuration in its slot.
    g_poscfg = this;
    m_poscfgimpl = new (std::nothrow) COsCfgImpl(a_szUniqueName, a_eoscfgentity);
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "allocation failed...");
        // The object stays usable as an empty shell: its methods check for the null store before
        // they touch it.
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_poscfgimpl),
               static_cast<int>(sizeof(COsCfgImpl)), "COsCfgImpl");
    COsCfgImpl* pimpl = m_poscfgimpl;
    pimpl->m_u8ForceSetAccess = a_blForceSetAccess ? 1 : 0;
    SStrCpy(pimpl->m_szApplication, sizeof(pimpl->m_szApplication), a_szApplication ? a_szApplication : "");
    if (a_poscfgversion)
    {
        pimpl->m_oscfgversion = *a_poscfgversion;
    }
    pimpl->SetHostTables(a_szHostTables);
    SStrCpy(pimpl->m_szLogDebug, sizeof(pimpl->m_szLogDebug), "0");
    pimpl->m_szLogFilter[0] = 0;
    SStrCpy(pimpl->m_szDebugDisplayLength, sizeof(pimpl->m_szDebugDisplayLength), "512");
    // Under a debugger the monitor and user interface timeouts become very long, so that a halt at
    // a breakpoint does not run into them.
    bool blDebugger = OsPlatIsDebuggerPresent();
    SStrCpy(pimpl->m_szForceSocketMonitorTimeout, sizeof(pimpl->m_szForceSocketMonitorTimeout),
            blDebugger ? "99999" : "10");
    SStrCpy(pimpl->m_szForceUsbMonitorTimeout, sizeof(pimpl->m_szForceUsbMonitorTimeout),
            blDebugger ? "99999" : "10");
    SStrCpy(pimpl->m_szUiTimeout, sizeof(pimpl->m_szUiTimeout), blDebugger ? "99999" : "0");
    // Runs after the fields above are filled, so the defaults can build on them and can replace
    // the starting values. It goes through the global slot, the same way called code finds the
    // configuration.
    if (g_poscfg && g_poscfg->m_poscfgimpl)
    {
        g_poscfg->m_poscfgimpl->SetDefaults();
    }
    else
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
    }
    OsPlatSetLastError(0);
}

COsCfg::~COsCfg()
{
    if (m_poscfgimpl)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_poscfgimpl));
    }
    // The slot still names this object while the store is torn down. It is emptied afterwards, and
    // only if no other configuration has taken it over meanwhile.
    delete m_poscfgimpl;
    m_poscfgimpl = nullptr;
    if (g_poscfg == this)
    {
        g_poscfg = nullptr;
    }
}

const char* COsCfg::Get(uint32_t a_u32Section, uint32_t a_u32Key) const
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return nullptr;
    }
    return m_poscfgimpl->Get(a_u32Section, a_u32Key);
}

EOSSTS COsCfg::Set(uint32_t a_u32Section, uint32_t a_u32Key, const char* a_szText)
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return OS_STS_FAILURE;
    }
    return m_poscfgimpl->Set(a_u32Section, a_u32Key, a_szText);
}

const char* COsCfg::GetByName(const char* a_szSection, const char* a_szKey) const
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return nullptr;
    }
    return m_poscfgimpl->GetByName(a_szSection, a_szKey);
}

// Base 0 lets the text choose its notation: "0x1F" gives 31, "010" gives 8 and "10" gives 10. An
// empty or non-numeric item gives 0, as does a missing store.
long COsCfg::GetLong(uint32_t a_u32Section, uint32_t a_u32Key) const
{
    const char* szItem = Get(a_u32Section, a_u32Key);
    return szItem ? std::strtol(szItem, OsCfgEndPtr(), 0) : 0;
}

const char* COsCfg::GetVersion() const
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return nullptr;
    }
    // The program's "VERSION" resource, unless const.ini set the numbers.
    if (!m_poscfgimpl->m_u8VersionOverridden &&
        OsResourceGet(nullptr, s_szVersion, sizeof(s_szVersion), "VERSION", true) == OS_STS_SUCCESS)
    {
        return s_szVersion;
    }
    long lMajor = GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MAJORNUM);
    long lMinor = GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MINORNUM);
    long lPatch = GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_PATCHNUM);
    long lBuild = GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_BUILDNUM);
    if (lBuild)
    {
        SStrPrintf(s_szVersion, sizeof(s_szVersion), "%ld.%ld.%ld.%ld", lMajor, lMinor, lPatch, lBuild);
    }
    else if (lPatch)
    {
        SStrPrintf(s_szVersion, sizeof(s_szVersion), "%ld.%ld.%ld", lMajor, lMinor, lPatch);
    }
    else
    {
        SStrPrintf(s_szVersion, sizeof(s_szVersion), "%ld.%ld", lMajor, lMinor);
    }
    return s_szVersion;
}

const char* COsCfg::GetBrand(int a_iWidth) const
{
    if (!m_poscfgimpl)
    {
        return s_szEmpty;
    }
    if (a_iWidth == 0)
    {
        // Width 0 returns the stored text itself, with its line breaks unchanged, and not the
        // thread's buffer.
        return m_poscfgimpl->m_szBrand;
    }
    s_szBrand[0] = 0;
    const char* szLine = m_poscfgimpl->m_szBrand;
    while (*szLine)
    {
        size_t sizetLine = std::strcspn(szLine, "\r\n");
        if (sizetLine)
        {
            char szCopy[sizeof(s_szBrand)];
            SStrNcpy(szCopy, sizeof(szCopy), szLine, sizetLine);
            // The width is both field width and precision, so 2 puts two tabs before the line.
            // Only four tabs are available; a width of 6 is made up with two leading spaces.
            SStrCatf(s_szBrand, sizeof(s_szBrand), "%*.*s%s\n", a_iWidth, a_iWidth, "\t\t\t\t", szCopy);
        }
        szLine += sizetLine;
        // Skips the whole run of line-end characters, so a carriage return and line feed pair
        // counts once and blank lines vanish from the result.
        szLine += std::strspn(szLine, "\r\n");
    }
    return s_szBrand;
}

void COsCfg::SetModelDirectory(const char* a_szText)
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return;
    }
    SStrCpy(m_poscfgimpl->m_szModelDirectory, sizeof(m_poscfgimpl->m_szModelDirectory), a_szText ? a_szText : "");
}

void COsCfg::SetDefaults()
{
    if (!m_poscfgimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return;
    }
    m_poscfgimpl->SetDefaults();
}

// Releases what the store holds beyond its own block; operator delete returns the pages
// afterwards.
COsCfgImpl::~COsCfgImpl()
{
    OsjitClose();
    // Closing the lock deletes it: the log folder is free for a later clean-up.
    delete m_posfileLogLock;
    m_posfileLogLock = nullptr;
    // Unsaved profile edits are lost with the configuration, as documented.
    OsCfgProfileFreeAll();
    OsCfgEnvListFree(&m_szEnvBlock, &m_pszEnvPairs);
}
