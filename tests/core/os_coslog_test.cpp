// The line log: format, filters, start header, folder rules, threads.
#include "os_coslog.h"

#include "os_coslogimpl.h"

#include "os_cosresource.h"
#include "os_costhread.h"
#include "os_platerror.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <printf.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The lines of a log file; every line must end with "\r\n".
std::vector<std::string> ReadLines(const std::string& a_strPath)
{
    // Cuts the text at each "\r\n": a search starts two characters behind the last hit. For
    // "a\r\nb\r\n" the start goes 0, 3, 6, and 6 is the size, so nothing is left over. An empty
    // text gives no lines and passes the check.
    std::string strText = TqvReadFile(a_strPath);
    std::vector<std::string> vstr;
    size_t sizetStart = 0;
    for (size_t sizetEnd; (sizetEnd = strText.find("\r\n", sizetStart)) != std::string::npos;
         sizetStart = sizetEnd + 2)
    {
        vstr.push_back(strText.substr(sizetStart, sizetEnd - sizetStart));
    }
    EXPECT_EQ(sizetStart, strText.size()) << "text after the last line end";
    return vstr;
}

// Parts of a line: counter, time, source, line, last error, thread, status, level, message.
const std::regex s_regexLine(R"(^(\d{5,}) (\d{12}) (.{32}) ( *-?\d+) ( *-?\d+) T(\d{4,}) S(\d) V(.) (.*)$)");

// The message of a line ("" when the line has no valid prefix).
std::string MessageOf(const std::string& a_strLine)
{
    // The message is the ninth group of the pattern. A line whose message is empty also gives "",
    // so a caller cannot tell it from a line with a broken prefix.
    std::smatch match;
    return std::regex_match(a_strLine, match, s_regexLine) ? match[9].str() : std::string();
}

// The message lines (not the "###" header) of a log file.
std::vector<std::string> Messages(const std::string& a_strPath)
{
    std::vector<std::string> vstr;
    for (const std::string& str : ReadLines(a_strPath))
    {
        // A line with a broken prefix comes back as "" and is kept as an empty message. It
        // therefore upsets the counts and lists that callers compare, instead of vanishing unseen.
        // The "### OsServicesStart..." line begins with "###" too and is left out together with
        // the header.
        std::string strMessage = MessageOf(str);
        if (strMessage.rfind("###", 0) != 0)
        {
            vstr.push_back(strMessage);
        }
    }
    return vstr;
}

// The kernel's thread id, which is the number the log prints behind "T"; a std::thread::id would
// not match it.
uint64_t ThisThread()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

// Compares a whole line with one built by snprintf. The neutral debug bit makes this possible,
// because it sets the counter, the time down to the milliseconds and the last error to fixed
// zeros.
TEST(Log, WritesTheExactLineFormatAfterAFourLineHeader)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("a.log");
    {
        COsLog log("tqvtest", strPath.c_str(), OS_LOG_DEBUGBIT_NEUTRAL, nullptr);
        // Set to a value other than 0 so that two things show: the call leaves it at 5, and the
        // neutral prefix still prints 0 in that column.
        OsPlatSetLastError(5);
        COsLog::Printf(&log, "os/core/OS_CosUsb.cpp", 123, OS_LOG_ERROR, "hello %d <%s>", 42, "x");
        EXPECT_EQ(OsPlatGetLastError(), 5u) << "the caller's last error survives";
    }
    std::vector<std::string> vstr = ReadLines(strPath);
    ASSERT_EQ(vstr.size(), 5u);
    char szExpected[512];
    // The line format written out with the C library's own printf.
    snprintf(szExpected, sizeof(szExpected), "%05d %02d%02d%02d%03d%03d %-32.32s %5d %5d T%04llu S%d V%c %s", 0, 0,
             0, 0, 0, 0, "os_cosusb", 123, 0, static_cast<unsigned long long>(ThisThread()), 9, 'E',
             "hello 42 <x>");
    // The microseconds are not neutralised: compare everything else.
    EXPECT_EQ(vstr[4].substr(0, 15), std::string(szExpected).substr(0, 15));
    // The counter takes characters 0 to 4 and a blank follows, so the twelve time digits stand at
    // 6 to 17. The microseconds are the last three of them, 15 to 17, which is why the comparison
    // stops before 15 and goes on at 18.
    EXPECT_EQ(vstr[4].substr(18), std::string(szExpected).substr(18));
    const char* aszHeader[] = {"### (", "### systemInfo <arch:", "### osInfo <Os:", "### appInfo <"};
    for (int i = 0; i < 4; ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(vstr[i], match, s_regexLine)) << vstr[i];
        EXPECT_EQ(match[1].str(), "00000") << "neutral prefix numbers every line 0";
        EXPECT_EQ(match[9].str().rfind(aszHeader[i], 0), 0u) << vstr[i];
    }
    // The debug word in the header is the one given to the constructor; the neutral bit alone
    // reads as 32.
    EXPECT_NE(vstr[0].find("Debug=32 DebugFilter=<> Version=~8.55.0.0"), std::string::npos) << vstr[0];
    EXPECT_NE(vstr[1].find(" integrity:medium>"), std::string::npos) << vstr[1];
}

// The counter is written by hand under the write lock: the same text as
// "%05d", past five digits and for a counter that wrapped.
TEST(Log, TheLineCounterReadsAsFiveDigitsOrMore)
{
    // The values cover padding (7 gives "00007"), the step from five to six digits (99999, 100000)
    // and negative numbers, where the sign counts towards the width: -1 gives "-0001". INT32_MIN
    // has no positive counterpart in 32 bits, so simply negating it would overflow.
    for (int32_t i32 : {0, 7, 42, 99999, 100000, 1234567, INT32_MAX, -1, -12345, INT32_MIN})
    {
        char achCounter[OS_LOG_COUNTERROOM + 1];
        // Fills the buffer with a mark that no number contains, so a write outside the returned
        // range can be seen.
        std::memset(achCounter, '#', sizeof(achCounter));
        // The function gets the end of the room, not its start, and returns the length. The text
        // lies directly before that end: for 42 it returns 5, and "00042" begins at
        // OS_LOG_COUNTERROOM - 5.
        size_t sizet = OsLogPutCounter(achCounter + OS_LOG_COUNTERROOM, i32);
        char szExpected[32];
        snprintf(szExpected, sizeof(szExpected), "%05d", i32);
        ASSERT_LE(sizet, OS_LOG_COUNTERROOM) << i32;
        EXPECT_EQ(std::string(achCounter + OS_LOG_COUNTERROOM - sizet, sizet), szExpected) << i32;
        EXPECT_EQ(achCounter[OS_LOG_COUNTERROOM], '#') << "nothing behind the end";
        // When the text fills the whole room, the byte before it would lie outside the array, so
        // it is looked at only for shorter texts.
        if (sizet < OS_LOG_COUNTERROOM)
        {
            EXPECT_EQ(achCounter[OS_LOG_COUNTERROOM - sizet - 1], '#') << "nothing before the start";
        }
    }
}

TEST(Log, NumbersTheHeaderFromZeroAndTheLineNext)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("logs/b.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "dropped: no folder yet");
    struct stat st;
    EXPECT_NE(stat(tempdir.Join("logs").c_str(), &st), 0) << "the writer does not create the folder first";
    // The log object is not told about the new folder; the next call simply succeeds, so a failed
    // write does not switch the log off.
    mkdir(tempdir.Join("logs").c_str(), 0700);
    COsLog::Printf(&log, "x.cpp", 2, OS_LOG_ERROR, "first");
    COsLog::Printf(&log, "x.cpp", 3, OS_LOG_ERROR, "second");
    std::vector<std::string> vstr = ReadLines(strPath);
    ASSERT_EQ(vstr.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        char szCounter[8];
        snprintf(szCounter, sizeof(szCounter), "%05d", i);
        EXPECT_EQ(vstr[i].substr(0, 5), szCounter);
    }
    EXPECT_EQ(MessageOf(vstr[4]), "first");
    EXPECT_EQ(MessageOf(vstr[5]), "second");
}

// One row of the filter table: the settings of the log, the source and level of one line, and
// whether that line must reach the file.
struct FilterCase
{
    // Given to the constructor and, when the row has a filter, once more to Start.
    int32_t i32Debug;
    const char* szStartFilter; // through COsLog::Start when not null
    const char* szSource;
    uint32_t u32Level;
    bool blWritten;
};

TEST(Log, FiltersByLevelDebugBitsAndSourceWords)
{
    // 0x800 and 0x10 each narrow the levels, and 0x810 applies both: a protocol line passes with
    // 0x800 alone but not with 0x810, while errors and warnings pass. Extra lines need 0x400,
    // which lets them through even beside 0x10 or 0x800. In the word rows a plain word must occur
    // in the source name and a word with "~" must not. With "usb ~usbpnp" the usbpnp source loses
    // even its warning, but an error passes from a source that the filter leaves out.
    const FilterCase afiltercase[] = {
        {0x810, nullptr, "a.cpp", OS_LOG_ERROR, true},
        {0x810, nullptr, "a.cpp", OS_LOG_WARNING, true},
        {0x810, nullptr, "a.cpp", OS_LOG_PROTOCOL, false},
        {0x810, nullptr, "a.cpp", OS_LOG_DEBUG, false},
        {0x800, nullptr, "a.cpp", OS_LOG_PROTOCOL, true},
        {0x800, nullptr, "a.cpp", OS_LOG_WIRE, false},
        {0x10, nullptr, "a.cpp", OS_LOG_WIRE, true},
        {0x10, nullptr, "a.cpp", OS_LOG_DEBUG, false},
        {0x40, nullptr, "a.cpp", OS_LOG_MEM, true},
        {0x40, nullptr, "a.cpp", OS_LOG_MEMDSMFREE, true},
        {0x40, nullptr, "a.cpp", OS_LOG_DEBUG, false},
        {0x1, nullptr, "a.cpp", OS_LOG_EXTRA, false},
        {0x410, nullptr, "a.cpp", OS_LOG_EXTRA, true},
        {0xC00, nullptr, "a.cpp", OS_LOG_EXTRA, true},
        {0x1, "usb ~usbpnp", "os/usb/os_cosusb.cpp", OS_LOG_DEBUG, true},
        {0x1, "usb ~usbpnp", "os_cosfile.cpp", OS_LOG_DEBUG, false},
        {0x1, "usb ~usbpnp", "os_cosusbpnp.cpp", OS_LOG_WARNING, false},
        {0x1, "usb ~usbpnp", "os_cosfile.cpp", OS_LOG_ERROR, true},
        {0x1, "~file", "os_cosfile.cpp", OS_LOG_DEBUG, false},
        {0x1, "~file", "os_cosusb.cpp", OS_LOG_DEBUG, true},
        {0x1, "  XML\t", "os_cosxml.cpp", OS_LOG_DEBUG, true},
        {0x1, "XML", "os_cosfile.cpp", OS_LOG_DEBUG, false},
        {0x1, "USB", "OS_COSUSB.CPP", OS_LOG_DEBUG, true},
    };
    for (const FilterCase& filtercase : afiltercase)
    {
        // A fresh folder for each row, so a line written for one row cannot count for the next.
        TqvTempDir tempdir;
        std::string strPath = tempdir.Join("f.log");
        COsLog log("tqvtest", strPath.c_str(), filtercase.i32Debug, nullptr);
        // Only rows with words go through Start, because the constructor treats its words
        // differently: it keeps their case. The row "  XML\t" would not match there.
        if (filtercase.szStartFilter)
        {
            log.Start(strPath.c_str(), filtercase.i32Debug, filtercase.szStartFilter, nullptr);
        }
        COsLog::Printf(&log, filtercase.szSource, 7, filtercase.u32Level, "probe");
        std::vector<std::string> vstr = Messages(strPath);
        // Exactly one message is asked for, so a line written twice fails as well. The "###
        // OsServicesStart..." line that Start may add is already taken out by Messages.
        bool blWritten = vstr.size() == 1 && vstr[0] == "probe";
        EXPECT_EQ(blWritten, filtercase.blWritten)
            << "debug 0x" << std::hex << filtercase.i32Debug << std::dec << " filter <"
            << (filtercase.szStartFilter ? filtercase.szStartFilter : "") << "> source " << filtercase.szSource
            << " level " << filtercase.u32Level;
    }
}

TEST(Log, ConstructorFilterKeepsCaseAndDoesNotExpandGroups)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("c.log");
    // The source name is compared in lower case while the constructor leaves "USB" as it is, so
    // that word never matches, not even os_cosusb.cpp. "xml" is already in lower case and does
    // match.
    COsLog log("tqvtest", strPath.c_str(), 1, "USB xml");
    COsLog::Printf(&log, "os_cosusb.cpp", 1, OS_LOG_DEBUG, "upper-case word");
    COsLog::Printf(&log, "os_cosxml.cpp", 1, OS_LOG_DEBUG, "lower-case word");
    EXPECT_EQ(Messages(strPath), std::vector<std::string>{"lower-case word"});
}

// Sixty words, "w0" to "w59", are more than usual for a filter. The early word "w1" must still let
// its source through, and a source that is not listed must still be held back.
TEST(Log, ManyFilterWordsAreBoundedAndStillFilter)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("w.log");
    std::string strFilter;
    for (int i = 0; i < 60; ++i)
    {
        strFilter += "w" + std::to_string(i) + " ";
    }
    COsLog log("tqvtest", strPath.c_str(), 1, strFilter.c_str());
    COsLog::Printf(&log, "w1.cpp", 1, OS_LOG_DEBUG, "listed");
    COsLog::Printf(&log, "other.cpp", 1, OS_LOG_DEBUG, "not listed");
    EXPECT_EQ(Messages(strPath), std::vector<std::string>{"listed"});
}

TEST(Log, EmptyPathWritesNothingAndSetOffSwitches)
{
    COsLog log("tqvtest", "", 1, nullptr);
    // SetOff returns the state before the call. The first call gives the 1 that the empty path
    // caused, and the second gives the 0 that the first one has just set.
    EXPECT_EQ(log.SetOff(0), 1) << "an empty path switches logging off";
    EXPECT_EQ(log.SetOff(1), 0);
    // Starts with "x" so that the empty string below can only come from CopyPath.
    char szPath[8] = "x";
    EXPECT_EQ(log.CopyPath(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_STREQ(szPath, "");
}

TEST(Log, DebugWordBitsMoveIntoFlags)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("d.log");
    // 0x6105 is 0x4000 + 0x2000 + 0x100 + 0x4 + 0x1. The three high bits leave the debug word at
    // once and turn into flags, so 0x5 remains. Bit 0x4 stays until the first line is written.
    COsLog log("tqvtest", strPath.c_str(), 0x6105, nullptr);
    EXPECT_EQ(log.GetDebug(), 0x5);
    EXPECT_EQ(log.GetFlag100(), 1);
    EXPECT_TRUE(log.IsVerbose());
    EXPECT_TRUE(log.GetExtraFlag());
    EXPECT_FALSE(log.IsFlushing());
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "first line");
    EXPECT_TRUE(log.IsFlushing()) << "bit 0x4 moves into the flush mode";
    EXPECT_EQ(log.GetDebug(), 0x1);

    // The null path keeps the current file. 0xC06 is 0x800 + 0x400 + 0x4 + 0x2, and of these only
    // 0x800 is left after the call.
    log.Start(nullptr, 0xC06, nullptr, nullptr);
    // 0x2 and 0x400 are taken out, 0x800 stays; 0x4 moved into the flush mode
    // with the start's own "### OsServicesStart..." line.
    EXPECT_EQ(log.GetDebug(), 0x800);
    EXPECT_EQ(log.IsExtraTrace(), 1);
    EXPECT_EQ(log.GetFlag100(), 1) << "flags are never cleared by a later start";
    // 0x100 and 0x2 stay visible here, although the constructor and Start would take them out.
    // Code that wants the flags must go through one of those two.
    log.SetDebug(0x102);
    EXPECT_EQ(log.GetDebug(), 0x102) << "SetDebug takes the word unchanged";
}

TEST(Log, StatusByteAndPathAccessors)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("s.log");
    COsLog log("tqvtest", strPath.c_str(), OS_LOG_DEBUGBIT_NEUTRAL, nullptr);
    EXPECT_EQ(log.GetStatus(), 9);
    EXPECT_EQ(log.GetStatusSet(), 0) << "9 means not set";
    uint8_t u8Status = 0;
    // From here on the log works on the caller's byte and not on a copy: SetStatus(4) below
    // changes u8Status itself. The byte must therefore stay valid as long as the log uses it.
    log.Start(nullptr, OS_LOG_DEBUGBIT_NEUTRAL, nullptr, &u8Status);
    EXPECT_EQ(log.GetStatusSet(), 1) << "0 is reported as 1";
    log.SetStatus(4);
    EXPECT_EQ(u8Status, 4);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "status");
    std::vector<std::string> vstr = ReadLines(strPath);
    ASSERT_FALSE(vstr.empty());
    EXPECT_NE(vstr.back().find(" S4 VE status"), std::string::npos) << vstr.back();

    char szSmall[4];
    // Four bytes cannot hold the path, and CopyPath reports this instead of handing back a
    // shortened path as a success.
    EXPECT_EQ(log.CopyPath(szSmall, sizeof(szSmall)), OS_STS_BADARGUMENT);
    EXPECT_EQ(log.CopyPath(nullptr, 10), OS_STS_BADARGUMENT);
    char szPath[512];
    EXPECT_EQ(log.CopyPath(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPath), strPath);

    COsLog* poslogNull = nullptr;
    COsLog::Printf(poslogNull, "x.cpp", 1, OS_LOG_ERROR, "a null log stays silent");
}

TEST(Log, VariablePathsTakeTheEnvironmentValue)
{
    TqvTempDir tempdir;
    TqvScopedEnv var("TQVTEST_LOGVAR", tempdir.Path().c_str());
    // TQV_LOGDIR has to be unset for the first cases, because it would take the place of the
    // variable path, as the last case shows.
    TqvScopedEnv logdir("TQV_LOGDIR", nullptr);
    char szModule[512] = {};
    // readlink adds no terminating zero. The zeroed buffer and the size less one provide it.
    ssize_t ssModule = readlink("/proc/self/exe", szModule, sizeof(szModule) - 1);
    ASSERT_GT(ssModule, 0);
    std::string strModule = std::strrchr(szModule, '/') + 1;
    // The log puts the program's name into the path in lower case, so the expected name is brought
    // to the same form.
    for (char& ch : strModule)
    {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    char szPath[512];
    {
        // "%NAME@" at the start stands for the value of that variable. In the rest, backslashes
        // become slashes, the program's name is added to the file name and ".txt" gives way to
        // ".log".
        COsLog log("tqvtest", "%TQVTEST_LOGVAR@\\sub\\name.txt", 0, nullptr);
        log.GetPath(szPath, sizeof(szPath));
        EXPECT_EQ(std::string(szPath), tempdir.Path() + "/sub/name_" + strModule + ".log");
    }
    {
        // A variable that is not set counts as the current folder, so the path begins with "./"
        // and does not become an absolute "/x".
        COsLog log("tqvtest", "%TQVTEST_UNSETVAR@/x", 0, nullptr);
        log.GetPath(szPath, sizeof(szPath));
        EXPECT_EQ(std::string(szPath), "./x_" + strModule + ".log");
    }
    {
        COsLog log("tqvtest", "@plain.log", 0, nullptr);
        log.GetPath(szPath, sizeof(szPath));
        EXPECT_STREQ(szPath, "@plain.log") << "an only \"@\" at the start is kept";
    }
    {
        COsLog log("tqvtest", "", 0, nullptr);
        log.Start("%TQVTEST_LOGVAR@/y.log", 0, nullptr, nullptr);
        log.GetPath(szPath, sizeof(szPath));
        EXPECT_EQ(std::string(szPath), tempdir.Path() + "/y.log") << "Start adds no module name";
    }
    // With TQV_LOGDIR set, a variable path is dropped altogether. The file gets a name of its own,
    // "tqv_" and seventeen digits, and "z" appears nowhere in it.
    TqvScopedEnv logdirSet("TQV_LOGDIR", tempdir.Path().c_str());
    COsLog log("tqvtest", "%TQVTEST_LOGVAR@/z.log", 0, nullptr);
    log.GetPath(szPath, sizeof(szPath));
    EXPECT_TRUE(std::regex_match(std::string(szPath), std::regex(tempdir.Path() + "/tqv_\\d{17}\\.log"))) << szPath;
}

// While Start replaces the variable, the environment reader reports a value that is too long, and
// it does so through the very log that is being started. If Start held the write lock at that
// point, the same thread would wait for itself and the test would hang.
TEST(Log, AStartWhoseVariableReportsAProblemDoesNotBlockItself)
{
    TqvTempDir tempdir;
    std::string strLong(600, 'v');
    TqvScopedEnv var("TQVTEST_LONGVAR", strLong.c_str());
    std::string strPath = tempdir.Join("own.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    g_poslog = &log; // the environment reader reports through the process-wide log
    log.Start("%TQVTEST_LONGVAR@/x.log", 1, nullptr, nullptr);
    // The log is a local object, so the process-wide pointer must be taken back before the log
    // goes.
    g_poslog = nullptr;
    std::vector<std::string> vstr = Messages(strPath);
    // The report lands in own.log, the file of the time before the start. It is the only message
    // there, as Messages leaves out lines that begin with "###".
    ASSERT_EQ(vstr.size(), 1u);
    EXPECT_EQ(vstr[0].rfind("GetEnv error, buffer too small...<TQVTEST_LONGVAR>", 0), 0u) << vstr[0];
}

TEST(Log, DebugDirectoryTakesOverTheFirstLine)
{
    TqvTempDir tempdir;
    // Neither of the two folder levels exists yet. The log creates both here, whereas it does not
    // create a missing folder of a normal path.
    std::string strDebugDir = tempdir.Join("debug/deeper");
    TqvScopedEnv debugdir("TQV_DEBUGDIR", strDebugDir.c_str());
    std::string strPath = tempdir.Join("normal.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "to the debug folder");
    char szPath[512];
    // Asked after the first line, since that line is what moves the log to the debug folder.
    // normal.log must not come into being at all.
    log.GetPath(szPath, sizeof(szPath));
    EXPECT_TRUE(std::regex_match(std::string(szPath), std::regex(strDebugDir + "/\\d{17}\\.log"))) << szPath;
    EXPECT_EQ(Messages(szPath), std::vector<std::string>{"to the debug folder"});
    struct stat st;
    EXPECT_NE(stat(strPath.c_str(), &st), 0);
}

TEST(Log, AWarningEchoesItsSourceAndFormatToStandardError)
{
    TqvTempDir tempdir;
    // Unset, so that the log starts with its default assert mode, in which warnings echo.
    TqvScopedEnv assertmode("TQV_ASSERT", nullptr);
    std::string strPath = tempdir.Join("e.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    testing::internal::CaptureStderr();
    COsLog::Printf(&log, "dir/src.cpp", 77, OS_LOG_WARNING, "bad value %d", 3);
    COsLog::Printf(&log, "dir/src.cpp", 78, OS_LOG_ERROR, "errors do not echo");
    std::string strErr = testing::internal::GetCapturedStderr();
    // The echo shows the full source path and the format as written, "%d" and not 3. In the file
    // the same line has its values filled in.
    EXPECT_EQ(strErr, "<dir/src.cpp> <77> <bad value %d>\r\n");

    // Value 2 in the mode is what turns the echo on; 1 does not contain it.
    log.SetAssertMode(1);
    testing::internal::CaptureStderr();
    COsLog::Printf(&log, "dir/src.cpp", 79, OS_LOG_WARNING, "no echo without bit 2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The echo ends every assertion call, also one whose line is dropped: by a
// log without a file, by the word filter, or while logging is off.
TEST(Log, ADroppedWarningStillEchoes)
{
    TqvTempDir tempdir;
    TqvScopedEnv assertmode("TQV_ASSERT", nullptr);
    // Three logs, each with a different reason to drop the line: no path, a word filter that does
    // not fit the source, and logging switched off.
    COsLog logNoFile("tqvtest", "", 1, nullptr);
    std::string strPath = tempdir.Join("f.log");
    COsLog logFiltered("tqvtest", strPath.c_str(), 1, "usb");
    COsLog logOff("tqvtest", tempdir.Join("off.log").c_str(), 1, nullptr);
    logOff.SetOff(1);
    testing::internal::CaptureStderr();
    COsLog::Printf(&logNoFile, "a.cpp", 1, OS_LOG_WARNING, "no file %s", "x");
    COsLog::Printf(&logFiltered, "os_cosfile.cpp", 2, OS_LOG_WARNING, "filtered %d", 2);
    COsLog::Printf(&logOff, "b.cpp", 3, OS_LOG_WARNING, "off");
    COsLog::Printf(&logOff, "b.cpp", 4, OS_LOG_ERROR, "errors do not echo");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<a.cpp> <1> <no file %s>\r\n<os_cosfile.cpp> <2> <filtered %d>\r\n<b.cpp> <3> <off>\r\n");
    EXPECT_TRUE(Messages(strPath).empty()) << "the filtered line itself is not written";
}

// TQV_ASSERT is a base-0 number: hexadecimal and octal forms are read as such.
TEST(Log, TheAssertModeIsABaseZeroNumber)
{
    struct AssertCase
    {
        const char* szValue;
        bool blEcho;
    };
    // "010" is octal and means 8, which lacks bit 2, while decimal 10 is 8 + 2 and has it. "0X6"
    // is 4 + 2 and echoes as well. Read as decimal, "010" would echo and fail its row.
    const AssertCase aassertcase[] = {
        {"0x2", true}, {"0X6", true}, {"010", false}, {"10", true}, {"0", false}, {"0x1", false},
    };
    for (const AssertCase& assertcase : aassertcase)
    {
        TqvTempDir tempdir;
        TqvScopedEnv assertmode("TQV_ASSERT", assertcase.szValue);
        COsLog log("tqvtest", tempdir.Join("a.log").c_str(), 1, nullptr);
        testing::internal::CaptureStderr();
        COsLog::Printf(&log, "src.cpp", 1, OS_LOG_WARNING, "echo?");
        std::string strErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!strErr.empty(), assertcase.blEcho) << "TQV_ASSERT=" << assertcase.szValue;
    }
}

// A reconfiguration that leaves debugging on marks itself with a protocol line.
TEST(Log, AStartWithDebuggingOnWritesTheServicesStartLine)
{
    struct StartCase
    {
        int32_t i32Debug;
        size_t sizetMarkers;
    };
    // 0x800 lets protocol lines through, so the marker appears with it just as with 1. With 0
    // debugging is off and there is no marker, but the error "after" is still written.
    for (const StartCase& startcase : {StartCase{1, 1}, StartCase{0x800, 1}, StartCase{0, 0}})
    {
        TqvTempDir tempdir;
        std::string strPath = tempdir.Join("m.log");
        // Made with debug 0, so a marker in the file can come only from the Start call below.
        COsLog log("tqvtest", strPath.c_str(), 0, nullptr);
        log.Start(strPath.c_str(), startcase.i32Debug, nullptr, nullptr);
        COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "after");
        std::vector<std::string> vstr = ReadLines(strPath);
        size_t sizetMarkers = 0;
        for (const std::string& str : vstr)
        {
            if (MessageOf(str) == "### OsServicesStart...")
            {
                ++sizetMarkers;
                EXPECT_NE(str.find(" VP ### OsServicesStart..."), std::string::npos) << str;
            }
        }
        EXPECT_EQ(sizetMarkers, startcase.sizetMarkers) << "debug 0x" << std::hex << startcase.i32Debug;
        ASSERT_FALSE(vstr.empty());
        EXPECT_EQ(MessageOf(vstr.back()), "after");
    }
}

TEST(Log, AFileRemovedBetweenTwoLinesIsCreatedAgain)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("r.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "one");
    // Renamed and not deleted, so that both files can be read afterwards. A log that kept its file
    // open would follow the rename, and "two" would end up in r.old.
    ASSERT_EQ(rename(strPath.c_str(), tempdir.Join("r.old").c_str()), 0);
    COsLog::Printf(&log, "x.cpp", 2, OS_LOG_ERROR, "two");
    EXPECT_EQ(Messages(strPath), std::vector<std::string>{"two"});
    EXPECT_EQ(Messages(tempdir.Join("r.old")), std::vector<std::string>{"one"});
}

TEST(Log, NeverWritesThroughASymbolicLink)
{
    TqvTempDir tempdir;
    std::string strTarget = tempdir.Join("target.txt");
    {
        // The stream is a temporary object and is closed at the end of this statement, so "keep"
        // is in the file before the log is made.
        std::ofstream(strTarget) << "keep";
    }
    std::string strPath = tempdir.Join("link.log");
    // The log's own path is the link. An ordinary open would follow it and add the line to
    // target.txt.
    ASSERT_EQ(symlink(strTarget.c_str(), strPath.c_str()), 0);
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    testing::internal::CaptureStderr();
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "must not reach the target");
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TqvReadFile(strTarget), "keep");
    // Looks for the text anywhere in the output, so other words around the line on standard error
    // do no harm.
    EXPECT_NE(strErr.find("must not reach the target\r\n"), std::string::npos) << "the last resort is stderr";
}

TEST(Log, AnOverlongMessageLeavesThePrefixAndTheNestedReportIsDropped)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("o.log");
    COsLog log("tqvtest", strPath.c_str(), OS_LOG_DEBUGBIT_NEUTRAL, nullptr);
    g_poslog = &log; // the formatter reports its failure through the process-wide log
    // Too long for the formatter, which then reports its failure through g_poslog, the same log
    // that is in the middle of writing this line. That nested line has to be dropped, or it would
    // mix with the outer one or block it.
    std::string strHuge(1100000, 'h');
    COsLog::Printf(&log, "x.cpp", 5, OS_LOG_ERROR, "%s", strHuge.c_str());
    COsLog::Printf(&log, "x.cpp", 6, OS_LOG_ERROR, "after");
    g_poslog = nullptr;
    std::vector<std::string> vstr = ReadLines(strPath);
    ASSERT_EQ(vstr.size(), 6u) << "header, the cut line, the next line; no nested report";
    EXPECT_EQ(MessageOf(vstr[5]), "after");
    // The same prefix as the next line, without its final blank.
    EXPECT_EQ(vstr[4].size(), vstr[5].size() - std::string(" after").size()) << vstr[4];
    // Twelve characters cover the counter, the blank and the time down to the seconds. The neutral
    // prefix makes them equal in both lines; the microseconds further on may differ.
    EXPECT_EQ(vstr[4].substr(0, 12), vstr[5].substr(0, 12));
    // The line ends with its level letter. Without the blank behind it MessageOf would find no
    // valid prefix, so this test looks at the raw text.
    EXPECT_EQ(vstr[4].back(), 'E');
}

TEST(Log, SixteenThreadsWriteWholeNumberedLinesAndOneHeader)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("t.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    constexpr int kThreads = 16;
    constexpr int kLines = 200;
    std::vector<std::thread> vthread;
    // Lets the threads begin together, so that they compete for the header and for their first
    // slots.
    std::latch latch(kThreads);
    for (int t = 0; t < kThreads; ++t)
    {
        vthread.emplace_back([&, t] {
            latch.arrive_and_wait();
            for (int i = 0; i < kLines; ++i)
            {
                COsLog::Printf(&log, "thr.cpp", t, OS_LOG_DEBUG, "thread %02d line %04d %s", t, i,
                               std::string(static_cast<size_t>(i % 50), 'x').c_str());
            }
        });
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    std::vector<std::string> vstr = ReadLines(strPath);
    // Four header lines and 16 * 200 messages make 3204. A second header or a lost line changes
    // the sum.
    ASSERT_EQ(vstr.size(), 4u + kThreads * kLines);
    // The next line number expected from each thread; an entry that does not exist yet starts at
    // 0.
    std::map<int, int> mapNext;
    for (size_t i = 0; i < vstr.size(); ++i)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(vstr[i], match, s_regexLine)) << vstr[i];
        // The number has to match the position in the file, which holds only if a line gets its
        // number and is written in one step under the lock.
        EXPECT_EQ(std::stoi(match[1].str()), static_cast<int>(i)) << "numbers follow the file order";
        std::string strMessage = match[9].str();
        if (i < 4)
        {
            EXPECT_EQ(strMessage.rfind("###", 0), 0u);
            continue;
        }
        int iThread = 0;
        int iLine = 0;
        ASSERT_EQ(sscanf(strMessage.c_str(), "thread %d line %d", &iThread, &iLine), 2) << strMessage;
        EXPECT_EQ(strMessage.size(), 20u + static_cast<size_t>(iLine % 50)) << "a whole line";
        EXPECT_EQ(iLine, mapNext[iThread]++) << "each thread's lines in its order";
    }
}

TEST(Log, ASixtyFifthLiveThreadIsDroppedUntilASlotFrees)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("slots.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    constexpr int kHolders = 64;
    // Opens when all 64 holders have written their line. They then wait and stay alive, so each
    // one still occupies a slot.
    std::latch latchLogged(kHolders);
    std::latch latchRelease(1);
    // A latch of its own for holder 0, so that one thread can end while the other 63 go on holding
    // their slots.
    std::latch latchFirst(1);
    std::vector<std::thread> vthread;
    for (int t = 0; t < kHolders; ++t)
    {
        vthread.emplace_back([&, t] {
            COsLog::Printf(&log, "hold.cpp", t, OS_LOG_DEBUG, "holder %d", t);
            latchLogged.count_down();
            (t == 0 ? latchFirst : latchRelease).wait();
        });
    }
    latchLogged.wait();
    std::thread([&] { COsLog::Printf(&log, "late.cpp", 1, OS_LOG_DEBUG, "dropped"); }).join();
    latchFirst.count_down();
    vthread[0].join(); // the first holder has ended: its slot can be taken
    std::thread([&] { COsLog::Printf(&log, "late.cpp", 2, OS_LOG_DEBUG, "written"); }).join();
    // Must come before the joins, since the remaining holders wait on this latch and would never
    // end.
    latchRelease.count_down();
    for (size_t i = 1; i < vthread.size(); ++i)
    {
        vthread[i].join();
    }
    std::vector<std::string> vstr = Messages(strPath);
    EXPECT_EQ(vstr.size(), static_cast<size_t>(kHolders) + 1);
    EXPECT_EQ(std::count(vstr.begin(), vstr.end(), "dropped"), 0);
    EXPECT_EQ(std::count(vstr.begin(), vstr.end(), "written"), 1);
}

// A printf conversion ("%W") whose output waits while the test holds it, to
// stand for a message that takes long to format.
std::atomic<bool> s_blHoldFormat{false};
// Tells the test that the slow thread has really arrived inside the formatting.
std::atomic<bool> s_blInFormat{false};

int PrintHeld(FILE* a_pfile, const struct printf_info*, const void* const*)
{
    s_blInFormat = true;
    auto start = std::chrono::steady_clock::now();
    // Ends by itself after five seconds, so a test that goes wrong fails and does not hang here.
    while (s_blHoldFormat.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fprintf(a_pfile, "held");
}

// Returning 0 tells printf that the conversion takes no argument, so "%W" stands in the format
// without a value.
int PrintHeldArgs(const struct printf_info*, size_t, int*, int*)
{
    return 0;
}

TEST(Log, AMessageIsFormattedOutsideTheWriteLock)
{
    // The registration applies to the whole process and stays in force after this test.
    ASSERT_EQ(register_printf_specifier('W', PrintHeld, PrintHeldArgs), 0);
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("slow.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    // Puts the header and this line into the file first, so the two threads compete only with
    // their own lines.
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_DEBUG, "header first");
    s_blHoldFormat = true;
    const char* szHeld = "slow %W"; // not a literal: the compiler does not know the conversion
    std::thread threadSlow([&] { COsLog::Printf(&log, "slow.cpp", 2, OS_LOG_DEBUG, szHeld); });
    while (!s_blInFormat.load())
    {
        std::this_thread::yield();
    }
    // Another thread's line goes out while the first one is still being formatted.
    std::atomic<bool> blFastDone{false};
    std::thread threadFast([&] {
        COsLog::Printf(&log, "fast.cpp", 3, OS_LOG_DEBUG, "fast");
        blFastDone = true;
    });
    auto start = std::chrono::steady_clock::now();
    // Two seconds are fewer than the five that PrintHeld holds out. If the fast line is blocked,
    // the wait therefore ends before the slow line can finish and release it.
    while (!blFastDone.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read before the hold is lifted. Afterwards a blocked fast line would get through as well,
    // and the check would prove nothing.
    bool blFastFirst = blFastDone.load();
    s_blHoldFormat = false;
    threadSlow.join();
    threadFast.join();
    EXPECT_TRUE(blFastFirst) << "the fast line waited for the slow one's formatting";
    // The order in the file is that of the writing, not of the calls: "slow held" was started
    // first and comes last.
    EXPECT_EQ(Messages(strPath), (std::vector<std::string>{"header first", "fast", "slow held"}));
}

// Thread slots are made when a thread writes its first line, not with the log.
TEST(Log, ThreadSlotsAreMadeByTheirFirstLine)
{
    EXPECT_LT(sizeof(COsLogImpl), 8192u) << "the slots are not part of the log object";
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("lazy.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    // Counts the slot pointers that have been filled. They are atomic because logging threads set
    // them, hence the load.
    auto Made = [&] {
        return std::count_if(std::begin(log.m_poslogimpl->m_apslot), std::end(log.m_poslogimpl->m_apslot),
                             [](const std::atomic<COsLogSlot*>& a_apslot) { return a_apslot.load() != nullptr; });
    };
    EXPECT_EQ(Made(), 0);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_DEBUG, "first");
    COsLog::Printf(&log, "x.cpp", 2, OS_LOG_DEBUG, "second");
    // The second line of the same thread uses the slot that the first one made.
    EXPECT_EQ(Made(), 1);
    std::thread([&] { COsLog::Printf(&log, "x.cpp", 3, OS_LOG_DEBUG, "other"); }).join();
    EXPECT_EQ(Made(), 2);
    // A dropped line makes no slot.
    std::thread([&] { COsLog::Printf(&log, "x.cpp", 4, OS_LOG_EXTRA, "dropped"); }).join();
    EXPECT_EQ(Made(), 2);
    EXPECT_EQ(Messages(strPath), (std::vector<std::string>{"first", "second", "other"}));
}

// The level filter follows every change of the words it depends on.
TEST(Log, TheLevelFilterFollowsSetOffAndSetDebug)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("gate.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_DEBUG, "on");
    // Off comes before all levels: even an error is dropped, although it passes the debug bits and
    // the word filter.
    log.SetOff(1);
    COsLog::Printf(&log, "x.cpp", 2, OS_LOG_ERROR, "off: dropped");
    log.SetOff(0);
    log.SetDebug(OS_LOG_DEBUGBIT_WIREONLY);
    COsLog::Printf(&log, "x.cpp", 3, OS_LOG_DEBUG, "wire only: dropped");
    COsLog::Printf(&log, "x.cpp", 4, OS_LOG_WIRE, "wire");
    log.SetDebug(OS_LOG_DEBUGBIT_MEMONLY);
    COsLog::Printf(&log, "x.cpp", 5, OS_LOG_WIRE, "memory only: dropped");
    COsLog::Printf(&log, "x.cpp", 6, OS_LOG_MEMVIRTUAL, "pages");
    COsLog::Printf(&log, "x.cpp", 7, 0x9999, "memory only: an unknown level is dropped");
    // Level 0x9999 belongs to no known group. The narrowing bits drop it, while plain debugging
    // lets it through.
    log.SetDebug(1);
    COsLog::Printf(&log, "x.cpp", 8, 0x9999, "an unknown level");
    EXPECT_EQ(Messages(strPath), (std::vector<std::string>{"on", "wire", "pages", "an unknown level"}));
}

// A thread that a stop gave up on runs on while its owner (and then the
// services) go away; as it ends it must not write through the process-wide
// log, which may be deleted by then.
std::atomic<bool> s_blStubbornGo{false};

// Takes no notice of a stop request; only the flag ends it. This gives Stop a thread it has to
// give up on.
int32_t StubbornProc(COsThread*)
{
    while (!s_blStubbornGo.load())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

TEST(Log, AThreadLeftRunningWritesNothingAsItEnds)
{
    TqvTempDir tempdir;
    std::string strPath = tempdir.Join("left.log");
    COsLog log("tqvtest", strPath.c_str(), 1, nullptr);
    g_poslog = &log;
    uint64_t u64Thread = 0;
    {
        COsThread osthread;
        ASSERT_EQ(osthread.Start("stubborn", StubbornProc, nullptr), OS_STS_SUCCESS);
        // Fetched while the COsThread object still exists, because the thread outlives it and is
        // looked up by this id later.
        u64Thread = osthread.GetThreadId();
        osthread.Stop(false, 50);
    } // the owner gave up and goes
    // The thread is let go only after its COsThread object is gone, so its last steps run without
    // an owner.
    s_blStubbornGo = true;
    // Waits about five seconds at most, in steps of one millisecond.
    for (int i = 0; i < 5000 && OsThreadIsAlive(u64Thread); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken back only now that the thread has ended: a line it wrote on its way out would have
    // reached this log and would be found below.
    g_poslog = nullptr;
    ASSERT_FALSE(OsThreadIsAlive(u64Thread));
    char szThread[32];
    snprintf(szThread, sizeof(szThread), " T%04llu ", static_cast<unsigned long long>(u64Thread));
    // Lines of the thread from before the give-up report are allowed; only lines behind it count
    // as written too late.
    bool blGaveUp = false;
    for (const std::string& str : ReadLines(strPath))
    {
        if (str.find("a thread we asked to stop isn't terminating") != std::string::npos)
        {
            blGaveUp = true;
        }
        else if (blGaveUp)
        {
            EXPECT_EQ(str.find(szThread), std::string::npos) << "written by the ended thread: " << str;
        }
    }
    EXPECT_TRUE(blGaveUp);
}

TEST(Log, ANewPathStartsWithItsOwnHeader)
{
    TqvTempDir tempdir;
    std::string strFirst = tempdir.Join("first.log");
    std::string strSecond = tempdir.Join("second.log");
    COsLog log("tqvtest", strFirst.c_str(), 1, nullptr);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "one");
    // The path stays the same, so no new header is written and the file simply goes on.
    log.Start(strFirst.c_str(), 1, nullptr, nullptr);
    COsLog::Printf(&log, "x.cpp", 2, OS_LOG_ERROR, "same path, no header");
    // The filter "usb" also leaves out the log's own marker line. "two" comes from x.cpp, but it
    // is an error and passes, so the second file has 4 + 1 lines. The first has 4 + 3: "one", the
    // marker and the line after it.
    log.Start(strSecond.c_str(), 1, "usb", nullptr);
    COsLog::Printf(&log, "x.cpp", 3, OS_LOG_ERROR, "two");
    // A start with debugging on adds its "### OsServicesStart..." line, unless
    // the new filter leaves the log's own source out.
    EXPECT_EQ(ReadLines(strFirst).size(), 7u);
    std::vector<std::string> vstr = ReadLines(strSecond);
    ASSERT_EQ(vstr.size(), 5u);
    EXPECT_NE(vstr[0].find("DebugFilter=<usb>"), std::string::npos) << vstr[0];
}

// The header line of the program ("### appInfo <...") of a log file.
std::string AppInfoLine(const std::string& a_strPath)
{
    for (const std::string& str : ReadLines(a_strPath))
    {
        if (MessageOf(str).rfind("### appInfo <", 0) == 0)
        {
            return MessageOf(str);
        }
    }
    return "";
}

// Run inside a copy of the test program that carries version resources: one
// line to the log file that the parent names.
TEST(LogProgram, HeaderOfTheProgramChild)
{
    // Set only by the parent test below. In an ordinary run of all tests it is missing and the
    // test is skipped.
    const char* szPath = std::getenv("TQV_TEST_LOGHEADERPATH");
    if (!szPath)
    {
        GTEST_SKIP() << "runs only inside a program carrying version resources";
    }
    COsLog log("tqvtest", szPath, 0, nullptr);
    COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "child");
    EXPECT_NE(AppInfoLine(szPath), "");
}

TEST(LogProgram, HeaderShowsTheProgramsVersionResources)
{
    TqvTempDir tempdir;
    std::string strOwn = tempdir.Join("own.log");
    {
        COsLog log("tqvtest", strOwn.c_str(), 0, nullptr);
        COsLog::Printf(&log, "x.cpp", 1, OS_LOG_ERROR, "own");
    }
    // The running program carries no version resources, and the header says so with "(none)" in
    // both places.
    EXPECT_NE(AppInfoLine(strOwn).find(" versionresource=(none) versionsimple=(none)"), std::string::npos)
        << AppInfoLine(strOwn);

    // The resources go into a copy, so the file of the running program stays as it is.
    const std::string strCopy = tempdir.Join("tqv_tests_versioned");
    std::filesystem::copy_file("/proc/self/exe", strCopy);
    COsResource osresource;
    // The lengths 8 and 3 given below count the characters without the terminating zero. In the
    // header each pair of digits becomes one part without its leading zero: "07080910" reads as
    // 7.8.9.10.
    char szVersion[] = "07080910";
    char szSimple[] = "7.8";
    ASSERT_EQ(osresource.FileResource(strCopy.c_str(), "VERSION", OS_RESOURCE_TYPE_RCDATA, 8, szVersion, true, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(osresource.FileResource(strCopy.c_str(), "VERSIONSIMPLE", OS_RESOURCE_TYPE_RCDATA, 3, szSimple, true,
                                      nullptr),
              OS_STS_SUCCESS);
    std::string strChild = tempdir.Join("child.log");
    // The filter has to name the child test exactly. With a wrong name the copy would run no test,
    // and only the missing header line would show it.
    TqvRunResult result = TqvRun(strCopy, {"--gtest_filter=LogProgram.HeaderOfTheProgramChild"},
                                 {"TQV_TEST_LOGHEADERPATH=" + strChild});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    std::string strLine = AppInfoLine(strChild);
    EXPECT_NE(strLine.find(" versionresource=7.8.9.10 versionsimple=7.8"), std::string::npos) << strLine;
    EXPECT_NE(strLine.find("<" + strCopy + ">"), std::string::npos) << strLine;
}

TEST(Log, OwnFormattingReportsToStandardError)
{
    char szBuffer[8] = "ab";
    testing::internal::CaptureStderr();
    // "ab" and eight more characters need 11 bytes with the final zero, but the buffer has 8. The
    // call returns -1, and the report on standard error quotes the format, not the text.
    EXPECT_EQ(LogSStrCatf(szBuffer, sizeof(szBuffer), "%s", "cdefghij"), -1);
    EXPECT_EQ(LogSStrPrintf(nullptr, 4, "%d", 1), -1);
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("LogSStrCatf failed...<%s>"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("LogSStrPrintf failed..."), std::string::npos) << strErr;
    EXPECT_EQ(LogSStrPrintf(szBuffer, sizeof(szBuffer), "%d", 12), 2);
    // The result is the length of the whole string, 5, and not the 3 characters added.
    EXPECT_EQ(LogSStrCatf(szBuffer, sizeof(szBuffer), "%s", "345"), 5);
    EXPECT_STREQ(szBuffer, "12345");
}
} // namespace
