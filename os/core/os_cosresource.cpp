// Module resources: the resource object, OsResourceGet and the file version.
#include "os_cosresource.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platfolder.h"
#include "os_platresource.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
// Used both to allocate the name list and to clear it for reuse, so the two sizes must stay the
// same.
constexpr size_t s_sizetNameList = 4096;
constexpr size_t s_sizetNameMax = 63; // longest name the list keeps
} // namespace

// State behind one COsResource, in two independent halves. Open fills the data and size, and Close
// drops them; FindFirst builds the name list, FindNext moves the cursor through it, and FindClose
// drops both. Each half can be released without disturbing the other. The object owns the data and
// the list, while the cursor only points into the list and must be reset whenever the list is
// freed.
class COsResourceImpl
{
public:
    uint8_t* m_pu8Data = nullptr;   // the open resource (tracked copy), null when none
    uint32_t m_u32Size = 0;         // its size
    char* m_szNameList = nullptr;   // names of FindFirst, each terminated, ended by an empty name
    char* m_szNameCursor = nullptr; // the next name of the list
};

namespace
{
// The file a module argument stands for: the program, the services' own
// module or the path itself. False when it cannot be told.
bool ModuleFile(const char* a_szModule, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szModule)
    {
        return OsPlatModulePath(a_szOut, a_sizetOut);
    }
    // The marker is compared by content and case, not by address, so any equal string selects the
    // services' module.
    if (std::strcmp(a_szModule, OS_RESOURCE_LOCAL) == 0)
    {
        OsCfgGetModuleFileName(OsCfgGetModuleHandle(), a_szOut, a_sizetOut, false);
        // The result of the call above is not looked at; an empty path is what signals failure.
        return a_szOut[0] != 0;
    }
    SStrCpy(a_szOut, a_sizetOut, a_szModule);
    return a_szOut[0] != 0;
}

// Name of the module argument for log lines.
const char* ModuleText(const char* a_szModule)
{
    return a_szModule ? a_szModule : "(program)";
}

// Releases the open resource and marks the object as free for the next Open. Resetting the pointer
// makes a second call harmless, so Close may be called with nothing open.
void FreeData(COsResourceImpl* a_pimpl)
{
    if (a_pimpl->m_pu8Data)
    {
        OS_MEM_FREE(a_pimpl->m_pu8Data);
    }
    a_pimpl->m_pu8Data = nullptr;
    a_pimpl->m_u32Size = 0;
}

// Writes the whole buffer to a new output file: 0, or 1 (logged).
EOSSTS WriteOutputFile(const char* a_szOutput, const void* a_pvData, uint32_t a_u32Data)
{
    COsFile osfileBinary;
    if (osfileBinary.Open(a_szOutput, OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
        OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "osfileBinary.Open...<%s>", a_szOutput);
        return OS_STS_FAILURE;
    }
    uint32_t u32Written = 0;
    // A short write counts as a failure even when the call reports success: 100 bytes asked for
    // and 60 written is an error.
    if (osfileBinary.Write(a_pvData, a_u32Data, &u32Written) != OS_STS_SUCCESS || u32Written != a_u32Data)
    {
        OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", a_szOutput);
        return OS_STS_FAILURE;
    }
    // The status of closing is passed on, so a failure at that point still reaches the caller.
    return osfileBinary.Close();
}
} // namespace

// A constructor cannot return a status, so a failed allocation just leaves the pointer null. That
// is why the other methods test it first and why OsResourceGet looks at it right after creating
// the object.
COsResource::COsResource()
{
    m_posresourceimpl = new (std::nothrow) COsResourceImpl();
    if (m_posresourceimpl)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posresourceimpl),
                   static_cast<int>(sizeof(COsResourceImpl)), "COsResourceImpl");
    }
    OsPlatSetLastError(0);
}

COsResource::~COsResource()
{
    if (!m_posresourceimpl)
    {
        return;
    }
    // The data and the name list must be released while the implementation object still exists,
    // since it holds the only pointers to them.
    Close();
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posresourceimpl));
    FindClose();
    delete m_posresourceimpl;
    m_posresourceimpl = nullptr;
}

// Reads one resource into a private copy that GetData and GetSize then serve. The whole content
// passes through a local vector first, so the object changes only once the read has succeeded.
// OS_STS_NOTFOUND means the module was read but has no such resource; a module that cannot be read
// gives OS_STS_FAILURE.
EOSSTS COsResource::Open(const char* a_szModule, const char* a_szResourceName, int32_t a_i32Type)
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    // One object holds one resource at a time. Without this test a second Open would overwrite the
    // pointer and leak the first copy; the caller must call Close in between.
    if (m_posresourceimpl->m_pu8Data)
    {
        OS_LOG(OS_LOG_WARNING, "this osresource is already in use...");
        return OS_STS_FAILURE;
    }
    if (!a_szResourceName)
    {
        OS_LOG(OS_LOG_WARNING, "a_szResourceName is NULL...");
        return OS_STS_BADARGUMENT;
    }
    if (a_i32Type != OS_RESOURCE_TYPE_RCDATA)
    {
        OS_LOG(OS_LOG_WARNING, "Unrecognized resource type: %d", a_i32Type);
        return OS_STS_FAILURE;
    }
    char szFile[OS_PATH_SIZE];
    std::vector<uint8_t> vu8Data;
    // A module argument that leads to no path is treated like a file that cannot be opened, so
    // both end in the same branch below.
    eosplatresource eosplatresult = ModuleFile(a_szModule, szFile, sizeof(szFile))
                                        ? OsPlatResourceRead(szFile, a_szResourceName, &vu8Data)
                                        : OS_PLATRESOURCE_OPENFAILED;
    if (eosplatresult == OS_PLATRESOURCE_OPENFAILED)
    {
        OS_LOG(OS_LOG_ERROR, "LoadLibrary failed: %s", ModuleText(a_szModule));
        // The platform error is cleared on these exits, so the returned status is the only report
        // of the failure.
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    if (eosplatresult == OS_PLATRESOURCE_NOTFOUND)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "FindResource failed...<%s>", a_szResourceName);
        OsPlatSetLastError(0);
        return OS_STS_NOTFOUND;
    }
    // The size is kept in 32 bits; a larger resource is refused here because the cast below would
    // cut its length.
    if (vu8Data.size() > UINT32_MAX)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "LoadResource failed...<%s>", a_szResourceName);
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    // One spare zero byte, so that a text resource can be read in place.
    m_posresourceimpl->m_pu8Data = static_cast<uint8_t*>(OS_MEM_ALLOC(vu8Data.size() + 1));
    if (!m_posresourceimpl->m_pu8Data)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "LockResource failed...<%s>", a_szResourceName);
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    // The data pointer of an empty vector may be null, which memcpy must not be given even for 0
    // bytes. An empty resource still owns the one spare byte, so its pointer is non-null and it
    // counts as open.
    if (!vu8Data.empty())
    {
        std::memcpy(m_posresourceimpl->m_pu8Data, vu8Data.data(), vu8Data.size());
    }
    m_posresourceimpl->m_u32Size = static_cast<uint32_t>(vu8Data.size());
    return OS_STS_SUCCESS;
}

// The pointer stays owned by this object and is valid until Close or destruction. It is null when
// nothing is open, which tells that case from an open resource of size 0.
const void* COsResource::GetData() const
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return nullptr;
    }
    return m_posresourceimpl->m_pu8Data;
}

// The spare byte behind the data is not counted. The result is 0 both for an empty resource and
// when none is open.
uint32_t COsResource::GetSize() const
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return 0;
    }
    return m_posresourceimpl->m_u32Size;
}

EOSSTS COsResource::Close()
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    FreeData(m_posresourceimpl);
    return OS_STS_SUCCESS;
}

// Takes a snapshot of the module's resource names and hands out the first. It does not need Open
// and leaves an open resource alone. Later changes to the file do not show until FindFirst is
// called again.
EOSSTS COsResource::FindFirst(const char* a_szModule, char* a_szName, size_t a_sizetName)
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    if (m_posresourceimpl->m_szNameList)
    {
        // The copy loop below writes no terminators, so without this clearing the remains of
        // longer names from an earlier search would run on behind the new ones.
        std::memset(m_posresourceimpl->m_szNameList, 0, s_sizetNameList);
    }
    else
    {
        m_posresourceimpl->m_szNameList = static_cast<char*>(OS_MEM_ALLOC(s_sizetNameList));
        if (!m_posresourceimpl->m_szNameList)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
    }
    char* szList = m_posresourceimpl->m_szNameList;
    // Set before the table is read, so that after a failed read on a cleared list FindNext reports
    // the end of the names instead of a missing FindFirst.
    m_posresourceimpl->m_szNameCursor = szList;
    char szFile[OS_PATH_SIZE];
    OsPlatResourceTable table;
    if (!ModuleFile(a_szModule, szFile, sizeof(szFile)) ||
        OsPlatResourceReadTable(szFile, &table) != OS_PLATRESOURCE_OK)
    {
        OS_LOG(OS_LOG_ERROR, "LoadLibraryEx failed...<%s>", ModuleText(a_szModule));
        return OS_STS_FAILURE;
    }
    // The list keeps what fits, each name terminated, an empty name last.
    size_t sizetUsed = 0;
    for (const OsPlatResourceSlot& slot : table.vslot)
    {
        size_t sizetName = std::min(slot.strName.size(), s_sizetNameMax);
        // The 2 stands for this name's terminator and the empty name that ends the list. After 63
        // names of 63 bytes, 63 * 64 = 4032 bytes are used: another of 63 gives 4097 and is left
        // out, while one of 62 gives 4096 and fits.
        if (sizetUsed + sizetName + 2 > s_sizetNameList)
        {
            // Skipping instead of stopping lets a shorter name further on still use the space
            // left.
            continue;
        }
        std::memcpy(szList + sizetUsed, slot.strName.data(), sizetName);
        sizetUsed += sizetName + 1;
    }
    // A table without names gives the same status as reaching the end in FindNext, so a caller's
    // loop needs one end test only.
    if (!szList[0])
    {
        return OS_STS_NOSUCHNODE;
    }
    // Going through FindNext also moves the cursor, so the caller's next call gives the second
    // name.
    return FindNext(a_szName, a_sizetName);
}

EOSSTS COsResource::FindNext(char* a_szName, size_t a_sizetName)
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    if (!m_posresourceimpl->m_szNameList || !m_posresourceimpl->m_szNameCursor)
    {
        OS_LOG(OS_LOG_ERROR, "must call FindFirst first...");
        return OS_STS_FAILURE;
    }
    char* szCursor = m_posresourceimpl->m_szNameCursor;
    // The cursor stays on the empty name, so further calls keep returning the end status.
    if (!szCursor[0])
    {
        return OS_STS_NOSUCHNODE;
    }
    SStrCpy(a_szName, a_sizetName, szCursor);
    // The step is measured on the list's own copy, so a small caller buffer cannot upset it. With
    // "AB" and "CD" in the list the cursor goes from 0 to 3 to 6, where the empty name stands.
    m_posresourceimpl->m_szNameCursor = szCursor + std::strlen(szCursor) + 1;
    return OS_STS_SUCCESS;
}

EOSSTS COsResource::FindClose()
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    if (m_posresourceimpl->m_szNameList)
    {
        OS_MEM_FREE(m_posresourceimpl->m_szNameList);
    }
    m_posresourceimpl->m_szNameList = nullptr;
    m_posresourceimpl->m_szNameCursor = nullptr;
    return OS_STS_SUCCESS;
}

// Reads or writes one resource, chosen by a_pu32Size: non-null reads into a_pvData, null writes
// a_u32Size bytes from it. When reading, a_u32Size is the room in the buffer. Reading goes through
// Open, so it fails while this object already holds a resource, and that resource then stays
// untouched.
EOSSTS COsResource::FileResource(const char* a_szFile, const char* a_szResourceName, int32_t a_i32Type,
                                 uint32_t a_u32Size, void* a_pvData, bool a_blNonModule, uint32_t* a_pu32Size)
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szFile || !a_szResourceName)
    {
        OS_LOG(OS_LOG_ERROR, "%s is null...", a_szFile ? "a_szResourceName" : "a_szFile");
        return OS_STS_BADARGUMENT;
    }
    if (a_pu32Size)
    {
        // Read: every module of this platform keeps its resources in the
        // appended table, so both branches read it the same way.
        *a_pu32Size = 0;
        EOSSTS eosstsOpen = Open(a_szFile, a_szResourceName, a_i32Type);
        if (eosstsOpen != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Resource <%s> not found in <%s>", a_szResourceName, a_szFile);
            return eosstsOpen;
        }
        *a_pu32Size = m_posresourceimpl->m_u32Size;
        EOSSTS eossts = OS_STS_SUCCESS;
        // The true size has been stored by now, so a caller can pass a null buffer to learn it and
        // then call again with enough room. Nothing is copied in part.
        if (!a_pvData || m_posresourceimpl->m_u32Size > a_u32Size)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Resource <%s> not found in <%s>", a_szResourceName, a_szFile);
            eossts = OS_STS_BUFFERTOOSMALL;
        }
        else
        {
            std::memcpy(a_pvData, m_posresourceimpl->m_pu8Data, m_posresourceimpl->m_u32Size);
        }
        // The resource was opened just for this read; leaving it open would make the next Open or
        // read on this object fail.
        Close();
        return eossts;
    }
    if (!a_blNonModule)
    {
        // The resource section of a Windows module has no counterpart here.
        OS_LOG_DBG(OS_LOG_DEBUG, "BeginUpdateResource failed...<%s>", a_szFile);
        return OS_STS_FAILURE;
    }
    if (a_i32Type != OS_RESOURCE_TYPE_RCDATA)
    {
        OS_LOG(OS_LOG_ERROR, "Unrecognized resource type: %d", a_i32Type);
        return OS_STS_FAILURE;
    }
    eosplatresource eosplatresult = OsPlatResourceWrite(a_szFile, a_szResourceName, a_pvData, a_u32Size);
    // Whatever the result of the write, the held copy and name list are dropped, as they may no
    // longer match the file. A search in progress ends here: FindNext fails until FindFirst is
    // called again.
    Close();
    FindClose();
    switch (eosplatresult)
    {
    case OS_PLATRESOURCE_OK:
        return OS_STS_SUCCESS;
    case OS_PLATRESOURCE_NOFREESLOTS:
        OS_LOG(OS_LOG_ERROR, "no free slots...");
        return OS_STS_FAILURE;
    case OS_PLATRESOURCE_BADNAME:
        OS_LOG(OS_LOG_ERROR, "a_szResourceName must have 1 to 31 characters...<%s>", a_szResourceName);
        return OS_STS_BADARGUMENT;
    case OS_PLATRESOURCE_OPENFAILED:
        OS_LOG(OS_LOG_ERROR, "osfileBinary.Open...<%s>", a_szFile);
        return OS_STS_FAILURE;
    default:
        OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", a_szFile);
        return OS_STS_FAILURE;
    }
}

// Copies a version resource of a module to an output file, first into memory and then in one
// write. The output file is not touched unless the read succeeded.
EOSSTS COsResource::DumpVersion(const char* a_szFile, const char* a_szResourceName, const char* a_szOutput,
                                bool a_blNonModule)
{
    if (!m_posresourceimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    // Only the first seven letters are compared, in any case, so "version_x" passes as well as
    // "VERSION".
    if (!a_szFile || !a_szResourceName || !a_szOutput || strncasecmp(a_szResourceName, "VERSION", 7) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "Dump only handles VERSION* resources");
        return OS_STS_BADARGUMENT;
    }
    uint32_t u32Buffer = 65535;
    uint8_t* pu8Buffer = static_cast<uint8_t*>(OS_MEM_ALLOC(u32Buffer));
    if (!pu8Buffer)
    {
        OS_LOG(OS_LOG_ERROR, "Alloc failed...");
        return OS_STS_FAILURE;
    }
    uint32_t u32Size = 0;
    EOSSTS eossts =
        FileResource(a_szFile, a_szResourceName, OS_RESOURCE_TYPE_RCDATA, u32Buffer, pu8Buffer, a_blNonModule, &u32Size);
    // The failed read has left the needed size in u32Size: a resource of 70,000 bytes does not fit
    // 65,535, so the second try allocates exactly 70,000. The first buffer received nothing and
    // can be freed before the new one is requested.
    if (eossts == OS_STS_BUFFERTOOSMALL)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Buffer not big enough <%d> <%d>", static_cast<int>(u32Buffer),
                   static_cast<int>(u32Size));
        OS_MEM_FREE(pu8Buffer);
        u32Buffer = u32Size;
        pu8Buffer = static_cast<uint8_t*>(OS_MEM_ALLOC(u32Buffer));
        if (!pu8Buffer)
        {
            OS_LOG(OS_LOG_ERROR, "Alloc failed...");
            return OS_STS_FAILURE;
        }
        eossts = FileResource(a_szFile, a_szResourceName, OS_RESOURCE_TYPE_RCDATA, u32Buffer, pu8Buffer,
                              a_blNonModule, &u32Size);
    }
    // Only the plain name falls back to the file's version; a longer one such as "VERSION2" keeps
    // its not-found status.
    if (eossts == OS_STS_NOTFOUND && strcasecmp(a_szResourceName, "VERSION") == 0)
    {
        // No resource: the file's own version, as eight digits.
        char szVersion[32];
        eossts = OsResourceGetFileVersion(a_szFile, szVersion, sizeof(szVersion), a_blNonModule);
        if (eossts == OS_STS_SUCCESS)
        {
            SStrVersionNormalize(reinterpret_cast<char*>(pu8Buffer), u32Buffer, false, szVersion);
            // The length becomes that of the text, so the terminator is not written to the file.
            u32Size = static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(pu8Buffer)));
        }
    }
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = WriteOutputFile(a_szOutput, pu8Buffer, u32Size);
    }
    OS_MEM_FREE(pu8Buffer);
    return eossts;
}

// Fetches a text resource in one call, using a COsResource that lives only for its duration. A
// text longer than the buffer is cut and still counts as success.
EOSSTS OsResourceGet(const char* a_szModule, char* a_szBuffer, size_t a_sizetBuffer, const char* a_szResourceName,
                     bool a_blNonModule)
{
    if (!a_szBuffer || !a_sizetBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "a_szBuffer is null...");
        return OS_STS_BADARGUMENT;
    }
    // Done before the first thing that can fail, so the caller finds an empty text after later
    // errors.
    std::memset(a_szBuffer, 0, a_sizetBuffer);
    COsResource* posresource = new (std::nothrow) COsResource();
    if (!posresource || !posresource->m_posresourceimpl)
    {
        OS_LOG(OS_LOG_ERROR, "alloc for COsResource failed...");
        delete posresource;
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posresource),
               static_cast<int>(sizeof(COsResource)), "COsResource");
    EOSSTS eossts = posresource->Open(a_szModule, a_szResourceName, OS_RESOURCE_TYPE_RCDATA);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(posresource));
        delete posresource;
        // Any failure of Open leads here, a null name or unreadable module included, and its own
        // status is not passed on. With a_blNonModule the answer is OS_STS_NOTFOUND; otherwise it
        // is that of the file version query.
        if (!a_blNonModule)
        {
            return OsResourceGetFileVersion(a_szModule, a_szBuffer, a_sizetBuffer, a_blNonModule);
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "Resource %s not found", a_szResourceName ? a_szResourceName : "(null)");
        return OS_STS_NOTFOUND;
    }
    // One byte is kept for the terminator: a buffer of 8 takes at most 7 bytes of a 12-byte
    // resource.
    size_t sizetCopy = std::min<size_t>(posresource->GetSize(), a_sizetBuffer - 1);
    std::memcpy(a_szBuffer, posresource->GetData(), sizetCopy);
    a_szBuffer[sizetCopy] = 0;
    posresource->Close();
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(posresource));
    delete posresource;
    // A version text is given back as dotted numbers; any other text as it is.
    std::string strText(a_szBuffer);
    // The text is read from a copy because the result is written over the buffer it came from. The
    // copy ends at the first zero byte.
    SStrVersionNormalize(a_szBuffer, a_sizetBuffer, true, strText.c_str());
    return OS_STS_SUCCESS;
}

EOSSTS OsResourceGetFileVersion(const char* a_szModule, char* a_szBuffer, size_t a_sizetBuffer, bool a_blNonModule)
{
    if (a_szBuffer && a_sizetBuffer)
    {
        std::memset(a_szBuffer, 0, a_sizetBuffer);
    }
    // This test comes before the buffer check, so for a non-module even a null buffer gives
    // OS_STS_NOTFOUND, not OS_STS_BADARGUMENT.
    if (a_blNonModule)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Not a Linux/Mac item we can get teh version from...<%s>", ModuleText(a_szModule));
        return OS_STS_NOTFOUND;
    }
    if (!a_szBuffer || !a_sizetBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "a_szBuffer is null...");
        return OS_STS_BADARGUMENT;
    }
    // Linux programs and libraries carry no version record.
    OS_LOG(OS_LOG_ERROR, "GetFileVersionInfoSize failed...");
    return OS_STS_FAILURE;
}
