// The browse tools' lines taken apart: avahi-browse's parsable lines with
// their escapes, dns-sd's column lines and lookup answers, TXT strings in
// both forms, and the names that must never reach an entry or a child's
// argument vector.
#include "os_cosdnsbrowse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// The tests hand fixed text lines to the parsers and check the result code together with the
// fields each parser fills in, so no browse tool and no network are involved. Both tools' browse
// lines end in the same line record, while TXT text becomes a DNS record through a separate call,
// either from quoted strings or from hexadecimal bytes. A dns-sd service takes more steps: a
// browse line gives the instance and interface index, and lookup, address and TXT lines are then
// matched against that name and index. Refused input is tested beside accepted input, because
// these strings come from other machines on the network.
struct AvahiCase
{
    const char* szLine;
    int32_t eosdnsbrowse;
    const char* szInstance; // when not OTHER
};

TEST(DnsBrowse, AvahiLinesTable)
{
    // Escapes are a backslash and three decimal digits, so \032 is a space, \034 a double quote,
    // \039 a single quote and \010 a line feed; \9 is too short to be one. A resolved "=" line has
    // ten fields, the last being the TXT text, which may be empty, while a "-" line has only six.
    // The name checks must see the decoded text, since "a\034b" looks harmless until it is
    // unescaped.
    const AvahiCase acase[] = {
        {"=;eth0;IPv4;Scanner\\032One;_scanner._tcp;local;scan-1.local;10.0.0.5;9000;\"mdl=M\"\n", OS_DNSBROWSE_ADD,
         "Scanner One"},
        {"=;enp3s0;IPv4;A\\.B\\\\C;_scanner._tcp;local;h.local;10.0.0.5;9000;\r\n", OS_DNSBROWSE_ADD, "A.B\\C"},
        {"-;eth0;IPv4;Scanner\\032One;_scanner._tcp;local\n", OS_DNSBROWSE_REMOVE, "Scanner One"},
        // A new, not yet resolved instance and lines of other services.
        {"+;eth0;IPv4;Scanner;_scanner._tcp;local\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;Printer;_ipp._tcp;local;h.local;10.0.0.5;631;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;S;_scanner._tcp;example;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        // A resolved line needs all ten fields.
        {"=;eth0;IPv4;S;_scanner._tcp;local;h.local;10.0.0.5\n", OS_DNSBROWSE_OTHER, nullptr},
        // Names that would become options, break quoting or carry control bytes.
        {"=;eth0;IPv4;-rf;_scanner._tcp;local;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;a\\034b;_scanner._tcp;local;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;a\\039b;_scanner._tcp;local;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"-;eth0;IPv4;a\\010b;_scanner._tcp;local\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;a\\000b;_scanner._tcp;local;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;a\\9;_scanner._tcp;local;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;S;_scanner._tcp;local;-oProxy.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;-x;IPv4;S;_scanner._tcp;local;h.local;10.0.0.5;9000;\n", OS_DNSBROWSE_OTHER, nullptr},
        // Ports other than decimal 1..65535.
        {"=;eth0;IPv4;S;_scanner._tcp;local;h.local;10.0.0.5;0;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;S;_scanner._tcp;local;h.local;10.0.0.5;65536;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"=;eth0;IPv4;S;_scanner._tcp;local;h.local;10.0.0.5;9x;\n", OS_DNSBROWSE_OTHER, nullptr},
        {"", OS_DNSBROWSE_OTHER, nullptr},
    };
    for (const AvahiCase& c : acase)
    {
        OsDnsBrowseLine osdnsbrowseline;
        // The wanted type is passed without a domain; the domain is a field of its own, which is
        // why the row with "example" in place of "local" is refused.
        EXPECT_EQ(c.eosdnsbrowse, OsDnsBrowseParseAvahi(c.szLine, "_scanner._tcp", &osdnsbrowseline)) << c.szLine;
        // Rows expecting OTHER carry a null instance, and nothing is claimed about the record's
        // fields after such a line.
        if (c.szInstance && c.eosdnsbrowse != OS_DNSBROWSE_OTHER)
        {
            EXPECT_STREQ(c.szInstance, osdnsbrowseline.szInstance) << c.szLine;
        }
    }
}

TEST(DnsBrowse, AvahiResolvedLineFieldsAndTxt)
{
    // The TXT part holds an escaped quote, a value with a space and an empty string, so splitting
    // it at spaces or at every quote would give wrong strings.
    const char szLine[] = "=;eth0;IPv4;Scanner\\032One;_scanner._tcp;local;scan-1.local.;10.0.0.5;9000;"
                          "\"sn=S\\\"1\" \"mdl=Model Two\" \"vid=04a9\" \"\"\n";
    OsDnsBrowseLine osdnsbrowseline;
    ASSERT_EQ(OS_DNSBROWSE_ADD, OsDnsBrowseParseAvahi(szLine, "_scanner._tcp", &osdnsbrowseline));
    EXPECT_STREQ("eth0", osdnsbrowseline.szInterface);
    EXPECT_STREQ("IPv4", osdnsbrowseline.szProtocol);
    // The line has "scan-1.local." with the root dot; the parser drops it, so hosts compare equal
    // in either spelling.
    EXPECT_STREQ("scan-1.local", osdnsbrowseline.szHost);
    EXPECT_STREQ("10.0.0.5", osdnsbrowseline.szAddress);
    EXPECT_STREQ("9000", osdnsbrowseline.szPort);
    auto posdnsrecord = std::make_unique<OsDnsRecord>();
    ASSERT_TRUE(OsDnsBrowseTxtAvahi(osdnsbrowseline.pszTxt, posdnsrecord.get()));
    // Four quoted strings are in the line, but the empty one is not counted, which leaves three.
    ASSERT_EQ(3, posdnsrecord->data.txt.lCount);
    EXPECT_STREQ("sn=S\"1", posdnsrecord->data.txt.aszString[0]);
    EXPECT_STREQ("mdl=Model Two", posdnsrecord->data.txt.aszString[1]);
    EXPECT_STREQ("vid=04a9", posdnsrecord->data.txt.aszString[2]);
}

TEST(DnsBrowse, TxtFormsRefuseWhatIsMalformedAndLeaveOutWhatDoesNotFit)
{
    // One record serves all calls of this test. The counts go 1, 2, 1, so each successful call
    // starts the record afresh instead of appending to it.
    auto posdnsrecord = std::make_unique<OsDnsRecord>();
    // Text outside quotes, and in the next call a missing closing quote, refuse the whole TXT text
    // even though "sn=1" could have been read.
    EXPECT_FALSE(OsDnsBrowseTxtAvahi("\"sn=1\" unquoted", posdnsrecord.get()));
    EXPECT_FALSE(OsDnsBrowseTxtAvahi("\"sn=1", posdnsrecord.get()));
    // A string longer than a record string is left out, the others stay.
    std::string strLong = "\"a=" + std::string(300, 'x') + "\" \"sn=2\"";
    // The first string has 302 characters, "a=" and 300 more. Unlike broken quoting this is not an
    // error, and the string after it moves up to index 0.
    ASSERT_TRUE(OsDnsBrowseTxtAvahi(strLong.c_str(), posdnsrecord.get()));
    ASSERT_EQ(1, posdnsrecord->data.txt.lCount);
    EXPECT_STREQ("sn=2", posdnsrecord->data.txt.aszString[0]);

    // dns-sd: length-prefixed strings as hexadecimal bytes, a zero length ends them.
    ASSERT_TRUE(OsDnsBrowseTxtBytes(" 05 6d 64 6c 3d 4d 04 73 6E 3D 39 00 03 78 78 78\r\n", posdnsrecord.get()));
    // 05 takes the five bytes "mdl=M" and 04 takes "sn=9", with hexadecimal digits in either case.
    // The 00 then stops the reading, so the "xxx" behind it never becomes a third string.
    ASSERT_EQ(2, posdnsrecord->data.txt.lCount);
    EXPECT_STREQ("mdl=M", posdnsrecord->data.txt.aszString[0]);
    EXPECT_STREQ("sn=9", posdnsrecord->data.txt.aszString[1]);
    EXPECT_FALSE(OsDnsBrowseTxtBytes("05 6d 64", posdnsrecord.get())) << "a length past the data";
    EXPECT_FALSE(OsDnsBrowseTxtBytes("05 zz", posdnsrecord.get()));
    // An odd digit count cannot be split into two-digit bytes.
    EXPECT_FALSE(OsDnsBrowseTxtBytes("123", posdnsrecord.get()));
    // A string with a zero byte inside is left out.
    ASSERT_TRUE(OsDnsBrowseTxtBytes("03 61 00 62 02 6f 6b", posdnsrecord.get()));
    // 03 covers "a", a zero byte and "b", which a C string would cut to "a". The reader still
    // steps over all three bytes, so 02 is taken as the next length and gives "ok".
    ASSERT_EQ(1, posdnsrecord->data.txt.lCount);
    EXPECT_STREQ("ok", posdnsrecord->data.txt.aszString[0]);
}

TEST(DnsBrowse, DnsSdBrowseLinesTable)
{
    struct Case
    {
        const char* szLine;
        int32_t eosdnsbrowse;
        int32_t lIndex;
        const char* szInstance;
    };
    // The instance name is the rest of the line after the service type, so the double space in
    // "Desk  Scanner" has to survive while the line end is removed. The heading, the start message
    // and a line cut off after the domain must not pass for events.
    const Case acase[] = {
        {"17:35:01.456  Add        2  11 local.               _scanner._tcp.       Scanner One\r\n", OS_DNSBROWSE_ADD,
         11, "Scanner One"},
        {"17:35:09.000  Rmv        0   7 local.   _scanner._tcp.  Desk  Scanner\n", OS_DNSBROWSE_REMOVE, 7,
         "Desk  Scanner"},
        {"Timestamp     A/R    Flags  if Domain               Service Type         Instance Name\n",
         OS_DNSBROWSE_OTHER, -1, nullptr},
        {"17:35:01.123  ...STARTING...\n", OS_DNSBROWSE_OTHER, -1, nullptr},
        {"17:35:01.456  Add        2  11 local.\n", OS_DNSBROWSE_OTHER, -1, nullptr},
        {"17:35:01.456  Add        2  11 local. _scanner._tcp. -oProxyCommand=x\n", OS_DNSBROWSE_OTHER, -1, nullptr},
        {"17:35:01.456  Add        2  11 local. _scanner._tcp. a\"b\n", OS_DNSBROWSE_OTHER, -1, nullptr},
        {"short", OS_DNSBROWSE_OTHER, -1, nullptr},
    };
    for (const Case& c : acase)
    {
        OsDnsBrowseLine osdnsbrowseline;
        EXPECT_EQ(c.eosdnsbrowse, OsDnsBrowseParseDnsSd(c.szLine, &osdnsbrowseline)) << c.szLine;
        // The index of -1 in the refused rows is never compared; for them the return value is the
        // whole check.
        if (c.szInstance)
        {
            EXPECT_EQ(c.lIndex, osdnsbrowseline.lInterfaceIndex) << c.szLine;
            EXPECT_STREQ(c.szInstance, osdnsbrowseline.szInstance) << c.szLine;
        }
    }
}

TEST(DnsBrowse, DnsSdLookupAnswers)
{
    // The name has no trailing dot, whereas the tool prints one. The match must allow for that,
    // and the host "X.local." likewise comes back as "X.local".
    const char* szFull = "X._scanner._tcp.local";
    char szHost[256];
    char szPort[16];
    // Name and interface index must both match. The same instance can be seen on several
    // interfaces, and an answer for interface 12 must not be used for the entry of interface 11.
    EXPECT_TRUE(OsDnsBrowseResolveLine("17:35:01.600  X._scanner._tcp.local. can be reached at X.local.:9000 "
                                       "(interface 11)\n",
                                       szFull, 11, szHost, sizeof(szHost), szPort, sizeof(szPort)));
    EXPECT_STREQ("X.local", szHost);
    EXPECT_STREQ("9000", szPort);
    // Another interface, another instance, a port out of range, an option-like host.
    EXPECT_FALSE(OsDnsBrowseResolveLine("17:35:01.600  X._scanner._tcp.local. can be reached at X.local.:9000 "
                                        "(interface 12)\n",
                                        szFull, 11, szHost, sizeof(szHost), szPort, sizeof(szPort)));
    EXPECT_FALSE(OsDnsBrowseResolveLine("17:35:01.600  Y._scanner._tcp.local. can be reached at X.local.:9000 "
                                        "(interface 11)\n",
                                        szFull, 11, szHost, sizeof(szHost), szPort, sizeof(szPort)));
    EXPECT_FALSE(OsDnsBrowseResolveLine("17:35:01.600  X._scanner._tcp.local. can be reached at X.local.:99999 "
                                        "(interface 11)\n",
                                        szFull, 11, szHost, sizeof(szHost), szPort, sizeof(szPort)));
    EXPECT_FALSE(OsDnsBrowseResolveLine("17:35:01.600  X._scanner._tcp.local. can be reached at -x.:9000 "
                                        "(interface 11)\n",
                                        szFull, 11, szHost, sizeof(szHost), szPort, sizeof(szPort)));

    char szIpv4[32];
    // The columns after the host are record type 1 (A) and class 1, then the address.
    EXPECT_TRUE(OsDnsBrowseAddressLine("17:35:02.000  Add     2 11 X.local.              1   1 10.0.0.5\n", "X.local",
                                       11, szIpv4, sizeof(szIpv4)));
    EXPECT_STREQ("10.0.0.5", szIpv4);
    EXPECT_FALSE(OsDnsBrowseAddressLine("17:35:02.000  Add     2 12 X.local.              1   1 10.0.0.5\n",
                                        "X.local", 11, szIpv4, sizeof(szIpv4)));
    // The last part, 500, is over 255, so the address is refused rather than cut to fit.
    EXPECT_FALSE(OsDnsBrowseAddressLine("17:35:02.000  Add     2 11 X.local.              1   1 10.0.0.500\n",
                                        "X.local", 11, szIpv4, sizeof(szIpv4)));
    // A removal names the same host and address, but it must not be read as an answer.
    EXPECT_FALSE(OsDnsBrowseAddressLine("17:35:02.000  Rmv     0 11 X.local.              1   1 10.0.0.5\n",
                                        "X.local", 11, szIpv4, sizeof(szIpv4)));

    auto posdnsrecord = std::make_unique<OsDnsRecord>();
    // Type 16 is TXT. The text after "bytes:" has the length-prefixed form, here 05 and the five
    // bytes of "mdl=M".
    EXPECT_TRUE(OsDnsBrowseTxtLine("17:35:02.100  Add     2 11 X._scanner._tcp.local.  16   1 bytes: 05 6d 64 6c 3d "
                                   "4d\n",
                                   szFull, 11, posdnsrecord.get()));
    ASSERT_EQ(1, posdnsrecord->data.txt.lCount);
    EXPECT_STREQ("mdl=M", posdnsrecord->data.txt.aszString[0]);
    // This line lacks the "bytes:" marker, and its 05 also announces more than the one byte that
    // follows.
    EXPECT_FALSE(OsDnsBrowseTxtLine("17:35:02.100  Add     2 11 X._scanner._tcp.local.  16   1 05 6d\n", szFull, 11,
                                    posdnsrecord.get()));
}

TEST(DnsBrowse, SafeNames)
{
    // A dash is refused only at the start, so "a.b-c_d" passes, and so do the UTF-8 bytes above
    // 0x7f in the third name.
    for (const char* sz : {"Scanner One", "a.b-c_d", "Caf\xc3\xa9"})
    {
        EXPECT_TRUE(OsDnsBrowseNameIsSafe(sz)) << sz;
    }
    // An empty name, a leading dash, both kinds of quote, a tab and the delete character 0x7f are
    // refused.
    for (const char* sz : {"", "-x", "a\"b", "a'b", "a\tb", "a\x7f"})
    {
        EXPECT_FALSE(OsDnsBrowseNameIsSafe(sz)) << sz;
    }
    EXPECT_FALSE(OsDnsBrowseNameIsSafe(nullptr));
}
} // namespace
