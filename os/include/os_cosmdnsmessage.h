// Multicast DNS messages: a bounded reader for datagrams from the network and
// a writer of query datagrams.
//
// The reader trusts nothing in the datagram. Every length is checked against
// the datagram's end; a label is at most 63 bytes and never holds a zero
// byte; a name is at most 255 characters as text; a compression pointer must
// land in the message body (after the 12-byte header) and strictly before
// the lowest position the name has visited so far, so a name can never loop,
// and a name follows at most OS_MDNS_HOPMAX pointers. Record data of the
// types A, AAAA, PTR, SRV and TXT must have exactly the size its content
// needs. A datagram that breaks any of these rules is malformed as a whole:
// OsMdnsParse reports it (one debug line naming the fault and the offset)
// and the callbacks see nothing of it.
//
// Names come back as text: labels joined by ".", no trailing dot, the root
// as an empty text. Bytes other than zero are kept as they are: a name is
// outside input, and what goes from it into a text goes through the value
// helper of the device records.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OS_MDNS_HEADERSIZE = 12;
constexpr uint32_t OS_MDNS_LABELMAX = 63;
constexpr uint32_t OS_MDNS_NAMESIZE = 256; // text of at most 255 characters
constexpr uint32_t OS_MDNS_HOPMAX = 16;    // compression pointers per name

constexpr uint16_t OS_MDNS_TYPE_A = 1;
constexpr uint16_t OS_MDNS_TYPE_PTR = 12;
constexpr uint16_t OS_MDNS_TYPE_TXT = 16;
constexpr uint16_t OS_MDNS_TYPE_AAAA = 28;
constexpr uint16_t OS_MDNS_TYPE_SRV = 33;
constexpr uint16_t OS_MDNS_CLASS_IN = 1;
// The top bit of a question's class asks for a unicast answer; in a record it
// is the cache-flush bit.
constexpr uint16_t OS_MDNS_CLASS_TOPBIT = 0x8000;

enum eosmdnsparse : int32_t
{
    OS_MDNSPARSE_OK = 0,
    OS_MDNSPARSE_SHORT = 1,     // shorter than the header
    OS_MDNSPARSE_TRUNCATED = 2, // a name, a record or its data passes the end
    OS_MDNSPARSE_LABEL = 3,     // a label over 63 bytes, of a reserved kind, or with a zero byte
    OS_MDNSPARSE_NAME = 4,      // a name longer than 255 characters
    OS_MDNSPARSE_POINTER = 5,   // a pointer into the header, not backwards, or too many
    OS_MDNSPARSE_RDATA = 6,     // record data whose size does not fit its type
    OS_MDNSPARSE_STOPPED = 7,   // a callback ended the walk (not a fault)
};

// A short name of the result ("ok", "pointer", ...).
const char* OsMdnsParseText(eosmdnsparse a_eosmdnsparse);

// The header in host byte order.
struct OsMdnsHeader
{
    uint16_t usId;
    uint16_t usFlags;
    uint16_t usQuestions;
    uint16_t usAnswers;
    uint16_t usAuthorities;
    uint16_t usAdditionals;
};

struct OsMdnsQuestion
{
    char szName[OS_MDNS_NAMESIZE];
    uint16_t usType;
    uint16_t usClass; // with OS_MDNS_CLASS_TOPBIT for a unicast-answer question
};

// Sections of a resource record.
enum eosmdnssection : int32_t
{
    OS_MDNSSECTION_ANSWER = 1,
    OS_MDNSSECTION_AUTHORITY = 2,
    OS_MDNSSECTION_ADDITIONAL = 3,
};

// One resource record as read. The data pointer points into the datagram and
// is valid only during the callback. Decoded by type: A and AAAA fill the
// address; PTR the target; SRV the target, port, priority and weight; TXT the
// string count (the strings through OsMdnsTxtNext). A time-to-live with the
// top bit set is taken as 0, as DNS requires.
struct OsMdnsRecord
{
    char szName[OS_MDNS_NAMESIZE];
    uint16_t usType;
    uint16_t usClass;
    uint32_t ulTtl;
    ::eosmdnssection eosmdnssection;
    const uint8_t* pu8Data;
    uint16_t usDataLength;
    uint8_t abAddress[16];
    char szTarget[OS_MDNS_NAMESIZE];
    uint16_t usPort;
    uint16_t usPriority;
    uint16_t usWeight;
    uint32_t ulTxtCount;
};

// Callbacks of a walk; either may be null. A callback that returns false
// ends the walk (OS_MDNSPARSE_STOPPED).
struct OsMdnsVisitor
{
    bool (*pfnQuestion)(void* a_pvContext, const OsMdnsQuestion* a_posmdnsquestion);
    bool (*pfnRecord)(void* a_pvContext, const OsMdnsRecord* a_posmdnsrecord);
    void* pvContext;
};

// Checks the whole datagram first and only then walks it: questions, then
// answer, authority and additional records, in message order. The header
// (may be null) is filled whenever the datagram holds one. Bytes after the
// counted sections are ignored. A malformed datagram is logged (debug) with
// the fault and its offset; the callbacks are not called for it.
eosmdnsparse OsMdnsParse(const void* a_pvMessage, size_t a_sizetMessage, OsMdnsHeader* a_posmdnsheader,
                         const OsMdnsVisitor* a_posmdnsvisitor);

// The first question of a well-formed datagram; false (logged when it is
// malformed) when the datagram is malformed or holds no question.
bool OsMdnsFirstQuestion(const void* a_pvMessage, size_t a_sizetMessage, OsMdnsQuestion* a_posmdnsquestion);

// The next string of a TXT record: the offset starts at 0; false after the
// last. The string points into the datagram (no terminator).
bool OsMdnsTxtNext(const OsMdnsRecord* a_posmdnsrecord, uint32_t* a_pu32Offset, const uint8_t** a_ppu8String,
                   uint32_t* a_pu32Length);

// Writer. The header of a message with no questions yet (id in host order,
// flags 0); false when the buffer is shorter than 12 bytes.
bool OsMdnsWriteHeader(uint8_t* a_pu8Buffer, size_t a_sizetBuffer, uint16_t a_usId);
// Appends one question at the position (12 after the header) and raises the
// header's question count: the name split at "." into labels, uncompressed.
// The new position, or 0 when the question does not fit or a label is empty
// or longer than 63 bytes (the message is then unchanged).
size_t OsMdnsWriteQuestion(uint8_t* a_pu8Buffer, size_t a_sizetBuffer, size_t a_sizetPosition, const char* a_szName,
                           uint16_t a_usType, uint16_t a_usClass);
