// The USB frame of the HTTP channel: request frames byte for byte, the
// lengths a device may announce, and reply texts split into status and body.
#include "os_coscfg.h"
#include "os_cosusbhttp.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Builds the 8-byte frame header expected by these tests: the total length in bytes 0 to 3, lowest
// byte first, the type character in byte 4, and zeros in bytes 5 to 7. The caller must already
// have counted the header itself in the length.
std::string Header(uint32_t a_u32Total, char a_chType)
{
    std::string str(8, '\0');
    for (int i = 0; i < 4; ++i)
    {
        // Shifting by 8 * i brings byte i to the bottom, so 65536 (0x00010000) is stored as 00 00
        // 01 00 whatever the byte order of the host.
        str[i] = static_cast<char>((a_u32Total >> (8 * i)) & 0xff);
    }
    str[4] = a_chType;
    return str;
}

TEST(UsbHttpFrame, RequestFramesCarryTypeLengthAndText)
{
    struct Case
    {
        const char* szMethod;
        const char* szBody;
        char chType;
        char chExpectedType;
        std::string strText;
    };
    // A type of 0 leaves the choice to the method, giving '8' for DELETE and '9' for GET and POST,
    // while 'E' in the second row overrides it. The texts are compared byte for byte, so header
    // order and spacing matter. The GET text has 58 characters, which makes its announced length
    // 66, or 42 00 00 00 on the wire.
    const Case acase[] = {
        {"GET", nullptr, 0, '9', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n"},
        {"GET", nullptr, 'E', 'E', "GET http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\n\r\n"},
        {"DELETE", nullptr, 0, '8',
         "DELETE http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n"},
        {"POST", "{\"a\":1}", 0, '9',
         "POST http://usb/api/config/settings HTTP/1.1\r\nHost: USB\r\nContent-Length: 7\r\nContent-Type: "
         "application/json; charset=UTF-8\r\n\r\n{\"a\":1}"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szMethod) + " " + c.chExpectedType);
        std::string strFrame;
        ASSERT_TRUE(OsUsbHttpFrameBuild(&strFrame, c.szMethod, "http://usb/api/config/settings", c.szBody,
                                        c.szBody ? static_cast<uint32_t>(std::strlen(c.szBody)) : 0, c.chType));
        // The length counts the 8 header bytes and no terminating NUL.
        EXPECT_EQ(strFrame, Header(static_cast<uint32_t>(c.strText.size() + 8), c.chExpectedType) + c.strText);
    }
    // Starting with a non-empty string shows that a refused method clears the output instead of
    // leaving an old frame that could be sent.
    std::string strFrame = "x";
    EXPECT_FALSE(OsUsbHttpFrameBuild(&strFrame, "PUT", "http://usb/x", nullptr, 0, 0));
    EXPECT_TRUE(strFrame.empty());
}

TEST(UsbHttpFrame, AnnouncedLengthsOutsideEightTo16MiBAreRefused)
{
    struct Case
    {
        uint32_t u32Length;
        bool blAccepted;
    };
    // Both limits are inclusive: 8 is a header with no text, and 16777216 is accepted where
    // 16777217 is not.
    const Case acase[] = {
        {0, false}, {7, false}, {8, true}, {65536, true}, {16u * 1024u * 1024u, true},
        {16u * 1024u * 1024u + 1, false}, {0xffffffffu, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.u32Length);
        const std::string strHeader = Header(c.u32Length, '9');
        size_t sizetTotal = 0;
        EXPECT_EQ(OsUsbHttpFrameLength(reinterpret_cast<const uint8_t*>(strHeader.data()), &sizetTotal),
                  c.blAccepted);
        // The announced length is handed out even when it is refused, so a caller has to go by the
        // return value and not by a non-zero length.
        EXPECT_EQ(sizetTotal, static_cast<size_t>(c.u32Length));
    }
}

TEST(UsbHttpFrame, ReplyTextsSplitIntoStatusAndBody)
{
    struct Case
    {
        const char* szName;
        std::string strText;
        bool blParsed;
        int32_t i32Status;
        std::string strBody;
    };
    // The text is split at the first empty line, with CRLF or bare LF line ends, and later blank
    // lines stay in the body. A missing or overlong status gives 0 but still parses, whereas a
    // text without an empty line, or with nothing after it, fails as a whole.
    const Case acase[] = {
        {"CRLF header", "HTTP/1.1 200 OK\r\nStatus: 200\r\n\r\n{\"x\":1}", true, 200, "{\"x\":1}"},
        {"LF header, status later", "X: y\nStatus: 429\n\nbusy", true, 429, "busy"},
        {"no status line", "X: y\n\nbody", true, 0, "body"},
        {"status beyond three digits", "Status: 99999\n\nb", true, 0, "b"},
        {"body with blank lines kept", "Status: 200\n\na\n\nb", true, 200, "a\n\nb"},
        {"no empty line", "Status: 200\nbody", false, 0, ""},
        {"nothing after the empty line", "Status: 408\r\n\r\n", false, 0, ""},
        {"empty", "", false, 0, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsUsbHttpReplyParts parts;
        EXPECT_EQ(OsUsbHttpReplyParse(c.strText.data(), c.strText.size(), &parts), c.blParsed);
        // For a text that fails to parse, the status and body in the row are placeholders and are
        // not compared.
        if (c.blParsed)
        {
            EXPECT_EQ(parts.i32Status, c.i32Status);
            EXPECT_EQ(parts.strBody, c.strBody);
        }
    }
}

TEST(UsbHttpText, SecretsMaskedEscapesAndBaseUrls)
{
    struct Mask
    {
        const char* szText;
        const char* szMasked;
    };
    // The mask is four asterisks whatever the length of the value, so even an empty value gets
    // them. An escaped quote does not end the value, a bare number is masked without gaining
    // quotes, and the name outside a JSON member is left alone.
    const Mask amask[] = {
        {R"({"SecurityPin":"1234","PCID":"x"})", R"({"SecurityPin":"****","PCID":"x"})"},
        {R"({"PairingId" : "a\"b","SecurityPin":""})", R"({"PairingId" : "****","SecurityPin":"****"})"},
        {R"({"SecurityPin":99,"x":1})", R"({"SecurityPin":****,"x":1})"},
        {"SecurityPin is a word here", "SecurityPin is a word here"},
    };
    for (const Mask& m : amask)
    {
        EXPECT_EQ(OsUsbHttpMaskSecrets(m.szText), m.szMasked) << m.szText;
    }
    EXPECT_EQ(OsUsbHttpJsonEscape("plain value 1.2/x"), "plain value 1.2/x");
    EXPECT_EQ(OsUsbHttpJsonEscape("a\"b\\c\td"), "a\\\"b\\\\c\\u0009d");
    EXPECT_EQ(OsUsbHttpBaseUrl("10.0.0.5"), "http://10.0.0.5");
    EXPECT_EQ(OsUsbHttpBaseUrl("127.0.0.1:8080"), "http://127.0.0.1:8080");
    EXPECT_EQ(OsUsbHttpBaseUrl("fe80::1%eth0"), "http://[fe80::1%eth0]");
    EXPECT_EQ(OsUsbHttpBaseUrl("[::1]"), "http://[::1]");
}

TEST(UsbHttpText, SetupFilterTakesWholeDevicesOfOneKind)
{
    // The last device has no closing tags, so neither call below may hand it out.
    const std::string strList = "<device><usb>u1</usb></device><device><ether>e1</ether></device>"
                                "<device><usb>u2</usb></device><device><usb>never ends";
    std::string strUsb;
    OsUsbHttpAppendDevices(&strUsb, strList, true);
    EXPECT_EQ(strUsb, "\r\n\t<device><usb>u1</usb></device>\r\n\t<device><usb>u2</usb></device>");
    std::string strOther;
    OsUsbHttpAppendDevices(&strOther, strList, false);
    EXPECT_EQ(strOther, "\r\n\t<device><ether>e1</ether></device>");
}

// The temporary folder is a member, so it exists before SetUp starts the services and outlasts
// TearDown. Each test gets its own, hence no identifier file carries over from one test to
// another.
class UsbHttpPcid : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }
    static bool IsLowerGuid(const std::string& a_str)
    {
        if (a_str.size() != 36)
        {
            return false;
        }
        for (size_t i = 0; i < a_str.size(); ++i)
        {
            const bool blDash = i == 8 || i == 13 || i == 18 || i == 23;
            // The conditional binds more loosely than ||, so both character checks belong to the
            // positions without a dash. The hex check comes first and rejects bytes outside ASCII
            // before std::isupper, which has no cast, could be given a negative value.
            if (blDash ? a_str[i] != '-' : !std::isxdigit(static_cast<unsigned char>(a_str[i])) || std::isupper(a_str[i]))
            {
                return false;
            }
        }
        return true;
    }
    TqvTempDir m_tempdir;
};

TEST_F(UsbHttpPcid, CreatedKeptAndRepaired)
{
    const std::string strFile = m_tempdir.Join("pcid.txt");
    char szPcid[64] = "";
    ASSERT_TRUE(OsUsbHttpPcid(m_tempdir.Path().c_str(), szPcid, sizeof(szPcid)));
    EXPECT_TRUE(IsLowerGuid(szPcid)) << szPcid;
    EXPECT_EQ(TqvReadFile(strFile), szPcid); // no line end
    const std::string strFirst = szPcid;
    // The second call finds the file written by the first and must return the same identifier, not
    // a new one.
    ASSERT_TRUE(OsUsbHttpPcid(m_tempdir.Path().c_str(), szPcid, sizeof(szPcid)));
    EXPECT_EQ(std::string(szPcid), strFirst);

    const std::string strGood = "0123abcd-4567-89ab-cdef-0123456789ab";
    // Near misses count as bad too: a trailing line end makes 37 characters, braces make 38 and
    // the cut one has 35. The 200 characters also exceed the 64-byte buffer.
    const std::string astrBad[] = {"not a guid", strGood + "\n", "{" + strGood + "}", strGood.substr(1),
                                   std::string(200, 'a')};
    for (const std::string& strBad : astrBad)
    {
        SCOPED_TRACE(strBad);
        TqvWriteFile(strFile, strBad);
        ASSERT_TRUE(OsUsbHttpPcid(m_tempdir.Path().c_str(), szPcid, sizeof(szPcid)));
        EXPECT_TRUE(IsLowerGuid(szPcid)) << szPcid;
        EXPECT_EQ(TqvReadFile(strFile), szPcid);
    }
    // A well-formed identifier that the function did not create itself is kept unchanged.
    TqvWriteFile(strFile, strGood);
    ASSERT_TRUE(OsUsbHttpPcid(m_tempdir.Path().c_str(), szPcid, sizeof(szPcid)));
    EXPECT_EQ(std::string(szPcid), strGood);

    // A FIFO in its place is replaced, not read (reading would block).
    ASSERT_EQ(unlink(strFile.c_str()), 0);
    ASSERT_EQ(mkfifo(strFile.c_str(), 0666), 0);
    ASSERT_TRUE(OsUsbHttpPcid(m_tempdir.Path().c_str(), szPcid, sizeof(szPcid)));
    EXPECT_TRUE(IsLowerGuid(szPcid)) << szPcid;
}

TEST_F(UsbHttpPcid, WithoutTestFolderTheFiltersFolderIsCreated)
{
    char szFolder[512] = "";
    ASSERT_TRUE(OsUsbHttpFiltersFolder(szFolder, sizeof(szFolder), false));
    char szPcid[64] = "";
    ASSERT_TRUE(OsUsbHttpPcid(nullptr, szPcid, sizeof(szPcid)));
    EXPECT_EQ(TqvReadFile(std::string(szFolder) + "/pcid.txt"), szPcid);
    // Python's parser also takes upper case and braces, so the parsed value is turned back into
    // text and compared; that holds just for the lower-case form with dashes.
    const std::string strCheck =
        TqvRun("/usr/bin/python3", {"-c", "import sys,uuid; print(str(uuid.UUID(sys.argv[1])) == sys.argv[1])", szPcid},
               {})
            .strOutput;
    EXPECT_EQ(strCheck, "True\n");
}

// A folder that leaves no room for the identifier's file gives no identifier:
// "pcid.txt" is never read, written or replaced in the current folder.
TEST_F(UsbHttpPcid, AFolderWithoutRoomForTheFileGivesNone)
{
    TqvTempDir tempdirCwd;
    // Two nested names of 200 characters make the path long while each stays below the usual
    // 255-byte limit for a name. OS_PATH_SIZE must exceed this length by at least 26, or the
    // unsigned subtraction for the root below wraps around.
    const std::string strDeep = m_tempdir.Join(std::string(200, 'd') + "/" + std::string(200, 'e') + "/");
    // The common root whose filters folder exactly fills a path.
    const std::string strRoot = strDeep + std::string(OS_PATH_SIZE - 1 - 25 - strDeep.size(), 'r');
    struct Case
    {
        const char* szWhat;
        std::string strTestFolder; // empty: the filters folder of the common root
    } acase[] = {
        {"the filters folder of a long common root", ""},
        {"a test folder that fills a path", strDeep + std::string(OS_PATH_SIZE - 1 - strDeep.size(), 't')},
        {"a test folder that does not fit", strDeep + std::string(OS_PATH_SIZE - strDeep.size(), 't')},
    };
    TqvScopedCfgItem scopedcfgitem(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, strRoot);
    ASSERT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY), strRoot.c_str());
    char szFolder[OS_PATH_SIZE] = "";
    ASSERT_TRUE(OsUsbHttpFiltersFolder(szFolder, sizeof(szFolder), false));
    // Confirms the 25 characters that the filters folder adds to the root: the path fills the
    // buffer up to its terminating NUL, leaving no room for a file name.
    ASSERT_EQ(std::strlen(szFolder), OS_PATH_SIZE - 1u);
    // From here a bare relative file name would land in tempdirCwd, where the loop can see it.
    // Being declared later, this object is destroyed before that folder.
    TqvScopedChdir scopedchdir(tempdirCwd.Path());
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        const char* szTestFolder = c.strTestFolder.empty() ? nullptr : c.strTestFolder.c_str();
        TqvWriteFile(tempdirCwd.Join("pcid.txt"), "not a guid");
        // The old content shows that a failed call empties the buffer, so no caller can go on with
        // a stale identifier.
        char szPcid[64] = "stale";
        EXPECT_FALSE(OsUsbHttpPcid(szTestFolder, szPcid, sizeof(szPcid)));
        EXPECT_STREQ(szPcid, "");
        EXPECT_EQ(TqvReadFile(tempdirCwd.Join("pcid.txt")), "not a guid") << "never read nor replaced";
        // Without the file, the second call tests creation, which the first could not show because
        // a file was already there.
        ASSERT_EQ(unlink(tempdirCwd.Join("pcid.txt").c_str()), 0);
        EXPECT_FALSE(OsUsbHttpPcid(szTestFolder, szPcid, sizeof(szPcid)));
        EXPECT_EQ(TqvListTree(tempdirCwd.Path()), std::vector<std::string>{}) << "never made";
    }
}
} // namespace
