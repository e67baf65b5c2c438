// Messages of the network pipes: every message, in both directions, is a
// 16-byte little-endian header followed by its data:
//
//   offset 0  u32 total length (header length + data length)
//   offset 4  u16 version (1)
//   offset 6  u16 header length (16)
//   offset 8  u32 reserved (0)
//   offset 12 u32 lock id of the device lock holder
//
// The header comes from the scanner, so it is checked before any length in
// it is used: a header length below 16 or above OS_USBSOCKET_MAXHEADER, a
// total below the header length or above OS_USBSOCKET_MAXTOTAL is a protocol
// error (7, the caller closes the connections). Header bytes beyond the 16
// known ones are read and dropped so the data starts where the peer says.
//
// A message longer than the caller's buffer is delivered over several reads:
// the carry of the pipe counts the data bytes of the current message still
// unread, and the next read takes them before a new header. The count always
// follows the bytes actually delivered, so a read that brings fewer bytes
// than asked (a single read of the variable kinds, a time-out) leaves the
// stream in step.
//
// No socket, log or clock here: reads go through OsUsbSocketReader, so the
// framing is tested with scripted pieces and used by the pipes and the
// interrupt thread alike.
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t OS_USBSOCKET_HEADERSIZE = 16;
constexpr uint16_t OS_USBSOCKET_VERSION = 1;
// Largest header a peer may announce; the bytes past 16 are dropped.
constexpr uint32_t OS_USBSOCKET_MAXHEADER = 256;
// Largest message a peer may announce, header included: far above any image
// strip a scanner sends, far below what would exhaust a reader.
constexpr uint32_t OS_USBSOCKET_MAXTOTAL = 256u * 1024u * 1024u;

// The header as numbers.
struct OsUsbSocketHeader
{
    uint32_t ulTotalLength;
    uint16_t usVersion;
    uint16_t usHeaderLength;
    uint32_t ulReserved;
    uint32_t ulLockId;
};

// The carry of one pipe: set while data bytes of a message are still unread;
// the header is the message's, its total length the unread data bytes.
struct OsUsbSocketCarry
{
    uint8_t blCarry;
    OsUsbSocketHeader osusbsocketheader;
};

// Serialises a header for data of the length: total = length + 16, version
// 1, header length 16, reserved 0, the lock id.
void OsUsbSocketHeaderPack(uint8_t a_abHeader[OS_USBSOCKET_HEADERSIZE], uint32_t a_u32DataLength, uint32_t a_u32LockId);
// Reads the fields of 16 received bytes; nothing is checked here.
void OsUsbSocketHeaderUnpack(const uint8_t a_abHeader[OS_USBSOCKET_HEADERSIZE], OsUsbSocketHeader* a_posusbsocketheader);
// 0 and the data length of a sound header; 7 for a protocol error.
EOSSTS OsUsbSocketHeaderCheck(const OsUsbSocketHeader& a_osusbsocketheader, uint32_t* a_pu32DataLength);

// One connection as the framing reads it: at most the size, waiting as the
// connection's time-out says; 0 with the count (never 0 with 0 bytes: a
// closed peer is 7), or the connection's failure status.
class OsUsbSocketReader
{
public:
    virtual ~OsUsbSocketReader() = default;
    virtual EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received) = 0;
};

// Reads a whole header, asking each time for the bytes still missing, then
// checks it and drops header bytes past 16. 0 with the header and the data
// length; the reader's status; 7 for a protocol error (a_pblProtocolError
// set).
EOSSTS OsUsbSocketReadHeader(OsUsbSocketReader* a_posusbsocketreader, OsUsbSocketHeader* a_posusbsocketheader,
                             uint32_t* a_pu32DataLength, bool* a_pblProtocolError);

// Result of one message read besides its status.
struct OsUsbSocketReadResult
{
    uint32_t u32Received;     // data bytes delivered into the buffer
    uint32_t u32Available;    // data bytes of the message that were unread before this read
    bool blNewHeader;         // a header was read (its lock id is below)
    uint32_t u32LockId;       // the new header's lock id
    bool blOversize;          // the request was larger than what was left of a carried message
    bool blProtocolError;     // the peer's header was refused
};

// Reads one message (or the rest of one) into the buffer: the carried rest
// when the carry is set, else a new header and its data. All of what is to
// be read arrives through repeated reads, unless a_blSingleRead stops after
// the first read of the data. The carry is updated with what was delivered.
EOSSTS OsUsbSocketReadMessage(OsUsbSocketReader* a_posusbsocketreader, OsUsbSocketCarry* a_posusbsocketcarry,
                              void* a_pvBuffer, uint32_t a_u32Size, bool a_blSingleRead,
                              OsUsbSocketReadResult* a_posusbsocketreadresult);

// Reads and drops the count of bytes (the rest of a message nobody takes),
// through a bounded scratch buffer. 0 or the reader's status.
EOSSTS OsUsbSocketDrop(OsUsbSocketReader* a_posusbsocketreader, uint32_t a_u32Count);
