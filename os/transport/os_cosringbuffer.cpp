// The ring buffer of a shared-memory channel (format in os_cosringbuffer.h).
// The header is read and written field by field; every offset and length
// that comes out of the block is checked against the ring's own size first,
// because the other process (or anyone who can write the file) may have put
// anything there.
#include "os_cosringbuffer.h"

#include "os_cosfile.h"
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
// The header's record counter, read without the lock.
constexpr uint32_t kCounter = 18;
// Bytes of the side area behind the ring (os_cosringbuffer.h).
constexpr uint32_t kReadCount = 0;
constexpr uint32_t kReaderSleeps = 1;
constexpr uint32_t kWriterSleeps = 2;
constexpr uint32_t kLock = 3;
constexpr uint32_t kSide = OS_RINGBUFFER_SIDEAREASIZE;
// The most a writer copies while it holds the lock, rather than taking it twice.
constexpr uint32_t kLockedCopy = 4096;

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
// never waits on a FIFO. The ring's folder lies in the open tree: it is
// reached level by level, so a link put in place of a folder on the way is
// refused too.
bool OwnRingFile(const char* a_szPath)
{
    char szName[OS_PATH_SIZE];
    int iFolder = OsFileOpenParentFolder(a_szPath, szName, sizeof(szName));
    if (iFolder < 0)
    {
        return false;
    }
    int iFd = openat(iFolder, szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0 && errno == EEXIST)
    {
        iFd = openat(iFolder, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    close(iFolder);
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
    uint8_t u8Free = 0;
    if (__atomic_compare_exchange_n(m_pu8Side + kLock, &u8Free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    {
        return true;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "memory is currently locked, need to retry");
    return false;
}

void COsRingBuffer::Unlock()
{
    __atomic_store_n(m_pu8Side + kLock, 0, __ATOMIC_RELEASE);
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
    // Last, and released: a reader that sees the counter move without the
    // lock also sees the record behind it.
    __atomic_store_n(m_pu8Block + kCounter, a_header.u8Counter, __ATOMIC_RELEASE);
}

bool COsRingBuffer::HeaderSane(const Header& a_header) const
{
    auto OffsetSane = [&](int32_t a_i32) {
        return a_i32 == 0 || (a_i32 >= static_cast<int32_t>(kHeader) && a_i32 < a_header.i32Total && a_i32 % 8 == 0);
    };
    bool blSane = a_header.u8Version == 1 && a_header.i32Total >= static_cast<int32_t>(kHeader + kRecord) &&
                  static_cast<uint32_t>(a_header.i32Total) == m_u32Total && a_header.i32Total % 8 == 0 &&
                  a_header.i32Free >= 0 && a_header.i32Free <= a_header.i32Total - static_cast<int32_t>(kHeader) &&
                  OffsetSane(a_header.i32WriteOffset) && OffsetSane(a_header.i32ReadOffset);
    if (!blSane)
    {
        OS_LOG(OS_LOG_WARNING, "ring header is damaged...%d %d %d %d %d", a_header.u8Version, a_header.i32Total,
               a_header.i32Free, a_header.i32WriteOffset, a_header.i32ReadOffset);
    }
    return blSane;
}

uint32_t COsRingBuffer::PayloadAt(uint32_t a_u32At, uint32_t a_u32Skip) const
{
    uint32_t u32At = a_u32At + kRecord + a_u32Skip;
    return u32At >= m_u32Total ? u32At - m_u32Total + kHeader : u32At;
}

void COsRingBuffer::CopyIn(uint32_t a_u32At, const uint8_t* a_pu8, uint32_t a_u32Length)
{
    uint32_t u32First = m_u32Total - a_u32At < a_u32Length ? m_u32Total - a_u32At : a_u32Length;
    std::memcpy(m_pu8Block + a_u32At, a_pu8, u32First);
    std::memcpy(m_pu8Block + kHeader, a_pu8 + u32First, a_u32Length - u32First);
}

void COsRingBuffer::CopyOut(uint32_t a_u32At, uint8_t* a_pu8, uint32_t a_u32Length) const
{
    uint32_t u32First = m_u32Total - a_u32At < a_u32Length ? m_u32Total - a_u32At : a_u32Length;
    std::memcpy(a_pu8, m_pu8Block + a_u32At, u32First);
    std::memcpy(a_pu8 + u32First, m_pu8Block + kHeader, a_u32Length - u32First);
}

void COsRingBuffer::Remember(const Header& a_header)
{
    m_u32At = static_cast<uint32_t>(m_blWriter ? a_header.i32WriteOffset : a_header.i32ReadOffset);
    m_u32FreeSeen = static_cast<uint32_t>(a_header.i32Free);
}

uint32_t COsRingBuffer::StageWrite(const uint8_t* a_pu8, uint32_t a_u32Length, uint32_t* a_pu32At)
{
    *a_pu32At = 0;
    uint32_t u32At = m_u32At;
    uint32_t u32Free = m_u32FreeSeen;
    if (u32At < kHeader || u32At >= m_u32Total || u32Free > m_u32Total - kHeader)
    {
        return 0;
    }
    if (m_u32Total - u32At < kRecord)
    {
        uint32_t u32Tail = m_u32Total - u32At;
        if (u32Free < u32Tail)
        {
            return 0;
        }
        u32Free -= u32Tail;
        u32At = kHeader;
    }
    *a_pu32At = u32At;
    if (u32Free < kRecord + 8)
    {
        return 0;
    }
    // Space free at the last look stays free: only this writer takes it.
    uint32_t u32N = a_u32Length < u32Free - kRecord ? a_u32Length : u32Free - kRecord;
    CopyIn(PayloadAt(u32At, 0), a_pu8, u32N);
    return u32N;
}

uint32_t COsRingBuffer::StageRead(uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32At, int32_t* a_pi32Length,
                                  int32_t* a_pi32Done)
{
    *a_pu32At = 0;
    *a_pi32Length = 0;
    *a_pi32Done = 0;
    uint32_t u32At = m_u32At;
    if (u32At < kHeader || u32At >= m_u32Total)
    {
        return 0;
    }
    if (m_u32Total - u32At < kRecord)
    {
        u32At = kHeader;
    }
    // The counter moved, so the record at this reader's offset is complete,
    // and the writer leaves it alone until the reader gives its space back.
    int32_t i32Length = Get32(m_pu8Block + u32At);
    int32_t i32Done = Get32(m_pu8Block + u32At + 4);
    if (i32Length <= 0 || static_cast<uint32_t>(i32Length) > m_u32Total - kHeader - kRecord || i32Done < 0 ||
        i32Done >= i32Length)
    {
        return 0; // the locked look decides
    }
    uint32_t u32Left = static_cast<uint32_t>(i32Length - i32Done);
    uint32_t u32N = a_u32Size < u32Left ? a_u32Size : u32Left;
    CopyOut(PayloadAt(u32At, static_cast<uint32_t>(i32Done)), a_pu8, u32N);
    *a_pu32At = u32At;
    *a_pi32Length = i32Length;
    *a_pi32Done = i32Done;
    return u32N;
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
    // The side area follows the ring in the file (the file is raised to the
    // allocation granularity anyway); the header's total is the ring's alone.
    void* pv = g_posmem->OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMPORARY, a_szPath, u32Total + kSide, 0,
                                          u32Total + kSide, OS_SHAREDLOCK_TRY,
                                          OS_SHAREDFLAG_KEEPFILE | OS_SHAREDFLAG_MAPALL, __FILE_NAME__, __LINE__);
    if (!pv)
    {
        OS_LOG(OS_LOG_WARNING, "unable to create the memory");
        return OS_STS_FAILURE;
    }
    m_pu8Block = static_cast<uint8_t*>(pv);
    m_pu8Side = m_pu8Block + u32Total;
    m_u32Total = u32Total;
    m_blWriter = a_blWriter;
    m_u8ReaderCount = 0;
    Header header{1, 1, static_cast<int32_t>(u32Total), static_cast<int32_t>(u32Total - kHeader), 0, 0, 0};
    (a_blWriter ? header.i32WriteOffset : header.i32ReadOffset) = static_cast<int32_t>(kHeader);
    std::memset(m_pu8Block, 0, kHeader);
    std::memset(m_pu8Side, 0, kSide);
    StoreHeader(header);
    Remember(header);
    // The file's lock came with the block and kept connecting ends out
    // while the header was written.
    g_posmem->SharedUnlock(m_pu8Block, __FILE_NAME__, __LINE__);
    OS_LOG_DBG(OS_LOG_DEBUG, a_blWriter ? "created as a writer process" : "created as a reader process");
    return OS_STS_SUCCESS;
}

EOSSTS COsRingBuffer::Connect(const char* a_szPath, bool a_blWriter)
{
    return Attach(a_szPath, a_blWriter ? 1 : 0);
}

EOSSTS COsRingBuffer::ConnectFreeSide(const char* a_szPath)
{
    return Attach(a_szPath, -1);
}

EOSSTS COsRingBuffer::Attach(const char* a_szPath, int a_iSide)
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
    const uint32_t u32Mapped = settings.u32ViewSize;
    m_blWriter = a_iSide == 1;
    m_u8ReaderCount = 0;
    if (u32Mapped < kHeader + kRecord + kSide)
    {
        OS_LOG(OS_LOG_WARNING, "version number not compatible");
        Release();
        return OS_STS_FAILURE;
    }
    // The creator holds the file's lock until it has written the header.
    if (g_posmem->SharedLock(m_pu8Block, __FILE_NAME__, __LINE__) != OS_SHARED_HELD)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "memory is currently locked, need to retry");
        Release();
        return OS_STS_BUSY;
    }
    g_posmem->SharedUnlock(m_pu8Block, __FILE_NAME__, __LINE__);
    // The total, written once by the creator, places the side area and with
    // it the ring lock: it must leave the side area within the mapping, on
    // an 8-byte boundary. From here on it is the ring's fixed size, which
    // every later look compares with.
    const int32_t i32Total = Get32(m_pu8Block + 2);
    if (i32Total < static_cast<int32_t>(kHeader + kRecord) || i32Total % 8 != 0 ||
        static_cast<uint32_t>(i32Total) > u32Mapped - kSide)
    {
        OS_LOG(OS_LOG_WARNING, "version number not compatible");
        Release();
        return OS_STS_FAILURE;
    }
    m_u32Total = static_cast<uint32_t>(i32Total);
    m_pu8Side = m_pu8Block + m_u32Total;
    if (!Lock())
    {
        Release();
        return OS_STS_BUSY;
    }
    Header header;
    LoadHeader(&header);
    bool blFits = header.i32Total == i32Total;
    if (a_iSide < 0)
    {
        m_blWriter = header.i32WriteOffset == 0;
    }
    const bool blWriter = m_blWriter;
    m_u8ReadSeen = __atomic_load_n(m_pu8Side + kReadCount, __ATOMIC_ACQUIRE);
    m_u8ReaderCount = m_u8ReadSeen;
    const char* szRefusal = header.u8Version != 1                   ? "version number not compatible"
                            : !blFits || !HeaderSane(header)           ? "version number not compatible"
                            : blWriter && header.i32WriteOffset != 0 ? "writer process is already in use"
                            : !blWriter && header.i32ReadOffset != 0 ? "reader process is already in use"
                                                                       : nullptr;
    if (szRefusal)
    {
        OS_LOG(OS_LOG_WARNING, "%s", szRefusal);
        Unlock();
        Release();
        return OS_STS_FAILURE;
    }
    (blWriter ? header.i32WriteOffset : header.i32ReadOffset) = static_cast<int32_t>(kHeader);
    StoreHeader(header);
    Remember(header);
    Unlock();
    OS_LOG_DBG(OS_LOG_DEBUG, blWriter ? "connected as a writer process" : "connected as a reader process");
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
    // The payload is copied before the lock is taken, into space that was
    // free at this writer's last look, so that the lock is held for the
    // header update only.
    const uint8_t* pu8Data = static_cast<const uint8_t*>(a_pvData) + a_u32Offset;
    Header header;
    uint32_t u32At = 0;
    uint32_t u32N = 0;
    uint32_t u32Staged = 0;
    for (int iPass = 0;; ++iPass)
    {
        uint32_t u32StagedAt = 0;
        u32Staged = StageWrite(pu8Data, a_u32Length, &u32StagedAt);
        EOSSTS eossts = LockHeader(&header, &u32At);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        // Nothing of the header is stored unless a record is written. The
        // reader's count says how many records are unread: the writer stops
        // at 255, as one more would bring its counter round to the reader's.
        uint8_t u8Read = __atomic_load_n(m_pu8Side + kReadCount, __ATOMIC_ACQUIRE);
        m_u8ReadSeen = u8Read;
        uint32_t u32Unread = static_cast<uint8_t>(header.u8Counter - u8Read);
        bool blFull = header.i32Free < static_cast<int32_t>(kRecord + 8) || u32Unread >= OS_RINGBUFFER_MAXUNREAD;
        if (!blFull)
        {
            uint32_t u32Free = static_cast<uint32_t>(header.i32Free);
            u32N = a_u32Length < u32Free - kRecord ? a_u32Length : u32Free - kRecord;
            if (u32At != u32StagedAt || u32Staged > u32N)
            {
                u32Staged = 0; // the record does not go where this writer left off
            }
            // Much more came free than this writer knew of (it had waited for
            // room): one more pass copies that outside the lock too.
            if (iPass > 0 || u32N - u32Staged <= kLockedCopy)
            {
                break;
            }
        }
        Header headerStored;
        LoadHeader(&headerStored);
        Remember(headerStored);
        Unlock();
        if (!blFull)
        {
            continue;
        }
        if (u32Unread >= OS_RINGBUFFER_MAXUNREAD)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "too many unread records, need to retry...%u", OS_RINGBUFFER_MAXUNREAD);
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "not enough free space, need to retry...%d < (%d + %d)", header.i32Free,
                       static_cast<int>(kRecord), 8);
        }
        return OS_STS_NOTFOUND;
    }
    // What is left (a little that came free since the last look, or all of
    // it when the record does not go where this writer left off) is copied now.
    uint32_t u32Total = static_cast<uint32_t>(header.i32Total);
    uint32_t u32Payload = PayloadAt(u32At, 0);
    if (u32N > u32Staged)
    {
        CopyIn(PayloadAt(u32At, u32Staged), pu8Data + u32Staged, u32N - u32Staged);
    }
    uint8_t au8Record[kRecord] = {};
    Put32(au8Record, static_cast<int32_t>(u32N));
    std::memcpy(m_pu8Block + u32At, au8Record, kRecord);
    uint32_t u32End = u32Payload + u32N <= u32Total ? u32Payload + u32N : kHeader + (u32Payload + u32N - u32Total);
    u32End = Round8(u32End);
    header.i32WriteOffset = static_cast<int32_t>(u32End >= u32Total ? kHeader : u32End);
    header.i32Free -= static_cast<int32_t>(kRecord + Round8(u32N));
    header.u8Counter = static_cast<uint8_t>(header.u8Counter + 1);
    StoreHeader(header);
    Remember(header);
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
    if (__atomic_load_n(m_pu8Block + kCounter, __ATOMIC_ACQUIRE) == m_u8ReaderCount)
    {
        return OS_STS_NOTFOUND;
    }
    // The payload is copied before the lock is taken; the locked look below
    // confirms the record (or copies again when it is not the one seen).
    uint8_t* pu8Buffer = static_cast<uint8_t*>(a_pvBuffer) + a_u32Offset;
    uint32_t u32StagedAt = 0;
    int32_t i32StagedLength = 0;
    int32_t i32StagedDone = 0;
    uint32_t u32Staged = StageRead(pu8Buffer, a_u32Size, &u32StagedAt, &i32StagedLength, &i32StagedDone);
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
    if (u32At != u32StagedAt || i32Length != i32StagedLength || i32Done != i32StagedDone || u32Staged != u32N)
    {
        CopyOut(PayloadAt(u32At, u32Done), pu8Buffer, u32N);
    }
    u32Done += u32N;
    bool blWhole = u32Done == u32Length;
    if (blWhole)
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
    Remember(header);
    if (blWhole)
    {
        __atomic_store_n(m_pu8Side + kReadCount, m_u8ReaderCount, __ATOMIC_RELEASE);
    }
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
    if (__atomic_load_n(m_pu8Block + kCounter, __ATOMIC_ACQUIRE) == m_u8ReaderCount)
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

bool COsRingBuffer::PeerMoved() const
{
    if (!m_pu8Block)
    {
        return false;
    }
    return m_blWriter ? __atomic_load_n(m_pu8Side + kReadCount, __ATOMIC_ACQUIRE) != m_u8ReadSeen
                      : __atomic_load_n(m_pu8Block + kCounter, __ATOMIC_ACQUIRE) != m_u8ReaderCount;
}

void COsRingBuffer::MarkSleeping(bool a_blSleeping)
{
    if (!m_pu8Block)
    {
        return;
    }
    uint8_t* pu8Mark = m_pu8Side + (m_blWriter ? kWriterSleeps : kReaderSleeps);
    if (!a_blSleeping)
    {
        __atomic_store_n(pu8Mark, 0, __ATOMIC_RELEASE);
        return;
    }
    // The mark before the next look at the ring; the other end's update
    // before its look at the mark: one of the two sees the other.
    __atomic_store_n(pu8Mark, 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

bool COsRingBuffer::TakePeerSleeping()
{
    if (!m_pu8Block)
    {
        return false;
    }
    uint8_t* pu8Mark = m_pu8Side + (m_blWriter ? kReaderSleeps : kWriterSleeps);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(pu8Mark, __ATOMIC_RELAXED) != 0 && __atomic_exchange_n(pu8Mark, 0, __ATOMIC_ACQ_REL) != 0;
}

void COsRingBuffer::Release()
{
    if (m_pu8Block)
    {
        OsMemFree(m_pu8Block, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        m_pu8Block = nullptr;
    }
    m_pu8Side = nullptr;
    m_u32Total = 0;
    m_blWriter = false;
    m_u8ReaderCount = 0;
    m_u8ReadSeen = 0;
    m_u32At = 0;
    m_u32FreeSeen = 0;
}
