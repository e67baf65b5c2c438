// The open description: osusbopen texts read into the caller's request
// (names in any case, numbers, flag sums, unknown names, byte ranges, the
// 14-pipe bound), the copy kept for a rebuild, the exported callbacks, and
// the request-kind names and pipes.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbopenloader.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
// Gives each test a fresh device object, made without a device or callbacks, on services started
// in a temporary directory.
class UsbOpenLoader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                            nullptr, 0, nullptr, 0);
        // The tests read the kept request text straight from this inner object, so they stop here
        // if it was not made.
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
    }
    void TearDown() override
    {
        // The object goes before the services stop, so it does not outlive the services it was
        // made under.
        m_posusb.reset();
        OsServicesStop();
    }
    static std::string Pipe(const std::string& a_strInner)
    {
        return "<pipe>" + a_strInner + "</pipe>";
    }
    // Open(Pipe("x")) gives "<osusbopen><pipe>x</pipe></osusbopen>"; the cases need to spell out
    // only the inner part.
    static std::string Open(const std::string& a_strInner)
    {
        return "<osusbopen>" + a_strInner + "</osusbopen>";
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<COsUsb> m_posusb;
};

struct PipeCase
{
    const char* szInner; // inside one <pipe>
    // Zero is expected both when the kind is unknown and when its number is refused; the log line
    // tells the two apart.
    int32_t i32Kind;
    uint32_t u32Flags;
    const char* szLog; // expected error line, or null for none
};

TEST_F(UsbOpenLoader, KindsAndFlagsFromNamesAndNumbers)
{
    // Flags of one pipe add up: PAUSE and 2 give 0x3. An unknown name or refused number adds
    // nothing and does not stop the rest, so 4294967296 followed by 2 leaves 2. Kinds end at
    // 2147483647 and flags at 4294967295. 4294967297 is 2 to the 32nd plus 1, which a 32-bit cast
    // would turn into the valid kind 1.
    const PipeCase acase[] = {
        {"<eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe>", 9, 0, nullptr},
        {"<eosusbpipe>os_usbpipe_lockout</eosusbpipe>", 9, 0, nullptr},
        {"<eosusbpipe>9</eosusbpipe>", 9, 0, nullptr},
        {"<eosusbpipe>Os_UsbPipe_BulkOutInterrupt</eosusbpipe>", 12, 0, nullptr},
        {"<eosusbpipe>OS_USBPIPE_LAST</eosusbpipe>", 13, 0, nullptr},
        {"<eosusbpipe>LOCKOUT</eosusbpipe>", 0, 0, "Unrecognized pipe flag...<LOCKOUT>"},
        {"<eosusbpipe>1</eosusbpipe><flag>OS_USBPIPEFLAGS_PAUSE</flag><flag>2</flag>", 1, 0x3, nullptr},
        {"<eosusbpipe>1</eosusbpipe><flag>OS_USBPIPEFLAGS_LAST</flag>", 1, 0x41, nullptr},
        {"<eosusbpipe>6</eosusbpipe><flag>os_usbpipeflags_bulkinterrupt</flag>"
         "<flag>OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS</flag>",
         6, 0x18, nullptr},
        {"<eosusbpipe>2</eosusbpipe><flag>OS_USBPIPEFLAGS_REMOVEFROMNET</flag><flag>OS_USBPIPEFLAGS_REMOVEFROMWINDOWS"
         "</flag>",
         2, 0x60, nullptr},
        {"<eosusbpipe>2</eosusbpipe><flag>PAUSE</flag><flag>OS_USBPIPEFLAGS_ALTERNATE</flag>", 2, 0x2,
         "Unrecognized pipe flag...<PAUSE>"},
        {"<eosusbpipe>2</eosusbpipe><flag></flag>", 2, 0, nullptr},
        // Numbers at the bounds of their fields, one over, and the forms a
        // 32-bit cast of strtoul would wrap into a valid kind.
        {"<eosusbpipe>2147483647</eosusbpipe>", INT32_MAX, 0, nullptr},
        {"<eosusbpipe>2147483648</eosusbpipe>", 0, 0, "number refused...<eosusbpipe> <2147483648> out of range"},
        {"<eosusbpipe>4294967297</eosusbpipe>", 0, 0, "number refused...<eosusbpipe> <4294967297> out of range"},
        {"<eosusbpipe>4294967298</eosusbpipe>", 0, 0, "number refused...<eosusbpipe> <4294967298> out of range"},
        {"<eosusbpipe>1x</eosusbpipe>", 0, 0, "number refused...<eosusbpipe> <1x> not a number"},
        {"<eosusbpipe>0x1</eosusbpipe>", 0, 0, "number refused...<eosusbpipe> <0x1> not a number"},
        {"<eosusbpipe>-1</eosusbpipe>", 0, 0, "Unrecognized pipe flag...<-1>"},
        {"<eosusbpipe>1</eosusbpipe><flag>4294967295</flag>", 1, UINT32_MAX, nullptr},
        {"<eosusbpipe>1</eosusbpipe><flag>4294967296</flag><flag>2</flag>", 1, 2,
         "number refused...<flag> <4294967296> out of range"},
        {"<eosusbpipe>1</eosusbpipe><flag>4294967297</flag>", 1, 0,
         "number refused...<flag> <4294967297> out of range"},
    };
    for (const PipeCase& c : acase)
    {
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one.
        TqvLogCapture logcapture;
        OsUsbOpen osusbopen{};
        // A bad kind or flag is logged and left out, but the load as a whole still succeeds;
        // callers cannot tell from the status that a value was dropped.
        ASSERT_EQ(m_posusb->LoadOsUsbOpen(Open(Pipe(c.szInner)).c_str(), &osusbopen), OS_STS_SUCCESS) << c.szInner;
        EXPECT_EQ(osusbopen.aosusbopenpipe[0].eosusbpipe, c.i32Kind) << c.szInner;
        EXPECT_EQ(osusbopen.aosusbopenpipe[0].ulFlags, c.u32Flags) << c.szInner;
        // The text has one pipe, so the second entry must stay untouched.
        EXPECT_EQ(osusbopen.aosusbopenpipe[1].eosusbpipe, 0) << c.szInner;
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szInner << "\n" << logcapture.Text();
        }
        else
        {
            // Both wordings are looked for, since unknown names are logged as unrecognized and bad
            // numbers as refused.
            EXPECT_FALSE(logcapture.Contains("Unrecognized")) << c.szInner << "\n" << logcapture.Text();
            EXPECT_FALSE(logcapture.Contains("refused")) << c.szInner << "\n" << logcapture.Text();
        }
    }
}

TEST_F(UsbOpenLoader, AWholeRequestFillsOnlyWhatItNames)
{
    OsUsbOpen osusbopen{};
    osusbopen.ulLockTimeout = 7777; // not in the text: left as it was
    osusbopen.blWia = 1;
    const std::string strText =
        Open("<configuration>1</configuration><interface>0</interface><alternate>3</alternate>" +
             Pipe("<eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>129</endpoint><socketport>9100</socketport>") +
             Pipe("<eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe><endpoint>2</endpoint>") +
             Pipe("<endpoint>3</endpoint>") + Pipe("<eosusbpipe>OS_USBPIPE_INTERRUPT</eosusbpipe>"));
    ASSERT_EQ(m_posusb->LoadOsUsbOpen(strText.c_str(), &osusbopen), OS_STS_SUCCESS);
    EXPECT_EQ(osusbopen.ulLockTimeout, 7777u);
    EXPECT_EQ(osusbopen.blWia, 1);
    EXPECT_EQ(osusbopen.u8Configuration, 1);
    EXPECT_EQ(osusbopen.u8Interface, 0);
    EXPECT_EQ(osusbopen.u8Alternate, 3);
    EXPECT_EQ(osusbopen.aosusbopenpipe[0].eosusbpipe, OS_USBPIPE_BULKIN);
    // 129 is above the range of a signed byte, so this also shows that the endpoint is read as
    // unsigned.
    EXPECT_EQ(osusbopen.aosusbopenpipe[0].u8Endpoint, 129);
    // The port is kept as text, not converted to a number.
    EXPECT_STREQ(osusbopen.aosusbopenpipe[0].szSocketPort, "9100");
    EXPECT_EQ(osusbopen.aosusbopenpipe[1].eosusbpipe, OS_USBPIPE_BULKOUT);
    EXPECT_EQ(osusbopen.aosusbopenpipe[1].u8Endpoint, 2);
    EXPECT_STREQ(osusbopen.aosusbopenpipe[1].szSocketPort, "") << "each pipe starts empty";
    // A pipe without a kind is stored as kind 0, which ends the list for Open.
    EXPECT_EQ(osusbopen.aosusbopenpipe[2].eosusbpipe, OS_USBPIPE_UNDEFINED);
    EXPECT_EQ(osusbopen.aosusbopenpipe[2].u8Endpoint, 3);
    // The pipe without a kind does not end the reading: the one after it still gets its own entry,
    // at index 3.
    EXPECT_EQ(osusbopen.aosusbopenpipe[3].eosusbpipe, OS_USBPIPE_INTERRUPT);
}

TEST_F(UsbOpenLoader, OutOfRangeValuesAndLongPortsAreLoggedAndLeftOut)
{
    struct Case
    {
        const char* szText;
        const char* szLog;
    };
    // Some of these would look valid if cut to a byte: 65665 is 256 times 256 plus 129 and would
    // become endpoint 129, while 256 would become 0. The number of twenty nines does not even fit
    // 64 bits. The sixteen-character port is dropped whole, not shortened.
    const Case acase[] = {
        {"<configuration>256</configuration>", "number refused...<configuration> <256> out of range"},
        {"<interface>-1</interface>", "number refused...<interface> <-1> out of range"},
        {"<alternate>99999999999999999999</alternate>", "number refused...<alternate> <99999999999999999999>"},
        {"<alternate>0x3</alternate>", "number refused...<alternate> <0x3> not a number"},
        {"<pipe><eosusbpipe>1</eosusbpipe><endpoint>300</endpoint></pipe>", "number refused...<endpoint> <300>"},
        {"<pipe><eosusbpipe>1</eosusbpipe><endpoint>65665</endpoint></pipe>", "number refused...<endpoint> <65665>"},
        {"<pipe><eosusbpipe>1</eosusbpipe><socketport>1234567890123456</socketport></pipe>", "socketport too long"},
    };
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture;
        OsUsbOpen osusbopen{};
        // The fields start at 5, not 0, so a refused number that cleared its field would show up
        // as well as one that was stored cut down.
        osusbopen.u8Configuration = 5;
        osusbopen.u8Interface = 5;
        osusbopen.u8Alternate = 5;
        ASSERT_EQ(m_posusb->LoadOsUsbOpen(Open(c.szText).c_str(), &osusbopen), OS_STS_SUCCESS) << c.szText;
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szText << "\n" << logcapture.Text();
        EXPECT_EQ(osusbopen.u8Configuration, 5) << c.szText;
        EXPECT_EQ(osusbopen.u8Interface, 5) << c.szText;
        EXPECT_EQ(osusbopen.u8Alternate, 5) << c.szText;
        EXPECT_EQ(osusbopen.aosusbopenpipe[0].u8Endpoint, 0) << c.szText;
        EXPECT_STREQ(osusbopen.aosusbopenpipe[0].szSocketPort, "") << c.szText;
    }
}

TEST_F(UsbOpenLoader, MoreThanFourteenPipesAreIgnoredNeverWrittenPastTheTable)
{
    struct Guarded
    {
        // The bytes placed right behind the request show a write past its end; the members checked
        // below show one past the pipe table but still inside the request.
        OsUsbOpen osusbopen;
        char achAfter[64];
    };
    Guarded guarded{};
    // The pattern is not zero, so even stray zero bytes would be noticed.
    std::memset(guarded.achAfter, 0x5a, sizeof(guarded.achAfter));
    const OsUsbFind osusbfindBefore = guarded.osusbopen.osusbfind;
    std::string strPipes;
    for (int i = 1; i <= 20; ++i)
    {
        // The kind runs through 1 to 12 and is never 0: pipe 11 gets kind 12 and pipe 12 gets kind
        // 1. The endpoint equals the pipe's number, which shows later which pipe landed in which
        // entry.
        strPipes += Pipe("<eosusbpipe>" + std::to_string((i % 12) + 1) + "</eosusbpipe><endpoint>" +
                         std::to_string(i) + "</endpoint><socketport>70" + std::to_string(i) + "</socketport>");
    }
    TqvLogCapture logcapture;
    ASSERT_EQ(m_posusb->LoadOsUsbOpen(Open(strPipes).c_str(), &guarded.osusbopen), OS_STS_SUCCESS);
    // Twenty pipes less the fourteen that fit leave six, and each of them logs its own line.
    EXPECT_EQ(logcapture.Count("osusbopen has more than 14 pipes"), 6u) << logcapture.Text();
    // Index 13 is the last entry and must still hold pipe 14; a later pipe stored over it would
    // show endpoint 15 or more.
    EXPECT_EQ(guarded.osusbopen.aosusbopenpipe[13].u8Endpoint, 14);
    EXPECT_EQ(std::memcmp(&guarded.osusbopen.osusbfind, &osusbfindBefore, sizeof(OsUsbFind)), 0);
    EXPECT_EQ(guarded.osusbopen.blKeepOsUsbOpen, 0);
    EXPECT_STREQ(guarded.osusbopen.szResourceModelName, "");
    for (char ch : guarded.achAfter)
    {
        ASSERT_EQ(ch, 0x5a);
    }
}

TEST_F(UsbOpenLoader, EverySuccessfulLoadReplacesTheCopyForARebuild)
{
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    OsUsbOpen osusbopen{};
    const std::string strFirst = Open(Pipe("<eosusbpipe>1</eosusbpipe>"));
    const std::string strSecond = Open(Pipe("<eosusbpipe>2</eosusbpipe>"));
    ASSERT_EQ(m_posusb->LoadOsUsbOpen(strFirst.c_str(), &osusbopen), OS_STS_SUCCESS);
    // Checked before the comparison, because building a std::string from a null pointer is not
    // allowed.
    ASSERT_NE(posusbimpl->m_szOsUsbOpen, nullptr);
    EXPECT_EQ(std::string(posusbimpl->m_szOsUsbOpen), strFirst);
    // The same request structure is filled again; what matters here is that the kept text is now
    // the second one, character for character.
    ASSERT_EQ(m_posusb->LoadOsUsbOpen(strSecond.c_str(), &osusbopen), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(posusbimpl->m_szOsUsbOpen), strSecond) << "the rebuild reopens with the last request";

    // A text the reader refuses keeps the last good copy.
    TqvLogCapture logcapture;
    // Neither element is closed, so the text is not well-formed. Unlike a single bad value, this
    // fails the whole load.
    EXPECT_NE(m_posusb->LoadOsUsbOpen("<osusbopen><pipe>", &osusbopen), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("DispatchLoadAndDispatch failed...")) << logcapture.Text();
    EXPECT_EQ(std::string(posusbimpl->m_szOsUsbOpen), strSecond);
}

TEST_F(UsbOpenLoader, NullArgumentsAreRefused)
{
    TqvLogCapture logcapture;
    OsUsbOpen osusbopen{};
    EXPECT_EQ(m_posusb->LoadOsUsbOpen(nullptr, &osusbopen), OS_STS_FAILURE);
    // The text is good here, so the failure can only come from the missing request structure.
    EXPECT_EQ(m_posusb->LoadOsUsbOpen("<osusbopen/>", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_szXml is null...")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("a_osusbopen is null...")) << logcapture.Text();
    // The copy is null until a load succeeds. The second call had a usable text, yet a refused
    // call must not keep it.
    EXPECT_EQ(m_posusb->m_posusbimpl->m_szOsUsbOpen, nullptr);
}

TEST(UsbOpenLoaderTemplate, EveryCallbackResolvesAndTheTemplateIsWellFormed)
{
    EXPECT_TRUE(COsUsbOpenLoader::CallbacksResolve());
    // The exact length is pinned, so any edit of the template, even of its white space, has to be
    // matched here.
    EXPECT_EQ(COsUsbOpenLoader::TemplateLength(), 611);
    // An outside XML checker reads the template; the second part of its result is shown when the
    // check fails.
    const auto result = TqvXmllint(COsUsbOpenLoader::Template());
    EXPECT_TRUE(result.first) << result.second;
}

TEST(UsbNames, RequestKindsNameTheirPipes)
{
    struct Case
    {
        int32_t i32Ioctl;
        const char* szName;
        int32_t i32Pipe;
    };
    const Case acase[] = {
        {0, "undefined", 0},        {1, "bulkin", 1},          {12, "canceliointerrupt", 6},
        {19, "resetall", 3},        {27, "retryinterrupt", 6}, {34, "scanbegin", 3},
        {35, "???", 3},             {38, "???", 3},            {39, "deviceinfo", 3},
        {40, "setminimumdataxfer", 1}, {46, "mgrin", 10},      {50, "canceliomgrin", 8},
        {51, "canceliomgrout", 9},  {52, "bulkoutinterrupt", 12}, {53, "canceliobulkoutinterrupt", 12},
        {54, "???", 0},             {-1, "???", 0},
    };
    for (const Case& c : acase)
    {
        EXPECT_STREQ(OsUsbIoctlName(c.i32Ioctl), c.szName) << c.i32Ioctl;
        EXPECT_EQ(OsUsbIoctlPipe(c.i32Ioctl), c.i32Pipe) << c.i32Ioctl;
    }
    for (int i = 0; i < OS_USBPIPE_NAMES; ++i)
    {
        // Each entry's value equals its index, so a pipe kind can be used directly as an index
        // into this table. A new kind has to be added at its own position.
        EXPECT_EQ(g_aosusbnamePipe[i].u32Value, static_cast<uint32_t>(i)) << g_aosusbnamePipe[i].szName;
    }
    EXPECT_STREQ(g_aosusbnamePipeFlags[6].szName, "OS_USBPIPEFLAGS_LAST");
    // The flag table does not follow that rule: the entry at index 6 holds 0x41, so flags must be
    // matched by their value and not by position.
    EXPECT_EQ(g_aosusbnamePipeFlags[6].u32Value, 0x41u);
}
} // namespace
