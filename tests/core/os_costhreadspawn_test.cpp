// Child processes: start, line and raw reads, cancel, time-out, end, reaping
// and the arguments handed down.
#include "os_coscfg.h"
#include "os_cosprocess.h"
#include "os_costhreadspawn.h"
#include "os_platenv.h"
#include "os_platprocess.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Runs real programs through COsThreadSpawn and compares what comes back with what each one wrote.
// The usual path is Shell or Spawn to start the child, then ReadAll, which turns its output into a
// list of lines closed by the end status as text, so "<13>" means the child ended and nothing is
// left to read. An object runs one child at a time, so a test drains, waits for or kills a child
// before it spawns again. Environment variables, the working folder, the services and the session
// user set for a test belong to the whole process, so tests that change them also put them back.
// The flags here include NORETRY because a child that ends quickly could otherwise be run again.
constexpr uint32_t s_u32Stdio = OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY;
constexpr uint32_t s_u32Wait = 5000; // ms; a read that waits this long has failed

// Starts "/bin/sh -c SCRIPT" with piped streams.
EOSSTS Shell(COsThreadSpawn* a_pspawn, const char* a_szScript, uint32_t a_u32Flags = s_u32Stdio)
{
    // The script travels as one argument, so its quotes and redirections reach the shell
    // untouched. "sh" is the child's own name for itself, and the null pointer ends the variable
    // argument list.
    return a_pspawn->Spawn(a_u32Flags, "/bin/sh", "sh", "-c", a_szScript, nullptr);
}

// Reads lines until the child's end; the lines, the end status last.
std::vector<std::string> ReadAll(COsThreadSpawn* a_pspawn, uint32_t a_u32Size = 256)
{
    std::vector<std::string> vstr;
    std::vector<char> vchBuffer(a_u32Size);
    // Any status but success ends the loop, a time-out included. A child that hangs therefore
    // shows up as a wrong last entry after at most one full wait, instead of blocking the test.
    for (;;)
    {
        uint32_t u32Length = 0;
        EOSSTS eossts = a_pspawn->SpawnReadLine(vchBuffer.data(), a_u32Size, &u32Length, s_u32Wait);
        if (eossts != OS_STS_SUCCESS)
        {
            vstr.push_back("<" + std::to_string(eossts) + ">");
            return vstr;
        }
        // The string is built up to the first zero byte, so equal sizes prove both that the line
        // is terminated and that the length leaves the terminator out. It is an EXPECT because the
        // fatal ASSERT forms only work in functions returning void.
        EXPECT_EQ(u32Length, std::string(vchBuffer.data()).size());
        vstr.emplace_back(vchBuffer.data(), u32Length);
    }
}

using Lines = std::vector<std::string>;

TEST(Spawn, OutputOfBothStreamsInOrderThenTheEnd)
{
    struct Case
    {
        const char* szScript;
        // Newlines belong to the expected text, so "last" without one differs from "last\n". The
        // end status is an entry too, which makes a missing or an extra line fail the comparison.
        Lines vstrExpected;
    };
    const Case acase[] = {
        // Interleaved streams keep their order.
        {"echo out1; sleep 0.05; echo err1 >&2; sleep 0.05; echo out2", {"out1\n", "err1\n", "out2\n", "<13>"}},
        // A line split over two reads comes out whole; the next one without another read.
        {"printf ab; sleep 0.1; printf 'c\\nd\\n'", {"abc\n", "d\n", "<13>"}},
        // Partial lines of the two streams never mix.
        {"printf o1; printf e1 >&2; sleep 0.05; printf 'O\\n'; sleep 0.05; printf 'E\\n' >&2", {"o1O\n", "e1E\n", "<13>"}},
        // Output still in the pipe at the end, and a last line without newline.
        {"printf 'a\\nb\\nlast'", {"a\n", "b\n", "last", "<13>"}},
        {"printf 'tail' >&2; exit 3", {"tail", "<13>"}},
        {"true", {"<13>"}},
    };
    for (const Case& c : acase)
    {
        COsThreadSpawn spawn;
        ASSERT_EQ(Shell(&spawn, c.szScript), OS_STS_SUCCESS) << c.szScript;
        EXPECT_EQ(ReadAll(&spawn), c.vstrExpected) << c.szScript;
        // Reading up to the end status is enough for the object to know that the child is gone; no
        // SpawnWait is needed first.
        EXPECT_FALSE(spawn.SpawnIsRunning());
    }
}

TEST(Spawn, NothingLostFromAFastChild)
{
    COsThreadSpawn spawn;
    // The numbers with their newlines take 288894 bytes, several times what a pipe holds by
    // default. The child thus blocks and resumes while the reader works, and its last part is
    // still in the pipe when it exits.
    ASSERT_EQ(spawn.Spawn(s_u32Stdio, "/usr/bin/seq", "seq", "1", "50000", nullptr), OS_STS_SUCCESS);
    Lines vstr = ReadAll(&spawn);
    // 50000 lines plus the end status. This has to be fatal, because the loop below indexes the
    // list by number.
    ASSERT_EQ(vstr.size(), 50001u);
    for (size_t sizet = 0; sizet < 50000; ++sizet)
    {
        ASSERT_EQ(vstr[sizet], std::to_string(sizet + 1) + "\n");
    }
    EXPECT_EQ(vstr.back(), "<13>");
    EXPECT_EQ(spawn.SpawnGetExitCode(), 0);
}

TEST(Spawn, ALineLongerThanTheBufferComesInPieces)
{
    COsThreadSpawn spawn;
    ASSERT_EQ(Shell(&spawn, "head -c 70000 /dev/zero | tr '\\0' x; echo; echo next"), OS_STS_SUCCESS);
    // The caller's buffer is larger than the whole line of 70001 bytes, so the split comes from
    // the object's own line buffer and not from this size.
    Lines vstr = ReadAll(&spawn, 80000);
    ASSERT_EQ(vstr.size(), 4u);
    // The first piece is exactly one full line buffer and has no newline; the second carries the
    // rest with the newline. A caller can tell a piece from a whole line only by that missing
    // newline. The expected sizes need OS_SPAWN_LINEBUFFER to stay below 70000.
    EXPECT_EQ(vstr[0], std::string(OS_SPAWN_LINEBUFFER, 'x'));
    EXPECT_EQ(vstr[1], std::string(70000 - OS_SPAWN_LINEBUFFER, 'x') + "\n");
    EXPECT_EQ(vstr[2], "next\n");
    EXPECT_EQ(vstr[3], "<13>");
}

// Both streams at once while standard output nearly fills the line buffer:
// every line of each stream comes out whole, in its stream's order, with no
// time-out. Where the pipes hold it all, the child writes everything before
// the first read and then either ends or keeps running, so the lines sit in
// the pipes together.
TEST(Spawn, BothStreamsTogetherWithAFullLineBuffer)
{
    struct Case
    {
        int iOut;    // 100-byte lines on standard output
        int iErr;    // 100-byte lines on standard error
        bool blEnd;  // the child ends after writing (else it keeps running)
    };
    const Case acase[] = {
        {600, 100, false}, // the error lines do not fit beside the output lines
        {600, 400, true},  // at the end they must not come out as one piece
        {655, 650, false}, // both pipes (nearly) full
        {650, 655, true},
        {3000, 3000, true}, // more than the pipes hold: written while the reader reads
    };
    for (const Case& c : acase)
    {
        TqvTempDir tempdir;
        const std::string strDone = tempdir.Join("done");
        const std::string strScript = "seq -f 'o%098g' 1 " + std::to_string(c.iOut) + "; seq -f 'e%098g' 1 " +
                                      std::to_string(c.iErr) + " >&2; : > " + strDone +
                                      (c.blEnd ? "" : "; exec sleep 30");
        COsThreadSpawn spawn;
        ASSERT_EQ(Shell(&spawn, strScript.c_str()), OS_STS_SUCCESS);
        // 655 lines are 65500 bytes and just fit into a pipe of 65536, while 3000 lines are 300000
        // bytes and do not. Waiting for the done file in that last case would never succeed, since
        // the child blocks until somebody reads.
        const bool blFitsThePipes = c.iOut * 100 <= 65536 && c.iErr * 100 <= 65536;
        for (int ii = 0; blFitsThePipes && ii < 10000 && !std::filesystem::exists(strDone); ++ii)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(!blFitsThePipes || std::filesystem::exists(strDone));
        // The number expected next on each stream, output first and errors second. The order
        // between the streams is left open; only the order within each one is checked.
        int aiNext[2] = {1, 1};
        std::string strBad;
        std::vector<char> vchBuffer(1024);
        while (strBad.empty() && (aiNext[0] <= c.iOut || aiNext[1] <= c.iErr))
        {
            uint32_t u32Length = 0;
            EOSSTS eossts = spawn.SpawnReadLine(vchBuffer.data(), static_cast<uint32_t>(vchBuffer.size()),
                                                &u32Length, s_u32Wait);
            std::string strLine(vchBuffer.data(), u32Length);
            // The first letter tells the stream. An empty line or another letter gives -1, which
            // the condition below must test before it uses the value as an index.
            int iStream = strLine.empty() ? -1 : strLine[0] == 'o' ? 0 : strLine[0] == 'e' ? 1 : -1;
            // atoi reads decimal in spite of the leading zeros, so "o000...012" gives 12. The
            // length and newline checks catch two lines joined together or one cut in half, which
            // the number alone could miss.
            if (eossts != OS_STS_SUCCESS || iStream < 0 || strLine.size() != 100 || strLine.back() != '\n' ||
                std::atoi(strLine.c_str() + 1) != aiNext[iStream])
            {
                strBad = "status " + std::to_string(eossts) + " after out " + std::to_string(aiNext[0] - 1) +
                         " err " + std::to_string(aiNext[1] - 1) + ": " + strLine.substr(0, 40) + "... (" +
                         std::to_string(strLine.size()) + " bytes)";
                break;
            }
            ++aiNext[iStream];
        }
        EXPECT_EQ(strBad, "") << c.iOut << " " << c.iErr;
        uint32_t u32Length = 0;
        // All lines are read by now. A child that ended must report its end, while one that still
        // sleeps holds its pipes open and gives a time-out; the short wait is enough there because
        // nothing more is coming.
        EXPECT_EQ(spawn.SpawnReadLine(vchBuffer.data(), static_cast<uint32_t>(vchBuffer.size()), &u32Length,
                                      c.blEnd ? s_u32Wait : 50),
                  c.blEnd ? OS_STS_PROCESSENDED : OS_STS_TIMEOUT);
        spawn.SpawnKill(s_u32Wait);
    }
}

TEST(Spawn, BufferExactlyTheLineIsTooSmall)
{
    COsThreadSpawn spawn;
    ASSERT_EQ(Shell(&spawn, "echo abcd"), OS_STS_SUCCESS);
    char szBuffer[6];
    uint32_t u32Length = 0;
    // "abcd\n" has five characters and needs a sixth byte for the terminator. The refused call
    // must leave the line in place, because the next call with room for six gets it whole.
    EXPECT_EQ(spawn.SpawnReadLine(szBuffer, 5, &u32Length, s_u32Wait), OS_STS_FAILURE);
    EXPECT_EQ(spawn.SpawnReadLine(szBuffer, 6, &u32Length, s_u32Wait), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "abcd\n");
    EXPECT_EQ(u32Length, 5u);
}

TEST(Spawn, TimeOutCancelAndKill)
{
    COsThreadSpawn spawn;
    ASSERT_EQ(spawn.Spawn(s_u32Stdio, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
    char szBuffer[64];
    uint32_t u32Length = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(spawn.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, 50), OS_STS_TIMEOUT);
    // A little less than the 50 ms asked for, so that rounding in the timers does not fail the
    // test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    // The signal comes from a second thread while the main one is most likely inside the read. If
    // it came earlier the result would be the same, because a cancel stays set until the next
    // spawn.
    std::thread thread([&spawn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        spawn.SpawnSignal();
    });
    EXPECT_EQ(spawn.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, s_u32Wait), OS_STS_CANCELLED);
    thread.join();
    // The cancel is not used up by the read that reported it: later line reads and raw reads
    // return it as well. The child itself is not affected and keeps running.
    EXPECT_EQ(spawn.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, s_u32Wait), OS_STS_CANCELLED);
    uint32_t u32Count = 0;
    EXPECT_EQ(spawn.SpawnRead(szBuffer, sizeof(szBuffer), &u32Count, s_u32Wait), OS_STS_CANCELLED);
    EXPECT_TRUE(spawn.SpawnIsRunning());
    // Kept before the kill, because afterwards the object reports 0. A killed process that nobody
    // has waited for keeps its entry under /proc, so the missing entry proves that it was reaped.
    uint64_t u64Pid = spawn.SpawnGetProcess();
    EXPECT_NE(u64Pid, 0u);
    EXPECT_EQ(spawn.SpawnWait(20), OS_STS_TIMEOUT);
    EXPECT_EQ(spawn.SpawnKill(s_u32Wait), OS_STS_SUCCESS);
    EXPECT_EQ(spawn.SpawnGetProcess(), 0u);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(u64Pid))); // reaped
    // The next spawn clears the cancel.
    ASSERT_EQ(Shell(&spawn, "echo again"), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(&spawn), (Lines{"again\n", "<13>"}));
}

TEST(Spawn, RawReads)
{
    COsThreadSpawn spawn;
    ASSERT_EQ(Shell(&spawn, "printf 'no newline'"), OS_STS_SUCCESS);
    std::string strAll;
    char achBuffer[4];
    for (;;)
    {
        uint32_t u32Count = 0;
        // Ten bytes through a buffer of four take at least three reads. Raw reads do not wait for
        // a newline, and the bytes are appended by count because nothing here relies on a
        // terminator.
        EOSSTS eossts = spawn.SpawnRead(achBuffer, sizeof(achBuffer), &u32Count, s_u32Wait);
        if (eossts != OS_STS_SUCCESS)
        {
            EXPECT_EQ(eossts, OS_STS_PROCESSENDED);
            break;
        }
        // A success with no bytes would make this loop spin without end, so it stops the test at
        // once.
        ASSERT_GT(u32Count, 0u);
        strAll.append(achBuffer, u32Count);
    }
    EXPECT_EQ(strAll, "no newline");
}

TEST(Spawn, InputAndAChildThatIgnoresIt)
{
    COsThreadSpawn spawn;
    ASSERT_EQ(spawn.Spawn(s_u32Stdio, "/usr/bin/head", "head", "-n", "1", nullptr), OS_STS_SUCCESS);
    // The 14 bytes are both lines, 9 and 5 long. head prints only the first and exits, so the
    // second is input that the child never passes on.
    EXPECT_EQ(spawn.SpawnWrite("to child\nmore\n", 14), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(&spawn), (Lines{"to child\n", "<13>"}));
    // A child that never reads its input ends normally; writing to it after
    // its end fails instead of ending this process.
    ASSERT_EQ(Shell(&spawn, "echo done"), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(&spawn), (Lines{"done\n", "<13>"}));
    // More than a pipe holds by default, so the write could not pass as a success just by filling
    // the pipe's buffer.
    std::string strBig(200000, 'x');
    EXPECT_EQ(spawn.SpawnWrite(strBig.data(), static_cast<uint32_t>(strBig.size())), OS_STS_FAILURE);
}

TEST(Spawn, ArgumentsArePassedAsTheyAre)
{
    const std::vector<std::string> vstrArgs = {"two words", "\"quoted\"", "$(touch /tmp/tqv_never)", "a;b|c", "*", "-"};
    // The backslash and the n reach printf as two characters, and it turns them into a newline
    // itself. It also repeats the format for each further argument, so every argument comes back
    // on a line of its own.
    std::vector<const char*> vszArgs = {"%s\\n"};
    for (const std::string& str : vstrArgs)
    {
        vszArgs.push_back(str.c_str());
    }
    COsThreadSpawn spawn;
    // SpawnV takes a count where Spawn takes a closing null pointer. The pointers refer to strings
    // in vstrArgs, which is constant and outlives the call.
    ASSERT_EQ(spawn.SpawnV(s_u32Stdio, "/usr/bin/printf", "printf", vszArgs.data(),
                           static_cast<uint32_t>(vszArgs.size())),
              OS_STS_SUCCESS);
    Lines vstrExpected;
    for (const std::string& str : vstrArgs)
    {
        vstrExpected.push_back(str + "\n");
    }
    vstrExpected.push_back("<13>");
    EXPECT_EQ(ReadAll(&spawn), vstrExpected);
    // Had a shell seen the arguments, the command substitution would have created this file.
    EXPECT_FALSE(std::filesystem::exists("/tmp/tqv_never"));
}

TEST(Spawn, ChildSeesTheArgumentsVariablesAndRunsInItsFolder)
{
    OsServicesArgumentsBuild("/l", nullptr, "1", nullptr, "/r", false, false);
    const std::string strFirstLine = "<arguments>";
    COsThreadSpawn spawn;
    ASSERT_EQ(spawn.Spawn(s_u32Stdio, "/usr/bin/env", "env", nullptr), OS_STS_SUCCESS);
    char szPerThread[64];
    // This variable's name ends in the process id and the id of the calling thread, both in
    // hexadecimal, so it must be built on the thread that built the arguments.
    std::snprintf(szPerThread, sizeof(szPerThread), "TQV_OSSERVICESARGUMENTS_%llx_%llx",
                  static_cast<unsigned long long>(getpid()), static_cast<unsigned long long>(syscall(SYS_gettid)));
    int iFound = 0;
    // The larger buffer matters: a line that does not fit makes the read fail, and ReadAll would
    // stop before it reached the variables.
    for (const std::string& strLine : ReadAll(&spawn, 4096))
    {
        for (const std::string& strName :
             {std::string("TQV_OSSERVICESARGUMENTS"), std::string("TQV_OSSERVICESARGUMENTSUNICODE"),
              std::string(szPerThread)})
        {
            if (strLine == strName + "=" + strFirstLine + "\n")
            {
                ++iFound;
            }
        }
    }
    EXPECT_EQ(iFound, 3);
    ASSERT_EQ(spawn.Spawn(s_u32Stdio, "/bin/pwd", "pwd", nullptr), OS_STS_SUCCESS);
    char szBin[PATH_MAX];
    // /bin may be a link to another folder, so its resolved path is what pwd is compared with.
    ASSERT_NE(realpath("/bin", szBin), nullptr);
    EXPECT_EQ(ReadAll(&spawn), (Lines{std::string(szBin) + "\n", "<13>"}));
}

// A program given relative to the caller's folder, or by a bare name looked
// up through PATH, is found before the child changes to the program's folder.
TEST(Spawn, RelativeProgramsAndBareNames)
{
    TqvTempDir tempdir;
    std::filesystem::create_directories(tempdir.Join("sub"));
    std::filesystem::create_directories(tempdir.Join("bin"));
    TqvWriteFile(tempdir.Join("sub/prog.sh"), "#!/bin/sh\npwd -P\necho \"$1\"\n");
    TqvWriteFile(tempdir.Join("bin/tqvwhere"), "#!/bin/sh\npwd -P\n");
    chmod(tempdir.Join("sub/prog.sh").c_str(), 0755);
    chmod(tempdir.Join("bin/tqvwhere").c_str(), 0755);
    char szTemp[PATH_MAX];
    // The scripts print their folder with links resolved, so the expected paths must start from
    // the resolved temporary folder too.
    ASSERT_NE(realpath(tempdir.Path().c_str(), szTemp), nullptr);
    const std::string strTemp = szTemp;
    std::string strPath;
    ASSERT_TRUE(OsPlatEnvGet("PATH", &strPath));
    const std::string strWithBin = tempdir.Join("bin") + ":" + strPath;

    // The caller works in the temporary folder for the cases, and returns.
    TqvScopedChdir scopedchdir(tempdir.Path());

    struct Case
    {
        const char* szProgram;
        const char* szArg;
        const std::string* pstrPath; // PATH for the case; null: as it is
        Lines vstrExpected;          // empty: the spawn fails
    };
    const std::string strNoBin = "/usr/bin:/bin";
    const Case acase[] = {
        {"sub/prog.sh", "one", nullptr, {strTemp + "/sub\n", "one\n", "<13>"}},
        {"./sub/prog.sh", "two", nullptr, {strTemp + "/sub\n", "two\n", "<13>"}},
        {"echo", "bare", nullptr, {"bare\n", "<13>"}},
        // A bare name keeps the caller's folder.
        {"tqvwhere", nullptr, &strWithBin, {strTemp + "\n", "<13>"}},
        {"tqvwhere", nullptr, &strNoBin, {}},
        {"sub/missing.sh", nullptr, nullptr, {}},
    };
    for (const Case& c : acase)
    {
        // Held by pointer because only some cases replace PATH. It is created before the spawn,
        // since the lookup of a bare name uses the PATH of this process.
        std::unique_ptr<TqvScopedEnv> pscopedenv;
        if (c.pstrPath)
        {
            pscopedenv = std::make_unique<TqvScopedEnv>("PATH", c.pstrPath->c_str());
        }
        COsThreadSpawn spawn;
        // A null szArg simply ends the argument list early, so one call serves the cases with and
        // without an argument.
        EOSSTS eossts = spawn.Spawn(s_u32Stdio, c.szProgram, "prog", c.szArg, nullptr);
        if (c.vstrExpected.empty())
        {
            EXPECT_EQ(eossts, OS_STS_FAILURE) << c.szProgram;
            continue;
        }
        ASSERT_EQ(eossts, OS_STS_SUCCESS) << c.szProgram;
        EXPECT_EQ(ReadAll(&spawn), c.vstrExpected) << c.szProgram;
    }
}

TEST(Spawn, RefusalsAndFailures)
{
    COsThreadSpawn spawn;
    EXPECT_EQ(spawn.Spawn(s_u32Stdio, nullptr, "x", nullptr), OS_STS_FAILURE);
    EXPECT_EQ(spawn.Spawn(s_u32Stdio, "/bin/sleep", nullptr, nullptr), OS_STS_FAILURE);
    // A program that cannot be started is reported by Spawn itself, not later as a child that
    // ended badly. The wait below then finds no child and succeeds at once.
    EXPECT_EQ(spawn.Spawn(s_u32Stdio, "/nonexistent/tool", "tool", nullptr), OS_STS_FAILURE);
    EXPECT_EQ(spawn.SpawnWait(0), OS_STS_SUCCESS); // no child
    ASSERT_EQ(spawn.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
    // The first child still sleeps, and an object refuses a second one until that child is gone.
    EXPECT_EQ(spawn.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "1", nullptr), OS_STS_FAILURE);
    char szBuffer[16];
    uint32_t u32Length = 0;
    EXPECT_EQ(spawn.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, 10), OS_STS_FAILURE); // no pipes
    EXPECT_EQ(spawn.SpawnKill(s_u32Wait), OS_STS_SUCCESS);
    // Killing again with no child left is a success, so cleanup code may call it without asking
    // first.
    EXPECT_EQ(spawn.SpawnKill(s_u32Wait), OS_STS_SUCCESS);
}

TEST(Spawn, PipeNamesCountUpAndTheCommandLineIsQuoted)
{
    COsThreadSpawn spawn;
    ASSERT_EQ(Shell(&spawn, "true"), OS_STS_SUCCESS);
    std::string strFirst = spawn.SpawnGetPipeName(1);
    // Drains the first child to its end, as the object would refuse the next spawn while it runs.
    ReadAll(&spawn);
    ASSERT_EQ(Shell(&spawn, "true"), OS_STS_SUCCESS);
    std::string strSecond = spawn.SpawnGetPipeName(1);
    const std::string strPrefix = "\\\\.\\pipe\\spawn-stdout-" + std::to_string(getpid()) + "-";
    ASSERT_EQ(strFirst.compare(0, strPrefix.size(), strPrefix), 0) << strFirst;
    auto counter = [](const std::string& a_str) { return std::atoi(a_str.c_str() + a_str.rfind('-') + 1); };
    // The number after the last dash moves on by three for each spawn, so two spawns of one object
    // never show the same name here.
    EXPECT_EQ(counter(strSecond) - counter(strFirst), 3);
    // The name starts with nine characters of pipe prefix, so the stream's part begins at position
    // 9.
    EXPECT_EQ(std::string(spawn.SpawnGetPipeName(0)).find("spawn-stdin-"), 9u);

    char szLine[256];
    const char* aszArgs[] = {"-v"};
    OsSpawnCommandLine(szLine, sizeof(szLine), 0x601, "/usr/bin/lsusb", aszArgs, 1);
    // Each part is quoted and followed by a space, the last one too.
    EXPECT_STREQ(szLine, "\"/usr/bin/lsusb\" \"-v\" ");
    const char* aszMore[] = {"a b", "", "never"};
    OsSpawnCommandLine(szLine, sizeof(szLine), OS_SPAWNFLAGS_NOQUOTES, "/p", aszMore, 3);
    // The flag drops the quotes around the arguments but not those around the program. The list
    // ends at the first empty argument, so "never" is left out although the count is 3.
    EXPECT_STREQ(szLine, "\"/p\" a b ");
}

TEST(Spawn, RetryModeRunsAQuickChildAgain)
{
    TqvTempDir tempdir;
    // Set before the services start, so that they work with the temporary folder from the
    // beginning.
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCESPAWNRETRY), 3);
    COsThreadSpawn spawn;
    // The watch gives a child about 90 ms to show it keeps running; on a
    // loaded machine even "true" may take longer, so a few rounds are allowed.
    bool blRetried = false;
    for (int iRound = 0; iRound < 5 && !blRetried; ++iRound)
    {
        // A file of its own for each round, so the lines of an earlier round are not counted
        // again.
        const std::string strCount = tempdir.Join("count" + std::to_string(iRound));
        const std::string strScript = "echo x >> " + strCount;
        EOSSTS eossts = spawn.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sh", "sh", "-c", strScript.c_str(), nullptr);
        // An accepted child may still be running; the wait lets it finish its line before the file
        // is counted.
        spawn.SpawnWait(s_u32Wait);
        std::ifstream stream(strCount);
        int iRuns = 0;
        for (std::string strLine; std::getline(stream, strLine);)
        {
            ++iRuns;
        }
        // Failure means that each attempt ended within the watch, so the script ran three times
        // and left three lines. On success one attempt outlasted the watch and stopped the
        // retries, which leaves at most three.
        if (eossts == OS_STS_FAILURE)
        {
            EXPECT_EQ(iRuns, 3); // each attempt ran the child once more
            blRetried = true;
        }
        else
        {
            EXPECT_LE(iRuns, 3);
        }
    }
    EXPECT_TRUE(blRetried);
    // The same kind of quick child counts as started on its first run once retries are switched
    // off.
    EXPECT_EQ(spawn.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", "true", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(spawn.SpawnWait(s_u32Wait), OS_STS_SUCCESS);
    // A child that keeps running counts as started.
    EXPECT_EQ(spawn.Spawn(0, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(spawn.SpawnIsRunning());
    spawn.SpawnKill(s_u32Wait);
    OsServicesStop();
}

TEST(Spawn, FromAServiceOnlyAsTheSessionUser)
{
    COsThreadSpawn spawn;
    // No session user is present, so a spawn on behalf of a service must be refused rather than
    // run as the service's own user.
    OsPlatSessionUser sessionuserNone{false, 0, 0};
    OsPlatSessionUserSetForTest(&sessionuserNone);
    EXPECT_EQ(spawn.Spawn(s_u32Stdio | OS_SPAWNFLAGS_FROMSERVICE, "/usr/bin/id", "id", "-u", nullptr),
              OS_STS_FAILURE);
    // The process's own ids need no special rights, so this half of the test also works for an
    // ordinary user.
    OsPlatSessionUser sessionuserSelf{true, geteuid(), getegid()};
    OsPlatSessionUserSetForTest(&sessionuserSelf);
    ASSERT_EQ(spawn.Spawn(s_u32Stdio | OS_SPAWNFLAGS_FROMSERVICE, "/usr/bin/id", "id", "-u", nullptr),
              OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(&spawn), (Lines{std::to_string(geteuid()) + "\n", "<13>"}));
    if (geteuid() == 0)
    {
        // As root the child really changes to the session's user.
        OsPlatSessionUser sessionuserNobody{true, 65534, 65534};
        OsPlatSessionUserSetForTest(&sessionuserNobody);
        ASSERT_EQ(spawn.Spawn(s_u32Stdio | OS_SPAWNFLAGS_FROMSERVICE, "/usr/bin/id", "id", "-u", nullptr),
                  OS_STS_SUCCESS);
        EXPECT_EQ(ReadAll(&spawn), (Lines{"65534\n", "<13>"}));
    }
    // Takes the override away again, so later tests do not run with a user that lived on this
    // stack.
    OsPlatSessionUserSetForTest(nullptr);
}

TEST(Spawn, AChildLeftRunningIsReapedWhenItEnds)
{
    uint64_t u64Pid = 0;
    {
        COsThreadSpawn spawn;
        ASSERT_EQ(spawn.Spawn(s_u32Stdio, "/bin/sleep", "sleep", "0.2", nullptr), OS_STS_SUCCESS);
        // The process id must be fetched inside the block, because the object is destroyed at its
        // end while the sleep still runs.
        u64Pid = spawn.SpawnGetProcess();
        ASSERT_NE(u64Pid, 0u);
    }
    const std::string strProc = "/proc/" + std::to_string(u64Pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // An ended child that nobody reaps stays visible under /proc, so waiting for the entry to
    // vanish checks the reaping and not just the end.
    while (std::filesystem::exists(strProc) && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(strProc)) << "still there (a zombie?)";
}
} // namespace

#include "os_costhread.h"

namespace
{
TEST(Spawn, ThroughTheThreadObject)
{
    COsThread osthread;
    // The spawn calls work on a thread object whose Start was never called; they need no running
    // thread.
    ASSERT_EQ(osthread.Spawn(s_u32Stdio, "/bin/sh", "sh", "-c", "echo one; echo two >&2", nullptr), OS_STS_SUCCESS);
    EXPECT_NE(osthread.GetSpawn(), nullptr);
    char szBuffer[32];
    uint32_t u32Length = 0;
    ASSERT_EQ(osthread.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, s_u32Wait), OS_STS_SUCCESS);
    // Copied because the next read reuses the buffer.
    std::string strFirst = szBuffer;
    ASSERT_EQ(osthread.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, s_u32Wait), OS_STS_SUCCESS);
    std::string strSecond = szBuffer;
    // The two streams are separate pipes: either may come first.
    EXPECT_TRUE((strFirst == "one\n" && strSecond == "two\n") || (strFirst == "two\n" && strSecond == "one\n"));
    EXPECT_EQ(osthread.SpawnReadLine(szBuffer, sizeof(szBuffer), &u32Length, s_u32Wait), OS_STS_PROCESSENDED);
    EXPECT_EQ(osthread.SpawnWait(s_u32Wait), OS_STS_SUCCESS);
    EXPECT_FALSE(osthread.SpawnIsRunning());
    EXPECT_EQ(osthread.SpawnGetProcess(), 0u);
}
} // namespace

#include <fcntl.h>

namespace
{
TEST(Spawn, OnlyTheStandardStreamsReachTheChild)
{
    // A descriptor left inheritable by mistake elsewhere in the process.
    int iStray = open("/dev/null", O_RDONLY);
    // It was opened without O_CLOEXEC, so a plain fork and exec would hand it to the child.
    ASSERT_GE(iStray, 0);
    OsPlatSessionUser sessionuserSelf{true, geteuid(), getegid()};
    for (uint32_t u32Flags : {s_u32Stdio, s_u32Stdio | OS_SPAWNFLAGS_FROMSERVICE})
    {
        if (u32Flags & OS_SPAWNFLAGS_FROMSERVICE)
        {
            // Another user makes the start go through the user switch.
            sessionuserSelf.uid = geteuid() == 0 ? 65534 : geteuid();
            // Only root may switch to another user, so an ordinary user keeps its own ids and
            // still sets the flag.
            sessionuserSelf.gid = geteuid() == 0 ? 65534 : getegid();
        }
        OsPlatSessionUserSetForTest(&sessionuserSelf);
        COsThreadSpawn spawn;
        // The shell replaces $$ with its own process id. A stray descriptor would appear as an
        // extra number after 2 and break the comparison.
        ASSERT_EQ(Shell(&spawn, "ls /proc/$$/fd", u32Flags), OS_STS_SUCCESS);
        EXPECT_EQ(ReadAll(&spawn), (Lines{"0\n", "1\n", "2\n", "<13>"})) << std::hex << u32Flags;
    }
    OsPlatSessionUserSetForTest(nullptr);
    close(iStray);
}
} // namespace
