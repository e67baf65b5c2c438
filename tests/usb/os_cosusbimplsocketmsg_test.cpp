// Framing of the network pipes' messages against a scripted connection: the
// bytes arrive in the pieces a test chooses, and every read's request size
// is recorded, so the tests see both what is delivered and what was asked.
#include "os_cosusbimplsocketmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// Builds wire messages byte by byte and feeds them through a scripted connection to the framing
// functions that pack, unpack, check, read and drop them. A test makes its bytes with the helpers,
// hands them to a reader, and then calls the read function with a carry and a fresh result. The
// carry must start zeroed and stay with its connection, because it tells the next call whether
// data of the current message is still to come or a header is due. The reader's position and its
// log of request sizes are inspected afterwards, so a read that asks for too much fails even when
// the data is right.
std::vector<uint8_t> Message(uint32_t a_u32DataLength, uint32_t a_u32LockId, uint8_t a_u8First = 0)
{
    std::vector<uint8_t> vb(OS_USBSOCKET_HEADERSIZE + a_u32DataLength);
    OsUsbSocketHeaderPack(vb.data(), a_u32DataLength, a_u32LockId);
    for (uint32_t u32 = 0; u32 < a_u32DataLength; ++u32)
    {
        vb[OS_USBSOCKET_HEADERSIZE + u32] = static_cast<uint8_t>(a_u8First + u32 % 251);
    }
    return vb;
}

// Writes the header fields directly instead of through the pack function, so a test can send
// lengths that contradict each other.
std::vector<uint8_t> RawHeader(uint32_t a_u32Total, uint16_t a_u16Version, uint16_t a_u16HeaderLength,
                               uint32_t a_u32LockId)
{
    std::vector<uint8_t> vb(OS_USBSOCKET_HEADERSIZE);
    // Version and header length share one word, the version in the low half: version 1 with length
    // 20 gives 0x00140001, in memory 01 00 14 00.
    const uint32_t au32[] = {a_u32Total, static_cast<uint32_t>(a_u16Version | (a_u16HeaderLength << 16)), 0,
                             a_u32LockId};
    std::memcpy(vb.data(), au32, sizeof(au32)); // the tests run little-endian
    return vb;
}

// A connection that hands out its bytes in pieces: a read stops at the end
// of the current piece; when all is read it ends with the closing status.
class ScriptedReader : public OsUsbSocketReader
{
public:
    // Turns piece lengths into absolute end offsets; whatever the pieces leave over becomes the
    // last piece. The pieces {5, 11} on a 56-byte message give the ends 5, 16 and 56. The pieces
    // must not add up to more than the bytes given, since a read copies up to an end without
    // looking at the vector's size.
    ScriptedReader(std::vector<uint8_t> a_vb, std::vector<uint32_t> a_vu32Pieces = {},
                   EOSSTS a_eosstsEnd = OS_STS_DISCONNECTED)
        : m_vb(std::move(a_vb)), m_eosstsEnd(a_eosstsEnd)
    {
        uint32_t u32At = 0;
        for (uint32_t u32Piece : a_vu32Pieces)
        {
            u32At += u32Piece;
            m_vu32Ends.push_back(u32At);
        }
        // The size comes from the member because the parameter has already been moved from.
        m_vu32Ends.push_back(static_cast<uint32_t>(m_vb.size()));
    }

    EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received) override
    {
        // Logged before anything else, so a request that ends in the closing status is recorded
        // too.
        m_vu32Asked.push_back(a_u32Size);
        *a_pu32Received = 0;
        // Ends already reached are dropped first. The front end is then beyond the position, so
        // the subtraction below cannot wrap and a non-zero request gets at least one byte.
        while (!m_vu32Ends.empty() && m_vu32Ends.front() <= m_u32At)
        {
            m_vu32Ends.erase(m_vu32Ends.begin());
        }
        if (m_vu32Ends.empty())
        {
            return m_eosstsEnd;
        }
        // With the ends 5, 16 and 56, a request for 16 yields 5, the next for 11 yields 11, and
        // one for 40 yields 40.
        uint32_t u32Take = std::min(a_u32Size, m_vu32Ends.front() - m_u32At);
        std::memcpy(a_pvBuffer, m_vb.data() + m_u32At, u32Take);
        m_u32At += u32Take;
        *a_pu32Received = u32Take;
        return OS_STS_SUCCESS;
    }

    std::vector<uint8_t> m_vb;
    std::vector<uint32_t> m_vu32Ends;
    std::vector<uint32_t> m_vu32Asked;
    uint32_t m_u32At = 0;
    EOSSTS m_eosstsEnd;
};

void Append(std::vector<uint8_t>* a_pvb, const std::vector<uint8_t>& a_vb)
{
    a_pvb->insert(a_pvb->end(), a_vb.begin(), a_vb.end());
}
} // namespace

TEST(OsUsbSocketMessage, HeaderOfA100ByteWrite)
{
    uint8_t abHeader[OS_USBSOCKET_HEADERSIZE];
    OsUsbSocketHeaderPack(abHeader, 100, 0x11223344);
    // The total counts the header too: 100 + 16 = 116. Multi-byte fields are little-endian: the
    // version at offset 4, the header length at offset 6 and the lock id at offset 12.
    const uint8_t abExpected[] = {116, 0, 0, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, std::memcmp(abHeader, abExpected, sizeof(abExpected)));
    OsUsbSocketHeader osusbsocketheader{};
    OsUsbSocketHeaderUnpack(abHeader, &osusbsocketheader);
    EXPECT_EQ(116u, osusbsocketheader.ulTotalLength);
    EXPECT_EQ(0x11223344u, osusbsocketheader.ulLockId);
}

TEST(OsUsbSocketMessage, HeaderChecks)
{
    struct Case
    {
        uint32_t u32Total;
        uint16_t u16HeaderLength;
        EOSSTS eossts;
        uint32_t u32DataLength;
    };
    // The data length is the total minus the header length the peer states, not minus a fixed 16:
    // 120 - 20 = 100. A total of 10 with a header of 16 would wrap to 4294967290 if it were not
    // refused first. The maximum total itself is still accepted.
    const Case acase[] = {
        {116, 16, OS_STS_SUCCESS, 100},
        {16, 16, OS_STS_SUCCESS, 0},
        {120, 20, OS_STS_SUCCESS, 100},
        {100, 8, OS_STS_DISCONNECTED, 0},                     // header shorter than the known fields
        {10, 16, OS_STS_DISCONNECTED, 0},                     // total below the header: would underflow
        {0xffffffffu, 16, OS_STS_DISCONNECTED, 0},            // absurd total
        {OS_USBSOCKET_MAXTOTAL, 16, OS_STS_SUCCESS, OS_USBSOCKET_MAXTOTAL - 16},
        {OS_USBSOCKET_MAXTOTAL + 1, 16, OS_STS_DISCONNECTED, 0},
        {1000, OS_USBSOCKET_MAXHEADER + 1, OS_STS_DISCONNECTED, 0},
    };
    for (const Case& c : acase)
    {
        OsUsbSocketHeader osusbsocketheader{c.u32Total, 1, c.u16HeaderLength, 0, 7};
        // A value no case expects, so the check must write the length itself, including 0 when it
        // refuses the header.
        uint32_t u32DataLength = 12345;
        EXPECT_EQ(c.eossts, OsUsbSocketHeaderCheck(osusbsocketheader, &u32DataLength)) << c.u32Total;
        EXPECT_EQ(c.u32DataLength, u32DataLength) << c.u32Total;
    }
}

TEST(OsUsbSocketMessage, LongMessageThroughSmallBufferThenNextHeader)
{
    std::vector<uint8_t> vb = Message(3000, 9);
    // The second message's data starts at 100, which shows whether the framing finds its header
    // exactly where the first message ends.
    Append(&vb, Message(10, 9, 100));
    ScriptedReader reader(vb);
    OsUsbSocketCarry carry{};
    std::vector<uint8_t> vbBuffer(1024);
    std::vector<uint8_t> vbDelivered;
    const uint32_t au32Expected[] = {1024, 1024, 952};
    for (int iRead = 0; iRead < 3; ++iRead)
    {
        OsUsbSocketReadResult result{};
        ASSERT_EQ(OS_STS_SUCCESS,
                  OsUsbSocketReadMessage(&reader, &carry, vbBuffer.data(), 1024, false, &result));
        EXPECT_EQ(au32Expected[iRead], result.u32Received);
        // Only the first call reads a header; the other two continue from the carry.
        EXPECT_EQ(iRead == 0, result.blNewHeader);
        EXPECT_EQ(iRead == 2, result.blOversize); // 1,024 asked, 952 left
        EXPECT_EQ(iRead < 2, carry.blCarry != 0);
        vbDelivered.insert(vbDelivered.end(), vbBuffer.begin(), vbBuffer.begin() + result.u32Received);
    }
    EXPECT_TRUE(std::equal(vbDelivered.begin(), vbDelivered.end(), vb.begin() + OS_USBSOCKET_HEADERSIZE));
    // Every read asked for no more than what was missing of the message.
    EXPECT_EQ((std::vector<uint32_t>{16, 1024, 1024, 952}), reader.m_vu32Asked);
    OsUsbSocketReadResult result{};
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbSocketReadMessage(&reader, &carry, vbBuffer.data(), 1024, false, &result));
    EXPECT_TRUE(result.blNewHeader);
    EXPECT_EQ(10u, result.u32Received);
    EXPECT_EQ(100, vbBuffer[0]);
    EXPECT_EQ(0, carry.blCarry);
}

TEST(OsUsbSocketMessage, PiecesAndFits)
{
    struct Case
    {
        const char* szName;
        uint32_t u32DataLength;
        std::vector<uint32_t> vu32Pieces;
        uint32_t u32Size;
        // When true, the call returns after the first piece of data; when false, it goes on until
        // the buffer is full or the message ends.
        bool blSingle;
        uint32_t u32Received;
        bool blCarry;
    };
    // The piece lengths include the header: {16, 100, 100} before 300 data bytes leaves a third
    // data piece of 100.
    const Case acase[] = {
        {"header in pieces 5 and 11", 40, {5, 11}, 64, false, 40, false},
        {"data exactly fills the buffer", 64, {}, 64, false, 64, false},
        {"data in three pieces", 300, {16, 100, 100}, 512, false, 300, false},
        {"variable read takes one piece", 3000, {16, 500}, 4096, true, 500, true},
        {"variable read of a whole message", 200, {}, 4096, true, 200, false},
        {"empty message", 0, {}, 64, false, 0, false},
    };
    for (const Case& c : acase)
    {
        ScriptedReader reader(Message(c.u32DataLength, 3), c.vu32Pieces);
        OsUsbSocketCarry carry{};
        std::vector<uint8_t> vbBuffer(c.u32Size);
        OsUsbSocketReadResult result{};
        EXPECT_EQ(OS_STS_SUCCESS,
                  OsUsbSocketReadMessage(&reader, &carry, vbBuffer.data(), c.u32Size, c.blSingle, &result))
            << c.szName;
        EXPECT_EQ(c.u32Received, result.u32Received) << c.szName;
        EXPECT_EQ(c.blCarry, carry.blCarry != 0) << c.szName;
        EXPECT_TRUE(std::equal(vbBuffer.begin(), vbBuffer.begin() + result.u32Received,
                               reader.m_vb.begin() + OS_USBSOCKET_HEADERSIZE))
            << c.szName;
        if (c.blCarry)
        {
            // The rest of the message follows on the next read, not a header.
            OsUsbSocketReadResult resultRest{};
            // Not a single read this time, so all the remaining 3000 - 500 = 2500 bytes are
            // gathered in one call.
            EXPECT_EQ(OS_STS_SUCCESS, OsUsbSocketReadMessage(&reader, &carry, vbBuffer.data(), c.u32Size, false,
                                                             &resultRest));
            EXPECT_EQ(c.u32DataLength - c.u32Received, resultRest.u32Received) << c.szName;
            EXPECT_FALSE(resultRest.blNewHeader) << c.szName;
            EXPECT_EQ(0, carry.blCarry) << c.szName;
        }
    }
    // The header pieces: 16 asked, 5 came, then exactly the missing 11.
    ScriptedReader reader(Message(40, 3), {5, 11});
    OsUsbSocketCarry carry{};
    uint8_t abBuffer[64];
    OsUsbSocketReadResult result{};
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbSocketReadMessage(&reader, &carry, abBuffer, 64, false, &result));
    // The last request is 40, the message's data length, although the buffer has room for 64.
    EXPECT_EQ((std::vector<uint32_t>{16, 11, 40}), reader.m_vu32Asked);
}

TEST(OsUsbSocketMessage, LongerHeaderIsSkipped)
{
    // The header states 20 bytes, four more than the known fields, and a total of 28. The four
    // 0xee bytes must be read and thrown away, or they would arrive as the first data.
    std::vector<uint8_t> vb = RawHeader(16 + 4 + 8, 1, 20, 5);
    Append(&vb, {0xee, 0xee, 0xee, 0xee, 1, 2, 3, 4, 5, 6, 7, 8});
    ScriptedReader reader(vb);
    OsUsbSocketCarry carry{};
    uint8_t abBuffer[16] = {};
    OsUsbSocketReadResult result{};
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbSocketReadMessage(&reader, &carry, abBuffer, sizeof(abBuffer), false, &result));
    EXPECT_EQ(8u, result.u32Received);
    EXPECT_EQ(1, abBuffer[0]);
    EXPECT_EQ(8, abBuffer[7]);
    EXPECT_EQ(5u, result.u32LockId);
}

TEST(OsUsbSocketMessage, FailuresOfThePeer)
{
    struct Case
    {
        const char* szName;
        std::vector<uint8_t> vb;
        EOSSTS eosstsEnd;
        EOSSTS eossts;
        // Tells a refused header from a connection that ended, since both return the disconnected
        // status.
        bool blProtocolError;
        uint32_t u32Received;
    };
    std::vector<uint8_t> vbHalf = Message(1000, 1);
    // The header still promises 1000 bytes, but only 500 follow before the connection ends.
    vbHalf.resize(16 + 500);
    const Case acase[] = {
        {"header length 8", RawHeader(100, 1, 8, 1), OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, true, 0},
        {"total below header", RawHeader(10, 1, 16, 1), OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, true, 0},
        {"total huge", RawHeader(0xfffffff0u, 1, 16, 1), OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, true, 0},
        {"closed mid-header", {1, 2, 3}, OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, false, 0},
        {"time-out mid-header", {1, 2, 3}, OS_STS_TIMEOUT, OS_STS_TIMEOUT, false, 0},
        {"closed mid-message", vbHalf, OS_STS_DISCONNECTED, OS_STS_DISCONNECTED, false, 500},
    };
    for (const Case& c : acase)
    {
        ScriptedReader reader(c.vb, {}, c.eosstsEnd);
        OsUsbSocketCarry carry{};
        std::vector<uint8_t> vbBuffer(2048);
        OsUsbSocketReadResult result{};
        EXPECT_EQ(c.eossts, OsUsbSocketReadMessage(&reader, &carry, vbBuffer.data(), 2048, false, &result))
            << c.szName;
        EXPECT_EQ(c.blProtocolError, result.blProtocolError) << c.szName;
        // Data that arrived before the failure is still counted: 500 in the half message.
        EXPECT_EQ(c.u32Received, result.u32Received) << c.szName;
    }
}

// A connection that reports success with nothing read must not make the
// framing read for ever.
TEST(OsUsbSocketMessage, EmptySuccessfulReadEnds)
{
    class Empty : public OsUsbSocketReader
    {
    public:
        EOSSTS Read(void*, uint32_t, uint32_t* a_pu32Received) override
        {
            *a_pu32Received = 0;
            // The failure after 100 calls ends a framing loop that keeps retrying, so the test
            // fails instead of hanging.
            return ++m_iCalls > 100 ? OS_STS_FAILURE : OS_STS_SUCCESS;
        }
        int m_iCalls = 0;
    } empty;
    OsUsbSocketCarry carry{};
    uint8_t abBuffer[8];
    OsUsbSocketReadResult result{};
    // Success with zero bytes is taken as the end of the connection, after a single read.
    EXPECT_EQ(OS_STS_DISCONNECTED, OsUsbSocketReadMessage(&empty, &carry, abBuffer, 8, false, &result));
    EXPECT_EQ(1, empty.m_iCalls);
}

TEST(OsUsbSocketMessage, DropReadsTheRestInBoundedPieces)
{
    ScriptedReader reader(std::vector<uint8_t>(10000, 1));
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbSocketDrop(&reader, 9000));
    // Exactly 9000 bytes are consumed; reading further would eat into whatever follows the dropped
    // data.
    EXPECT_EQ(9000u, reader.m_u32At);
    for (uint32_t u32Asked : reader.m_vu32Asked)
    {
        EXPECT_LE(u32Asked, 4096u);
    }
    // Only 1000 of the 10000 bytes are left, so a drop of 2000 runs into the reader's closing
    // status and returns it.
    EXPECT_EQ(OS_STS_DISCONNECTED, OsUsbSocketDrop(&reader, 2000));
}
