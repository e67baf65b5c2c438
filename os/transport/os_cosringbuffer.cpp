// The ring buffer of a shared-memory channel (format in os_cosringbuffer.h).
// The header is read and written field by field; every offset and length
// that comes out of the block is checked against the ring's own size first,
// because the other process (or anyone who can write the file) may have put
// anything there.
#include "os_cosringbuffer.h"

#include "os_coslog.h"
#include "os_cosmem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ring format is little-endian");

namespace
{
constexpr uint32_t kHeader = OS_RINGBUFFER_HEADERSIZE;
constexpr uint32_t kRecord = OS_RINGBUFFER_RECORDHEADERSIZE;
constexpr uint32_t kUser = OS_RINGBUFFER_USERAREAOFFSET;
constexpr uint32_t kMaxSize = 2147483647u - kHeader - kRecord;

uint32_t Round8(uint32_t a_u32)
{
    return (a_u32 + 7u) & ~7u;
}

int32_t Get32(const uint8_t* a_pu8)
{
    int32_t i32;
    std::memcpy(&i32, a_pu8, sizeof(i32));
    return i32;
}

void Put32(uint8_t* a_pu8, int32_t a_i32)
{
    std::memcpy(a_pu8, &a_i32, sizeof(a_i32));
}

// Makes the ring file owner-only before any byte is in it, so that no other
// user may read or inject records: a new file, or a plain file this user
// already owns (a ring left behind). Anything else at the path (another
// user's file, a link, a FIFO) is refused; the open never follows a link and
// never waits on a FIFO.
bool OwnRingFile(const char* a_szPath)
{
    int iFd = open(a_szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0 && errno == EEXIST)
    {
        iFd = open(a_szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    struct stat st;
    // fchmod: whatever the umask, a default ACL or an earlier run made of it.
    bool blOwn = iFd >= 0 && fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                 fchmod(iFd, 0600) == 0;
    if (iFd >= 0)
    {
        close(iFd);
    }
    return blOwn;
}
} // namespace

COsRingBuffer::COsRingBuffer() = default;

COsRingBuffer::~COsRingBuffer()
{
    Release();
}

bool COsRingBuffer::Lock()
{
    if (g_posmem && g_posmem->SharedLock(m_pu8Block, __FILE_NAME__, __LINE__) == OS_SHARED_HELD)
    {
        return true;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "memory is currently locked, need to retry");
    return false;
}

void COsRingBuffer::Unlock()
{
    g_posmem->SharedUnlock(m_pu8Block, __FILE_NAME__, __LINE__);
}

void COsRingBuffer::LoadHeader(Header* a_pheader) const
{
    a_pheader->u8Version = m_pu8Block[0];
    a_pheader->u8One = m_pu8Block[1];
    a_pheader->i32Total = Get32(m_pu8Block + 2);
    a_pheader->i32Free = Get32(m_pu8Block + 6);
    a_pheader->i32WriteOffset = Get32(m_pu8Block + 10);
    a_pheader->i32ReadOffset = Get32(m_pu8Block + 14);
    a_pheader->u8Counter = m_pu8Block[18];
}

void COsRingBuffer::StoreHeader(const Header& a_header)
{
    m_pu8Block[0] = a_header.u8Version;
    m_pu8Block[1] = a_header.u8One;
    Put32(m_pu8Block + 2, a_header.i32Total);
    Put32(m_pu8Block + 6, a_header.i32Free);
    Put32(m_pu8Block + 10, a_header.i32WriteOffset);
    Put32(m_pu8Block + 14, a_header.i32ReadOffset);
    m_pu8Block[18] = a_header.u8Counter;
}

bool COsRingBuffer::HeaderSane(const Header& a_header) const
{
    auto OffsetSane = [&](int32_t a_i32) {
        return a_i32 == 0 || (a_i32 >= static_cast<int32_t>(kHeader) && a_i32 < a_header.i32Total && a_i32 % 8 == 0);
    };
    bool blSane = a_header.u8Version == 1 && a_header.i32Total >= static_cast<int32_t>(kHeader + kRecord) &&
                  static_cast<uint32_t>(a_header.i32Total) <= m_u32Total && a_header.i32Total % 8 == 0 &&
                  a_header.i32Free >= 0 && a_header.i32Free <= a_header.i32Total - static_cast<int32_t>(kHeader) &&
                  OffsetSane(a_header.i32WriteOffset) && OffsetSane(a_header.i32ReadOffset);
    if (!blSane)
    {
        OS_LOG(OS_LOG_WARNING, "ring header is damaged...%d %d %d %d %d", a_header.u8Version, a_header.i32Total,
               a_header.i32Free, a_header.i32WriteOffset, a_header.i32ReadOffset);
    }
    return blSane;
}

void COsRingBuffer::CopyIn(uint32_t a_u32At, const uint8_t* a_pu8, uint32_t a_u32Length)
{
    uint32_t u32Total = static_cast<uint32_t>(Get32(m_pu8Block + 2));
    uint32_t u32First = u32Total - a_u32At < a_u32Length ? u32Total - a_u32At : a_u32Length;
    std::memcpy(m_pu8Block + a_u32At, a_pu8, u32First);
    std::memcpy(m_pu8Block + kHeader, a_pu8 + u32First, a_u32Length - u32First);
}

void COsRingBuffer::CopyOut(uint32_t a_u32At, uint8_t* a_pu8, uint32_t a_u32Length) const
{
    uint32_t u32Total = static_cast<uint32_t>(Get32(m_pu8Block + 2));
    uint32_t u32First = u32Total - a_u32At < a_u32Length ? u32Total - a_u32At : a_u32Length;
    std::memcpy(a_pu8, m_pu8Block + a_u32At, u32First);
    std::memcpy(a_pu8 + u32First, m_pu8Block + kHeader, a_u32Length - u32First);
}

uint32_t COsRingBuffer::UnreadRecords(const Header& a_header, uint32_t a_u32Limit) const
{
    uint32_t u32Total = static_cast<uint32_t>(a_header.i32Total);
    uint32_t u32Used = u32Total - kHeader - static_cast<uint32_t>(a_header.i32Free);
    uint32_t u32At = static_cast<uint32_t>(a_header.i32ReadOffset ? a_header.i32ReadOffset : kHeader);
    uint32_t u32Records = 0;
    while (u32Used > 0 && u32Records < a_u32Limit)
    {
        if (u32Total - u32At < kRecord)
        {
            uint32_t u32Tail = u32Total - u32At;
            u32Used = u32Used > u32Tail ? u32Used - u32Tail : 0;
            u32At = kHeader;
            continue;
        }
        int32_t i32Length = Get32(m_pu8Block + u32At);
        uint32_t u32Step = kRecord + Round8(static_cast<uint32_t>(i32Length));
        if (i32Length <= 0 || u32Step > u32Used)
        {
            break;
        }
        u32Used -= u32Step;
        u32At += u32Step;
        if (u32At >= u32Total)
        {
            u32At = u32At - u32Total + kHeader;
        }
        ++u32Records;
    }
    return u32Records;
}

EOSSTS COsRingBuffer::LockHeader(Header* a_pheader, uint32_t* a_pu32At)
{
    if (!Lock())
    {
        return OS_STS_BUSY;
    }
    LoadHeader(a_pheader);
    int32_t& i32Offset = m_blWriter ? a_pheader->i32WriteOffset : a_pheader->i32ReadOffset;
    if (!HeaderSane(*a_pheader) || i32Offset == 0)
    {
        Unlock();
        return OS_STS_FAILURE;
    }
    int32_t i32Tail = a_pheader->i32Total - i32Offset;
    if (i32Tail < static_cast<int32_t>(kRecord))
    {
        // A record header never wraps: the writer counts the tail as used,
        // the reader passing it frees it again.
        a_pheader->i32Free += m_blWriter ? -i32Tail : i32Tail;
        i32Offset = static_cast<int32_t>(kHeader);
    }
    *a_pu32At = static_cast<uint32_t>(i32Offset);
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Create(const char* a_szPath, bool a_blWriter, int32_t a_i32Size)
{
    if (m_pu8Block || !a_szPath)
    {
        OS_LOG(OS_LOG_WARNING, "memory already created or connected to");
        return OS_STS_FAILURE;
    }
    if (a_i32Size < 0 || static_cast<uint32_t>(a_i32Size) > kMaxSize)
    {
        OS_LOG(OS_LOG_WARNING, "requested size too large");
        return OS_STS_FAILURE;
    }
    if (!g_posmem)
    {
        OS_LOG(OS_LOG_WARNING, "unable to create the memory");
        return OS_STS_FAILURE;
    }
    uint32_t u32Total = kHeader + Round8(static_cast<uint32_t>(a_i32Size)) + kRecord;
    if (!OwnRingFile(a_szPath))
    {
        OS_LOG(OS_LOG_WARNING, "unable to create the memory...<%s> is not a file of this user", a_szPath);
        return OS_STS_FAILURE;
    }
    void* pv = g_posmem->OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMPORARY, a_szPath, u32Total, 0, u32Total,
                                          OS_SHAREDLOCK_TRY, OS_SHAREDFLAG_KEEPFILE | OS_SHAREDFLAG_MAPALL,
                                          __FILE_NAME__, __LINE__);
    if (!pv)
    {
        OS_LOG(OS_LOG_WARNING, "unable to create the memory");
        return OS_STS_FAILURE;
    }
    m_pu8Block = static_cast<uint8_t*>(pv);
    m_u32Total = u32Total;
    m_blWriter = a_blWriter;
    m_u8ReaderCount = 0;
    Header header{1, 1, static_cast<int32_t>(u32Total), static_cast<int32_t>(u32Total - kHeader), 0, 0, 0};
    (a_blWriter ? header.i32WriteOffset : header.i32ReadOffset) = static_cast<int32_t>(kHeader);
    std::memset(m_pu8Block, 0, kHeader);
    StoreHeader(header);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, a_blWriter ? "created as a writer process" : "created as a reader process");
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Connect(const char* a_szPath, bool a_blWriter)
{
    if (m_pu8Block || !a_szPath || !g_posmem)
    {
        OS_LOG(OS_LOG_WARNING, "memory already created or connected to");
        return OS_STS_FAILURE;
    }
    void* pv = g_posmem->OsMemSharedAlloc(OS_SHAREDALLOC_OPEN, a_szPath, 0, 0, -1, OS_SHAREDLOCK_NONE, 0,
                                          __FILE_NAME__, __LINE__);
    OsMemSettings settings;
    if (!pv || g_posmem->SharedGetSettings(pv, &settings, true) != 0)
    {
        OS_LOG(OS_LOG_WARNING, "unable to map view of file");
        if (pv)
        {
            OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        }
        return OS_STS_FAILURE;
    }
    m_pu8Block = static_cast<uint8_t*>(pv);
    m_u32Total = settings.u32ViewSize;
    m_blWriter = a_blWriter;
    m_u8ReaderCount = 0;
    if (m_u32Total < kHeader + kRecord)
    {
        OS_LOG(OS_LOG_WARNING, "version number not compatible");
        Release();
        return OS_STS_FAILURE;
    }
    if (!Lock())
    {
        Release();
        return OS_STS_BUSY;
    }
    Header header;
    LoadHeader(&header);
    const char* szRefusal = header.u8Version != 1           ? "version number not compatible"
                            : !HeaderSane(header)          ? "version number not compatible"
                            : a_blWriter && header.i32WriteOffset != 0 ? "writer process is already in use"
                            : !a_blWriter && header.i32ReadOffset != 0 ? "reader process is already in use"
                                                                       : nullptr;
    if (szRefusal)
    {
        OS_LOG(OS_LOG_WARNING, "%s", szRefusal);
        Unlock();
        Release();
        return OS_STS_FAILURE;
    }
    m_u32Total = static_cast<uint32_t>(header.i32Total);
    (a_blWriter ? header.i32WriteOffset : header.i32ReadOffset) = static_cast<int32_t>(kHeader);
    StoreHeader(header);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, a_blWriter ? "connected as a writer process" : "connected as a reader process");
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Write(const void* a_pvData, uint32_t a_u32Offset, uint32_t a_u32Length, uint32_t* a_pu32Written)
{
    if (a_pu32Written)
    {
        *a_pu32Written = 0;
    }
    if (!m_pu8Block || !m_blWriter || !a_pvData || !a_u32Length)
    {
        OS_LOG(OS_LOG_WARNING, "memory not created/connected OR not setup as writer");
        return OS_STS_FAILURE;
    }
    Header header;
    uint32_t u32At = 0;
    EOSSTS eossts = LockHeader(&header, &u32At);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    uint32_t u32Total = static_cast<uint32_t>(header.i32Total);
    // Nothing of the header is stored unless a record is written.
    if (header.i32Free < static_cast<int32_t>(kRecord + 8))
    {
        Unlock();
        OS_LOG_DBG(OS_LOG_DEBUG, "not enough free space, need to retry...%d < (%d + %d)", header.i32Free,
                   static_cast<int>(kRecord), 8);
        return OS_STS_NOTFOUND;
    }
    if (UnreadRecords(header, OS_RINGBUFFER_MAXUNREAD) >= OS_RINGBUFFER_MAXUNREAD)
    {
        Unlock();
        OS_LOG_DBG(OS_LOG_DEBUG, "too many unread records, need to retry...%u", OS_RINGBUFFER_MAXUNREAD);
        return OS_STS_NOTFOUND;
    }
    uint32_t u32Free = static_cast<uint32_t>(header.i32Free);
    uint32_t u32N = a_u32Length < u32Free - kRecord ? a_u32Length : u32Free - kRecord;
    uint32_t u32Payload = u32At + kRecord;
    if (u32Payload >= u32Total)
    {
        u32Payload = kHeader;
    }
    CopyIn(u32Payload, static_cast<const uint8_t*>(a_pvData) + a_u32Offset, u32N);
    uint8_t au8Record[kRecord] = {};
    Put32(au8Record, static_cast<int32_t>(u32N));
    std::memcpy(m_pu8Block + u32At, au8Record, kRecord);
    uint32_t u32End = u32Payload + u32N <= u32Total ? u32Payload + u32N : kHeader + (u32Payload + u32N - u32Total);
    u32End = Round8(u32End);
    header.i32WriteOffset = static_cast<int32_t>(u32End >= u32Total ? kHeader : u32End);
    header.i32Free -= static_cast<int32_t>(kRecord + Round8(u32N));
    header.u8Counter = static_cast<uint8_t>(header.u8Counter + 1);
    StoreHeader(header);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, "wrote %d bytes to memory", static_cast<int>(u32N));
    if (a_pu32Written)
    {
        *a_pu32Written = u32N;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Read(void* a_pvBuffer, uint32_t a_u32Offset, uint32_t a_u32Size, uint32_t* a_pu32Read,
                           uint32_t* a_pu32Left)
{
    if (a_pu32Read)
    {
        *a_pu32Read = 0;
    }
    if (a_pu32Left)
    {
        *a_pu32Left = 0;
    }
    if (!m_pu8Block || m_blWriter || !a_pvBuffer || !a_u32Size)
    {
        OS_LOG(OS_LOG_WARNING, "memory not created/connected OR not setup as reader");
        return OS_STS_FAILURE;
    }
    // The writer's counter moves on every record: equal counts mean nothing new.
    if (__atomic_load_n(m_pu8Block + 18, __ATOMIC_ACQUIRE) == m_u8ReaderCount)
    {
        return OS_STS_NOTFOUND;
    }
    Header header;
    uint32_t u32At = 0;
    EOSSTS eossts = LockHeader(&header, &u32At);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    uint32_t u32Total = static_cast<uint32_t>(header.i32Total);
    uint32_t u32Area = u32Total - kHeader;
    int32_t i32Length = Get32(m_pu8Block + u32At);
    int32_t i32Done = Get32(m_pu8Block + u32At + 4);
    if ((header.i32WriteOffset == header.i32ReadOffset && static_cast<uint32_t>(header.i32Free) == u32Area) ||
        i32Length == 0)
    {
        Unlock();
        OS_LOG_DBG(OS_LOG_DEBUG, "no data to read");
        return OS_STS_NOTFOUND;
    }
    if (i32Length < 0 || static_cast<uint32_t>(i32Length) > u32Area - kRecord || i32Done < 0 || i32Done >= i32Length ||
        static_cast<uint32_t>(header.i32Free) > u32Area)
    {
        OS_LOG(OS_LOG_WARNING, "ring record is damaged...%d %d", i32Length, i32Done);
        Unlock();
        return OS_STS_FAILURE;
    }
    uint32_t u32Length = static_cast<uint32_t>(i32Length);
    uint32_t u32Done = static_cast<uint32_t>(i32Done);
    uint32_t u32N = a_u32Size < u32Length - u32Done ? a_u32Size : u32Length - u32Done;
    uint32_t u32Payload = u32At + kRecord + u32Done;
    if (u32Payload >= u32Total)
    {
        u32Payload = u32Payload - u32Total + kHeader;
    }
    CopyOut(u32Payload, static_cast<uint8_t*>(a_pvBuffer) + a_u32Offset, u32N);
    u32Done += u32N;
    if (u32Done == u32Length)
    {
        std::memset(m_pu8Block + u32At, 0, kRecord);
        header.i32Free += static_cast<int32_t>(kRecord + Round8(u32Length));
        uint32_t u32Next = u32At + kRecord + Round8(u32Length);
        header.i32ReadOffset = static_cast<int32_t>(u32Next >= u32Total ? u32Next - u32Total + kHeader : u32Next);
        m_u8ReaderCount = static_cast<uint8_t>(m_u8ReaderCount + 1);
    }
    else
    {
        Put32(m_pu8Block + u32At + 4, static_cast<int32_t>(u32Done));
        if (a_pu32Left)
        {
            *a_pu32Left = u32Length - u32Done;
        }
    }
    StoreHeader(header);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, "read %d bytes from memory", static_cast<int>(u32N));
    if (a_pu32Read)
    {
        *a_pu32Read = u32N;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::UserAreaWrite(const void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Written)
{
    if (a_pu32Written)
    {
        *a_pu32Written = 0;
    }
    if (!m_pu8Block || !a_pvData)
    {
        OS_LOG(OS_LOG_WARNING, "memory not created/connected");
        return OS_STS_FAILURE;
    }
    if (!Lock())
    {
        return OS_STS_BUSY;
    }
    uint32_t u32N = a_u32Size < OS_RINGBUFFER_USERAREASIZE ? a_u32Size : OS_RINGBUFFER_USERAREASIZE;
    std::memcpy(m_pu8Block + kUser, a_pvData, u32N);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, "wrote %d bytes to user area", static_cast<int>(u32N));
    if (a_pu32Written)
    {
        *a_pu32Written = u32N;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::UserAreaRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read)
{
    if (a_pu32Read)
    {
        *a_pu32Read = 0;
    }
    if (!m_pu8Block || !a_pvBuffer)
    {
        OS_LOG(OS_LOG_WARNING, "memory not created/connected");
        return OS_STS_FAILURE;
    }
    if (!Lock())
    {
        return OS_STS_BUSY;
    }
    uint32_t u32N = a_u32Size < OS_RINGBUFFER_USERAREASIZE ? a_u32Size : OS_RINGBUFFER_USERAREASIZE;
    std::memcpy(a_pvBuffer, m_pu8Block + kUser, u32N);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, "read %d bytes from user data", static_cast<int>(u32N));
    if (a_pu32Read)
    {
        *a_pu32Read = u32N;
    }
    return OS_STS_SUCCESS;
}

uint32_t COsRingBuffer::ReadAvailable()
{
    if (!m_pu8Block || m_blWriter)
    {
        OS_LOG(OS_LOG_WARNING, "memory not created/connected OR not setup as reader");
        return 0;
    }
    if (__atomic_load_n(m_pu8Block + 18, __ATOMIC_ACQUIRE) == m_u8ReaderCount)
    {
        return 0;
    }
    Header header;
    LoadHeader(&header);
    if (!HeaderSane(header) || header.i32ReadOffset == 0)
    {
        return 0;
    }
    uint32_t u32Total = static_cast<uint32_t>(header.i32Total);
    uint32_t u32At = static_cast<uint32_t>(header.i32ReadOffset);
    if (u32Total - u32At < kRecord)
    {
        u32At = kHeader;
    }
    int32_t i32Length = Get32(m_pu8Block + u32At);
    int32_t i32Done = Get32(m_pu8Block + u32At + 4);
    if (i32Length <= 0 || static_cast<uint32_t>(i32Length) > u32Total - kHeader - kRecord || i32Done < 0 ||
        i32Done > i32Length)
    {
        return 0;
    }
    return static_cast<uint32_t>(i32Length - i32Done);
}

void COsRingBuffer::Release()
{
    if (m_pu8Block)
    {
        OsMemFree(m_pu8Block, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        m_pu8Block = nullptr;
    }
    m_u32Total = 0;
    m_blWriter = false;
    m_u8ReaderCount = 0;
}
