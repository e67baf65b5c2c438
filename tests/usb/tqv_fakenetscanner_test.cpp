// The fake network scanner speaks what the device object expects of a
// scanner: echo on every new connection, the lock exchange on the lock
// ports with the per-pipe ports in its inquiry, framed messages on the data
// ports, and the switches the device tests script it with.
#include "os_cosusbimplsocketmsg.h"
#include "tqv_fakenetscanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// A plain blocking client connection with a receive time-out.
class Client
{
public:
    // A failed connection is only remembered, not reported, so a test that depends on it asks
    // Connected() first. The port comes from the scanner at run time and is turned into network
    // byte order.
    explicit Client(int a_iPort)
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sockaddrin{};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_port = htons(static_cast<uint16_t>(a_iPort));
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Ten seconds for each single recv, so a silent scanner ends in a failed check and not in
        // a hanging test.
        timeval timevalTimeout{10, 0};
        setsockopt(m_iFd, SOL_SOCKET, SO_RCVTIMEO, &timevalTimeout, sizeof(timevalTimeout));
        m_blConnected = connect(m_iFd, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin)) == 0;
    }
    ~Client() { close(m_iFd); }

    bool Send(const std::string& a_str)
    {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; otherwise SIGPIPE
        // could end the whole test program. A partly sent text counts as failed and is not
        // continued.
        return send(m_iFd, a_str.data(), a_str.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a_str.size());
    }
    // Exactly the count of bytes; shorter when the peer closed or went quiet.
    std::string Receive(size_t a_sizet)
    {
        std::string str(a_sizet, '\0');
        size_t sizetAt = 0;
        while (sizetAt < a_sizet)
        {
            // TCP keeps no message borders, so one recv may return fewer bytes than asked for. The
            // loop goes on behind what is already there until the count is full.
            ssize_t sizet = recv(m_iFd, str.data() + sizetAt, a_sizet - sizetAt, 0);
            if (sizet <= 0)
            {
                break;
            }
            sizetAt += static_cast<size_t>(sizet);
        }
        str.resize(sizetAt);
        return str;
    }
    // Writes the echo text with its zero and returns what came back.
    std::string Echo(const std::string& a_strText, size_t a_sizetBack)
    {
        // The size plus one takes in the ending zero of c_str(), so 1234 goes out as five bytes.
        Send(std::string(a_strText.c_str(), a_strText.size() + 1));
        return Receive(a_sizetBack);
    }
    bool SendMessage(const std::string& a_strData, uint32_t a_u32LockId)
    {
        uint8_t abHeader[OS_USBSOCKET_HEADERSIZE];
        // Takes the size of the data alone. The total that the scanner reports later includes the
        // header: 100 bytes of data give 116.
        OsUsbSocketHeaderPack(abHeader, static_cast<uint32_t>(a_strData.size()), a_u32LockId);
        return Send(std::string(reinterpret_cast<char*>(abHeader), sizeof(abHeader)) + a_strData);
    }
    // One message: its header and data; an empty header when none came.
    std::string ReceiveMessage(OsUsbSocketHeader* a_posusbsocketheader)
    {
        std::string strHeader = Receive(OS_USBSOCKET_HEADERSIZE);
        *a_posusbsocketheader = OsUsbSocketHeader{};
        // The header was zeroed just before, so a caller that gets no full header does not see the
        // values of an earlier message.
        if (strHeader.size() != OS_USBSOCKET_HEADERSIZE)
        {
            return "";
        }
        OsUsbSocketHeaderUnpack(reinterpret_cast<const uint8_t*>(strHeader.data()), a_posusbsocketheader);
        // The rest to read is the total less the header, for example 116 - 16 = 100 bytes. If the
        // peer stops early, the returned data is shorter than that.
        return Receive(a_posusbsocketheader->ulTotalLength - a_posusbsocketheader->usHeaderLength);
    }
    bool Connected() const { return m_blConnected; }

private:
    int m_iFd = -1;
    bool m_blConnected = false;
};

const char s_szLockRequest[] =
    "<task><body><resourcelock><userid><![CDATA[me]]></userid><getinquiry>true</getinquiry></resourcelock></body></task>";

// Returns what stands between the first opening and the first closing tag of that name. A missing
// element and an empty one both give an empty text.
std::string Element(const std::string& a_strText, const std::string& a_strName)
{
    size_t sizetStart = a_strText.find("<" + a_strName + ">");
    size_t sizetEnd = a_strText.find("</" + a_strName + ">");
    if (sizetStart == std::string::npos || sizetEnd == std::string::npos)
    {
        return "";
    }
    // Skips the name and its two brackets: for status that is 6 + 2 = 8 characters.
    sizetStart += a_strName.size() + 2;
    return a_strText.substr(sizetStart, sizetEnd - sizetStart);
}
} // namespace

TEST(TqvFakeNetScanner, LockExchangeDataAndContention)
{
    TqvFakeNetScanner scanner;
    ASSERT_TRUE(scanner.Start({"--pipes", "mgrin,bulkin,bulkout,interrupt", "--readtimeout", "7"}));
    Client lockout(scanner.Port("lockout"));
    ASSERT_TRUE(lockout.Connected());
    EXPECT_EQ(std::string("4242", 5), lockout.Echo("4242", 5));
    Client lockin(scanner.Port("lockin"));
    EXPECT_EQ(std::string("4242", 5), lockin.Echo("4242", 5));
    // The exchange uses two connections: the request goes out on lockout and its answer arrives on
    // lockin. Both must be open, with their echoes read, before this point.
    ASSERT_TRUE(lockout.SendMessage(s_szLockRequest, 0));
    OsUsbSocketHeader osusbsocketheader{};
    std::string strReply = lockin.ReceiveMessage(&osusbsocketheader);
    EXPECT_EQ("success", Element(strReply, "status"));
    // The id is needed for the data message and the unlock below. std::stoul throws on an empty
    // text, so a reply without an id ends the test here.
    uint32_t u32LockId = static_cast<uint32_t>(std::stoul(Element(strReply, "lockid")));
    EXPECT_NE(0u, u32LockId);
    EXPECT_EQ(u32LockId, osusbsocketheader.ulLockId);
    // The inquiry names the ports in the order the scanner was given.
    EXPECT_LT(strReply.find("<mgrin>"), strReply.find("<bulkin>"));
    EXPECT_EQ(std::to_string(scanner.Port("bulkin")), Element(strReply, "bulkin"));
    EXPECT_EQ("7", Element(strReply, "readtimeout"));

    // A second client meanwhile is told busy.
    {
        // The first client still holds the lock. The block closes both connections of the second
        // one at its end, and its refusal is the one busy counted at the end of the test.
        Client lockout2(scanner.Port("lockout"));
        lockout2.Echo("77", 3);
        Client lockin2(scanner.Port("lockin"));
        lockin2.Echo("77", 3);
        lockout2.SendMessage(s_szLockRequest, 0);
        EXPECT_EQ("busy", Element(lockin2.ReceiveMessage(&osusbsocketheader), "status"));
    }

    // A message queued before the connection exists waits for it, in pieces.
    ASSERT_TRUE(scanner.Ok("msg bulkin 3000 5,11,100"));
    Client bulkin(scanner.Port("bulkin"));
    // The echo has to be read off first, or its two bytes would be taken for the start of the
    // message header.
    bulkin.Echo("1", 2);
    std::string strData = bulkin.ReceiveMessage(&osusbsocketheader);
    ASSERT_EQ(3000u, strData.size());
    // The test data counts up from 0 to 250 and starts again, so byte 251 is 0. A lost or doubled
    // piece would shift this pattern.
    EXPECT_EQ(250, static_cast<uint8_t>(strData[250]));
    EXPECT_EQ(0, static_cast<uint8_t>(strData[251]));

    Client bulkout(scanner.Port("bulkout"));
    bulkout.Echo("1", 2);
    ASSERT_TRUE(bulkout.SendMessage(std::string(100, 'x'), u32LockId));
    // A successful send only means that the system took the bytes. Without this wait the numbers
    // could be asked for before the scanner has read the message.
    ASSERT_TRUE(scanner.Ok("wait bulkout 1 10"));
    std::string strStat = scanner.Command("stat bulkout");
    EXPECT_EQ(116, TqvFakeNetScanner::Field(strStat, "total"));
    EXPECT_EQ(100, TqvFakeNetScanner::Field(strStat, "datalen"));
    EXPECT_EQ(static_cast<long long>(u32LockId), TqvFakeNetScanner::Field(strStat, "lockid"));

    // Dropping the pipe closes the client's connection.
    EXPECT_TRUE(scanner.Ok("drop bulkin"));
    // The message was read completely above, so no byte is left over that could arrive here in
    // place of the close.
    EXPECT_EQ("", bulkin.Receive(1));

    // Unlock frees the scanner.
    lockout.SendMessage("<task><body><resourceunlock><lockid>" + std::to_string(u32LockId) +
                            "</lockid></resourceunlock></body></task>",
                        u32LockId);
    EXPECT_EQ("success", Element(lockin.ReceiveMessage(&osusbsocketheader), "status"));
    std::string strLock = scanner.Command("lock");
    // A holder of 0 means that nobody has the lock any more.
    EXPECT_EQ(0, TqvFakeNetScanner::Field(strLock, "holder"));
    EXPECT_EQ(1, TqvFakeNetScanner::Field(strLock, "unlocks"));
    EXPECT_EQ(1, TqvFakeNetScanner::Field(strLock, "busy"));
}

TEST(TqvFakeNetScanner, ScriptedAnswersAndEchoModes)
{
    TqvFakeNetScanner scanner;
    ASSERT_TRUE(scanner.Start({"--pipes", "bulkin", "--vid", "04b8", "--pid", "0142"}));
    // The three scripted replies are used up in the order given, one for each lock request sent
    // below: busy, then the ports, then the raw bytes.
    ASSERT_TRUE(scanner.Ok("reply busy"));
    // Neither 0 nor 70000 is a port one can connect to, as ports end at 65535. The scanner passes
    // the text on unchanged, which lets a test offer such values.
    ASSERT_TRUE(scanner.Ok("reply ports <bulkin>0</bulkin><bulkout>70000</bulkout>"));
    ASSERT_TRUE(scanner.Ok("reply raw " + TqvFakeNetScanner::HeaderHex(10, 1, 16, 0, 0)));
    Client lockout(scanner.Port("lockout"));
    lockout.Echo("5", 2);
    Client lockin(scanner.Port("lockin"));
    lockin.Echo("5", 2);
    OsUsbSocketHeader osusbsocketheader{};
    lockout.SendMessage(s_szLockRequest, 0);
    EXPECT_EQ("busy", Element(lockin.ReceiveMessage(&osusbsocketheader), "status"));
    lockout.SendMessage(s_szLockRequest, 0);
    std::string strReply = lockin.ReceiveMessage(&osusbsocketheader);
    EXPECT_EQ("70000", Element(strReply, "bulkout"));
    EXPECT_EQ("04b8", Element(strReply, "vid"));
    lockout.SendMessage(s_szLockRequest, 0);
    // HeaderHex writes two digits for each byte, so half its length is the number of bytes to
    // arrive. They are read with Receive because a raw reply need not form a whole message.
    EXPECT_EQ(TqvFakeNetScanner::HeaderHex(10, 1, 16, 0, 0).size() / 2, lockin.Receive(16).size());

    struct Case
    {
        const char* szMode;
        std::string strBack;
    };
    // Instead of the five bytes of 1234 and its zero, partial gives back 12 and a zero, and bad
    // gives an x and a zero. The explicit lengths are needed to get the zeros into the strings.
    const Case acase[] = {
        {"partial", std::string("12", 2) + std::string(1, '\0')},
        {"bad", std::string("x", 2)},
    };
    for (const Case& c : acase)
    {
        // The mode is switched before the connection is made, and each mode gets a new client,
        // since the echo belongs to the start of a connection.
        ASSERT_TRUE(scanner.Ok(std::string("echo ") + c.szMode));
        Client client(scanner.Port("bulkin"));
        // Asks for just the expected number of bytes. Waiting for more would run into the receive
        // time-out.
        EXPECT_EQ(c.strBack, client.Echo("1234", c.strBack.size())) << c.szMode;
    }
    ASSERT_TRUE(scanner.Ok("echo long"));
    Client client(scanner.Port("bulkin"));
    // The answer is 41 bytes, forty nines and a zero, and so longer than the five bytes sent.
    EXPECT_EQ(std::string(40, '9') + std::string(1, '\0'), client.Echo("1234", 41));
}
