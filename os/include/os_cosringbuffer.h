// One direction of a shared-memory channel: a ring of records in a shared
// block backed by a ring file, with one writer process and one reader
// process. Every change of the header, a record header or the user area
// happens under the ring lock, a byte taken with one atomic exchange, which
// neither side waits for: a taken lock answers 4 (OS_STS_BUSY), an empty or
// full ring 14 (OS_STS_NOTFOUND). A lock on the file would cost two system
// calls per record on each side; the lock byte costs none, and a holder that
// dies inside the lock ends the channel with it (the other end watches its
// process). The creator keeps the file's own lock while it writes a new
// header, so that a connecting end waits for it.
//
// Payload bytes are copied outside the lock: the writer fills space that
// was free at its last look, the reader empties a record that was complete
// when it looked, and each side owns those bytes until its next header
// update hands them over.
//
// Ring file (little-endian, packed), the ring as the format has it:
//   0  u8  version (1)           1  u8  the value 1
//   2  i32 total size of the ring (header, record area and one record header)
//   6  i32 free bytes of the record area
//  10  i32 write offset (0: no writer attached)
//  14  i32 read offset (0: no reader attached)
//  18  u8  record counter (the writer's, wrapping)
//  19  5 zero bytes             24  64-byte user area
//  88  record area: records of a 16-byte header {i32 length, i32 already
//      read, 8 zero bytes} and the payload, each at a multiple of 8. A record
//      header never wraps (a tail under 16 bytes is skipped); a payload may.
// Behind the ring, at offset total (a multiple of 8), the side area of this
// implementation's two ends, which the format leaves to the file's tail (a
// new mapping's file is raised to the 64 KiB allocation granularity):
//   +0 u8  records the reader has read in full (wrapping), so that the
//          writer counts unread records without walking them
//   +1 u8  1 while the reader sleeps on its event (it is woken when set)
//   +2 u8  1 while the writer sleeps on its event
//   +3 u8  the ring lock (1: held)    +4  4 zero bytes
// The file is therefore the ring's total plus the side area, raised to the
// granularity, and always longer than the header's total.
//
// The block is written by another process, so every offset and length read
// from it is checked before use; a ring that fails a check answers 1.
#pragma once

#include "os_types.h"

#include <cstdint>

constexpr uint32_t OS_RINGBUFFER_HEADERSIZE = 88;
constexpr uint32_t OS_RINGBUFFER_RECORDHEADERSIZE = 16;
// The user area: its offset in the header and its size.
constexpr uint32_t OS_RINGBUFFER_USERAREAOFFSET = 24;
constexpr uint32_t OS_RINGBUFFER_USERAREASIZE = 64;
constexpr uint32_t OS_RINGBUFFER_DEFAULTSIZE = 131072;
// The side area behind the ring: its size.
constexpr uint32_t OS_RINGBUFFER_SIDEAREASIZE = 8;
// Records a writer may have unread before it waits: the 8-bit counter must
// never come round to the reader's count.
constexpr uint32_t OS_RINGBUFFER_MAXUNREAD = 255;

class COsRingBuffer
{
public:
    COsRingBuffer();
    ~COsRingBuffer();
    COsRingBuffer(const COsRingBuffer&) = delete;
    COsRingBuffer& operator=(const COsRingBuffer&) = delete;

    // Creates the ring file anew (owner-only) and attaches as its writer or
    // reader. 0, or 1.
    EOSSTS Create(const char* a_szPath, bool a_blWriter, int32_t a_i32Size);
    // Attaches to an existing ring as its writer or reader: 0, 1 (refused),
    // 4 (busy).
    EOSSTS Connect(const char* a_szPath, bool a_blWriter);
    // Attaches to an existing ring as whichever end is not attached yet
    // (IsWriter tells which): 0, 1 (refused), 4 (busy).
    EOSSTS ConnectFreeSide(const char* a_szPath);
    // Appends one record of at most the free space less a record header.
    EOSSTS Write(const void* a_pvData, uint32_t a_u32Offset, uint32_t a_u32Length, uint32_t* a_pu32Written);
    // Reads from the current record only, never across records.
    EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Offset, uint32_t a_u32Size, uint32_t* a_pu32Read,
                uint32_t* a_pu32Left);
    // At most 64 bytes to or from the user area.
    EOSSTS UserAreaWrite(const void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Written);
    EOSSTS UserAreaRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Read);
    // For a reader: the unread payload bytes of the current record (no lock).
    uint32_t ReadAvailable();
    // Whether the other end moved since this end's last look: for a reader
    // a record written, for a writer a record read in full. No lock and no
    // system call, for a short spin before a sleep.
    bool PeerMoved() const;
    // Marks this end as sleeping on its event (true) or awake. A marked end
    // looks at the ring once more before it sleeps, so that a record or room
    // that came before the mark is not slept through.
    void MarkSleeping(bool a_blSleeping);
    // After a record was written, or read in full: true when the other end
    // is marked sleeping. The mark is taken, so that one wake is sent.
    bool TakePeerSleeping();
    void Release();

    bool IsConnected() const { return m_pu8Block != nullptr; }
    // The free bytes at this end's last header update.
    uint32_t FreeSeen() const { return m_u32FreeSeen; }
    // The bytes of the record area (0 while not attached).
    uint32_t RecordArea() const { return m_pu8Block ? m_u32Total - OS_RINGBUFFER_HEADERSIZE : 0; }
    bool IsWriter() const { return m_blWriter; }
    static uint32_t UserAreaSize() { return OS_RINGBUFFER_USERAREASIZE; }
    static uint32_t Overhead() { return OS_RINGBUFFER_HEADERSIZE + OS_RINGBUFFER_RECORDHEADERSIZE; }

private:
    struct Header
    {
        uint8_t u8Version;
        uint8_t u8One;
        int32_t i32Total;
        int32_t i32Free;
        int32_t i32WriteOffset;
        int32_t i32ReadOffset;
        uint8_t u8Counter;
    };

    // Connect as the reader (0), the writer (1) or the free end (-1).
    EOSSTS Attach(const char* a_szPath, int a_iSide);
    bool Lock();
    void Unlock();
    void LoadHeader(Header* a_pheader) const;
    void StoreHeader(const Header& a_header);
    // The header's numbers are those of a ring of this block.
    bool HeaderSane(const Header& a_header) const;
    // Locks the ring and loads a sane header whose offset of this end is set,
    // moved past a tail too short for a record header; *a_pu32At is that
    // offset. OS_STS_SUCCESS locked, OS_STS_BUSY, OS_STS_FAILURE (unlocked) damaged.
    EOSSTS LockHeader(Header* a_pheader, uint32_t* a_pu32At);
    // The offset of the payload byte a_u32Skip bytes into the record at a_u32At.
    uint32_t PayloadAt(uint32_t a_u32At, uint32_t a_u32Skip) const;
    void CopyIn(uint32_t a_u32At, const uint8_t* a_pu8, uint32_t a_u32Length);
    void CopyOut(uint32_t a_u32At, uint8_t* a_pu8, uint32_t a_u32Length) const;
    // Writer, before the lock: copies what fits into the space free at the
    // last look. *a_pu32At is where the record goes (0: unknown), the result
    // the bytes copied.
    uint32_t StageWrite(const uint8_t* a_pu8, uint32_t a_u32Length, uint32_t* a_pu32At);
    // Reader, before the lock: copies from the current record. The record's
    // place, length and read count go to *a_pu32At, *a_pi32Length and
    // *a_pi32Done (0 each when there is nothing to take); the result is the
    // bytes copied.
    uint32_t StageRead(uint8_t* a_pu8, uint32_t a_u32Size, uint32_t* a_pu32At, int32_t* a_pi32Length,
                       int32_t* a_pi32Done);
    // What this end saw of its own offset and the free bytes at its last
    // header update, as stored in the block.
    void Remember(const Header& a_header);

    uint8_t* m_pu8Block = nullptr;
    uint8_t* m_pu8Side = nullptr; // the side area, at the ring's total
    uint32_t m_u32Total = 0; // the ring's total (header field), fixed at attach
    bool m_blWriter = false;
    uint8_t m_u8ReaderCount = 0; // records this reader has read in full
    uint8_t m_u8ReadSeen = 0;    // writer: the reader's count at its last look
    uint32_t m_u32At = 0;        // this end's offset at its last look (0: none yet)
    uint32_t m_u32FreeSeen = 0;  // free bytes at this end's last look
};
