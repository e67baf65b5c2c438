// The echo reply check: which datagrams end a ping.
#include "os_platicmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{
// These tests feed hand-built datagrams to the echo reply check and compare its verdict with a
// table. One helper lays out an ICMP message, with or without an IPv4 header, and each table row
// departs from an acceptable reply in at most one respect. Target, identifier and sequence are
// shared between the builder and the call, so a row that expects false fails for its own reason
// alone.
constexpr uint32_t s_u32Target = 0x7F000001;
constexpr uint16_t s_u16Id = 0x1234;
constexpr uint16_t s_u16Sequence = 7;

// An ICMP message of the type and code with identifier and sequence as the
// request wrote them, behind an IPv4 header of a_iIhl words when asked.
std::vector<uint8_t> Datagram(uint8_t a_u8Type, uint8_t a_u8Code, uint16_t a_u16Id, uint16_t a_u16Sequence,
                              int a_iIhl)
{
    // With a_iIhl at 0 the vector stays empty and the message starts at byte 0, the form passed
    // with blIpHeader false.
    std::vector<uint8_t> vu8;
    if (a_iIhl > 0)
    {
        vu8.assign(static_cast<size_t>(a_iIhl) * 4, 0);
        // The high four bits hold version 4 and the low four the header length in words: 5 gives
        // 0x45 and 20 bytes, 7 gives 0x47 and 28 bytes. The other header bytes stay zero.
        vu8[0] = static_cast<uint8_t>(0x40 | a_iIhl);
    }
    // Identifier and sequence go low byte first, so 0x1234 becomes 0x34, 0x12. The checksum bytes
    // stay zero even in the rows expected to pass, so acceptance can't depend on them. Eight
    // header bytes and four of data make 12.
    const uint8_t au8Icmp[] = {a_u8Type, a_u8Code, 0, 0,
                               static_cast<uint8_t>(a_u16Id), static_cast<uint8_t>(a_u16Id >> 8),
                               static_cast<uint8_t>(a_u16Sequence), static_cast<uint8_t>(a_u16Sequence >> 8),
                               0xEF, 0xBE, 0xAD, 0xDE};
    vu8.insert(vu8.end(), au8Icmp, au8Icmp + sizeof(au8Icmp));
    return vu8;
}
} // namespace

TEST(PlatIcmp, OnlyOurEchoReplyFromTheTargetCounts)
{
    struct Case
    {
        const char* szWhat;
        std::vector<uint8_t> vu8;
        bool blIpHeader;
        uint32_t u32From;
        bool blExpected;
    };
    // The cut rows stop one byte short: 19 of the 20 IP header bytes, then 27, which leaves 7 of
    // the 8 ICMP header bytes. First byte 0x4F claims 15 words, 60 bytes, in a datagram of 32, and
    // 0x65 keeps the length of 5 but says version 6.
    const Case acase[] = {
        {"reply behind a plain header", Datagram(0, 0, s_u16Id, s_u16Sequence, 5), true, s_u32Target, true},
        {"reply behind a header with options", Datagram(0, 0, s_u16Id, s_u16Sequence, 7), true, s_u32Target, true},
        {"reply of a ping socket (no header)", Datagram(0, 0, s_u16Id, s_u16Sequence, 0), false, s_u32Target, true},
        {"our own request seen on loopback", Datagram(8, 0, s_u16Id, s_u16Sequence, 5), true, s_u32Target, false},
        {"unreachable message", Datagram(3, 1, s_u16Id, s_u16Sequence, 5), true, s_u32Target, false},
        {"reply with a code", Datagram(0, 1, s_u16Id, s_u16Sequence, 5), true, s_u32Target, false},
        {"another process's reply", Datagram(0, 0, s_u16Id + 1, s_u16Sequence, 5), true, s_u32Target, false},
        {"reply to an earlier request", Datagram(0, 0, s_u16Id, s_u16Sequence - 1, 5), true, s_u32Target, false},
        {"reply from another host", Datagram(0, 0, s_u16Id, s_u16Sequence, 5), true, 0x7F000002, false},
        {"header length below five words", Datagram(0, 0, s_u16Id, s_u16Sequence, 4), true, s_u32Target, false},
        {"not IPv4", [] { auto v = Datagram(0, 0, s_u16Id, s_u16Sequence, 5); v[0] = 0x65; return v; }(), true,
         s_u32Target, false},
        {"cut inside the header",
         [] { auto v = Datagram(0, 0, s_u16Id, s_u16Sequence, 5); v.resize(19); return v; }(), true, s_u32Target,
         false},
        {"cut inside the message",
         [] { auto v = Datagram(0, 0, s_u16Id, s_u16Sequence, 5); v.resize(27); return v; }(), true, s_u32Target,
         false},
        {"header length past the end",
         [] { auto v = Datagram(0, 0, s_u16Id, s_u16Sequence, 5); v[0] = 0x4F; return v; }(), true, s_u32Target,
         false},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsPlatIcmpIsEchoReply(c.vu8.data(), c.vu8.size(), c.blIpHeader, c.u32From, s_u32Target, s_u16Id,
                                        s_u16Sequence),
                  c.blExpected)
            << c.szWhat;
    }
}
