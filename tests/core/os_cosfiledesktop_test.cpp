// Desktop helpers: the colour model and what the console shows on a terminal
// and elsewhere, the prompt, the key sequence (recording back end), and raw
// printing and sounds through stand-in "lp", "paplay" and "aplay" programs
// found through PATH.
#include "os_cosfile.h"
#include "os_platdesktop.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Points a standard descriptor elsewhere for the scope.
class FdRedirect
{
public:
    // Saves a duplicate of the descriptor before dup2 replaces it, so that the destructor can put
    // the original back. The target stays the caller's, who closes it after the scope.
    FdRedirect(int a_iFd, int a_iTarget) : m_iFd(a_iFd), m_iSaved(dup(a_iFd))
    {
        // Text still waiting in a stdio buffer belongs to the old destination; flushed after dup2
        // it would land in the target.
        fflush(nullptr);
        dup2(a_iTarget, a_iFd);
    }
    ~FdRedirect()
    {
        fflush(nullptr);
        dup2(m_iSaved, m_iFd);
        close(m_iSaved);
        // A read that met the end of a redirected input leaves the end-of-file flag set on stdin,
        // which could make the next scope's reads fail at once.
        clearerr(stdin);
    }
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

private:
    int m_iFd;
    int m_iSaved;
};

// What ConsolePrint wrote to standard error when that is a plain file.
std::string PrintToFile(const char* a_szText)
{
    TqvTempDir tempdir;
    const std::string strPath = tempdir.Join("stderr");
    int iFd = open(strPath.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    {
        // The inner scope ends before the file is read, so buffered output is flushed and standard
        // error is back in place by then.
        FdRedirect fdredirect(2, iFd);
        COsFile osfile;
        osfile.ConsolePrint(a_szText);
    }
    close(iFd);
    return TqvReadFile(strPath);
}

TEST(FileDesktop, ColourCodesChangeTheAttribute)
{
    struct Case
    {
        const char* szPiece;
        uint8_t u8Current;
        size_t sizetCode; // 0: not a code
        uint8_t u8New;
    };
    // The low four bits are the foreground, the high four the background. "[31m" on 0x52 puts red
    // (4) in the low half: 0x54. "[41m" on 0x2b changes the high half: 0x4b. "[1m" sets bit 0x08,
    // so 0x52 becomes 0x5a. A new foreground drops the old bright bit (0x5c to 0x52 for "[32m"),
    // black comes out as 8, and "[0m" gives the default 0x07 passed in. The size counts the code
    // alone, not the text after it.
    const Case acase[] = {
        {"[30mx", 0x52, 4, 0x58}, {"[31m", 0x52, 4, 0x54}, {"[32m", 0x5c, 4, 0x52}, {"[33m", 0x10, 4, 0x16},
        {"[34m", 0x10, 4, 0x11},  {"[35m", 0x10, 4, 0x15}, {"[36m", 0x10, 4, 0x13}, {"[37m", 0x10, 4, 0x17},
        {"[41m", 0x2b, 4, 0x4b},  {"[42m", 0x2b, 4, 0x2b}, {"[43m", 0x2b, 4, 0x6b}, {"[44m", 0x2b, 4, 0x1b},
        {"[45m", 0x2b, 4, 0x5b},  {"[46m", 0x2b, 4, 0x3b}, {"[1mbold", 0x52, 3, 0x5a}, {"[0m", 0x52, 3, 0x07},
        {"[40m", 0x52, 0, 0},     {"[38m", 0x52, 0, 0},    {"[3", 0x52, 0, 0},       {"31m", 0x52, 0, 0},
        {"", 0x52, 0, 0},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szPiece);
        uint8_t u8New = 0;
        EXPECT_EQ(OsFileConsoleAttribute(c.u8Current, 0x07, c.szPiece, &u8New), c.sizetCode);
        if (c.sizetCode)
        {
            EXPECT_EQ(u8New, c.u8New);
        }
    }
}

TEST(FileDesktop, AttributesShowAsAnsiCodes)
{
    struct Case
    {
        uint8_t u8Attribute;
        const char* szAnsi;
    };
    // Red and blue trade bits between the two schemes: attribute 4 is ANSI colour 1, attribute 1
    // is ANSI colour 4. So 0x36 has foreground 6 (binary 110), written 33 (011), and background 3,
    // written 46. The bright bit moves the foreground from 30 to 90, as in 0x0c giving 91. An
    // attribute equal to the default is written as a bare reset.
    const Case acase[] = {
        {0x04, "\x1b[0;31;40m"}, {0x0c, "\x1b[0;91;40m"}, {0x08, "\x1b[0;90;40m"}, {0x01, "\x1b[0;34;40m"},
        {0x47, "\x1b[0;37;41m"}, {0x36, "\x1b[0;33;46m"}, {0x07, "\x1b[0m"},
    };
    for (const Case& c : acase)
    {
        char szAnsi[32];
        OsFileConsoleAnsi(c.u8Attribute, 0x07, szAnsi, sizeof(szAnsi));
        EXPECT_STREQ(szAnsi, c.szAnsi) << static_cast<int>(c.u8Attribute);
    }
}

TEST(FileDesktop, ConsoleWithoutATerminalGetsPlainText)
{
    struct Case
    {
        const char* szText;
        const char* szShown;
    };
    // Known codes vanish and the text stays. Of the two escapes in a row, the first starts no code
    // and is dropped by itself, while the second goes with its code.
    const Case acase[] = {
        {"no escapes at all", "no escapes at all"},
        {"\x1b[31mred\x1b[0m and plain", "red and plain"},
        {"a\x1b\x1b[32mb\x1b[0m", "ab"},
        {"\x1b[99mx\x1b[0m", "[99mx"}, // an unknown code is text without its escape
        {"[31m without escape", "[31m without escape"},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(PrintToFile(c.szText), c.szShown) << c.szText;
    }
    // A longer text is cut: of 9000 characters 8191 arrive, one short of 8192.
    std::string strLong(9000, 'x');
    EXPECT_EQ(PrintToFile(strLong.c_str()).size(), 8191u);
}

TEST(FileDesktop, ConsoleOnATerminalGetsAnsiCodes)
{
    int iMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (iMaster < 0 || grantpt(iMaster) != 0 || unlockpt(iMaster) != 0)
    {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    int iSlave = open(ptsname(iMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(iSlave, 0);
    {
        FdRedirect fdredirect(2, iSlave);
        COsFile osfile;
        osfile.ConsolePrint("\x1b[44m\x1b[31mred on blue\x1b[1m!\x1b[0m.");
    }
    // No slave descriptor is open after this, since the redirect has put standard error back. The
    // read below then ends with an error once the output is drained, instead of waiting for more.
    close(iSlave);
    std::string strShown;
    char ach[256];
    ssize_t ssizet = 0;
    while (strShown.size() < 44 && (ssizet = read(iMaster, ach, sizeof(ach))) > 0)
    {
        strShown.append(ach, static_cast<size_t>(ssizet));
    }
    close(iMaster);
    // The codes add up in one attribute: "[44m" on the default gives 37;44, "[31m" keeps the blue
    // background (31;44), "[1m" makes the red bright (91;44), and "[0m" is the bare reset.
    EXPECT_EQ(strShown, "\x1b[0;37;44m\x1b[0;31;44mred on blue\x1b[0;91;44m!\x1b[0m.");
}

TEST(FileDesktop, PromptWritesThePromptAndReadsOneLine)
{
    TqvTempDir tempdir;
    struct Case
    {
        const char* szColour;
        const char* szInput; // null: end of input at once
        const char* szAnswer; // null: no answer
        const char* szStdout;
        const char* szStderr;
    };
    // Without a colour, null or empty, the prompt goes to standard output as it is. With one it
    // goes to standard error with a space added, and the code itself is missing there because the
    // descriptor is a plain file. The answer keeps its line end and stops after the first line.
    const Case acase[] = {
        {"", "yes\nno\n", "yes\n", "Name?", ""},
        {nullptr, nullptr, nullptr, "Name?", ""},
        {"\x1b[32m", "abc", "abc", "", "Name? "},
        {"", "0123456789", "0123456", "Name?", ""}, // the buffer holds 7 characters
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szInput ? c.szInput : "(end of input)");
        int aiPipe[2];
        ASSERT_EQ(pipe(aiPipe), 0);
        if (c.szInput)
        {
            ASSERT_EQ(write(aiPipe[1], c.szInput, std::strlen(c.szInput)), static_cast<ssize_t>(std::strlen(c.szInput)));
        }
        // With the write end closed, a reader sees the end of input after the last byte; otherwise
        // "abc", which has no line end, would leave the prompt waiting.
        close(aiPipe[1]);
        int iOut = open(tempdir.Join("out").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
        int iErr = open(tempdir.Join("err").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
        char szAnswer[8];
        char* szResult = nullptr;
        {
            FdRedirect fdredirectIn(0, aiPipe[0]);
            FdRedirect fdredirectOut(1, iOut);
            FdRedirect fdredirectErr(2, iErr);
            COsFile osfile;
            szResult = osfile.ConsolePrompt(c.szColour, "Name?", szAnswer, sizeof(szAnswer));
            // Whatever stdio read ahead is dropped with the pipe.
            __fpurge(stdin);
        }
        close(aiPipe[0]);
        close(iOut);
        close(iErr);
        if (c.szAnswer)
        {
            ASSERT_EQ(szResult, szAnswer);
            EXPECT_STREQ(szAnswer, c.szAnswer);
        }
        else
        {
            EXPECT_EQ(szResult, nullptr);
        }
        EXPECT_EQ(TqvReadFile(tempdir.Join("out")), c.szStdout);
        EXPECT_EQ(TqvReadFile(tempdir.Join("err")), c.szStderr);
    }
}

// Records the key events and fails the one at a chosen position.
std::vector<std::string> s_vstrKey;
// Position, counted from 0, of the event that fails; -1 matches no position, so nothing fails.
int s_iFailAt = -1;

// The number of events recorded so far is the position of this one. A failing event is recorded
// too, so that a test sees the attempt as well as what follows it.
bool RecordKey(uint32_t a_u32VirtualKey, bool a_blDown)
{
    const char* szName = a_u32VirtualKey == 16 ? "Shift" : a_u32VirtualKey == 17 ? "Ctrl"
                         : a_u32VirtualKey == 18 ? "Alt" : a_u32VirtualKey == 122 ? "F12" : "?";
    bool blFail = static_cast<int>(s_vstrKey.size()) == s_iFailAt;
    s_vstrKey.push_back(std::string(szName) + (a_blDown ? " down" : " up") + (blFail ? " failed" : ""));
    return !blFail;
}

struct ScopedBackend
{
    explicit ScopedBackend(const OsPlatDesktopBackend& a_backend) { OsPlatDesktopBackendSetForTest(&a_backend); }
    ~ScopedBackend() { OsPlatDesktopBackendSetForTest(nullptr); }
};

TEST(FileDesktop, KeysPressAndReleaseTheModifiersAroundTheKey)
{
    OsPlatDesktopBackend backend = OsPlatDesktopBackendGet();
    backend.pfnKey = RecordKey;
    ScopedBackend scopedbackend(backend);
    using V = std::vector<std::string>;
    struct Case
    {
        int32_t i32Key;
        bool blShift, blCtrl, blAlt;
        int iFailAt;
        EOSSTS eossts;
        V vstrKey;
    };
    // Key 2 is refused before any event. Modifiers come up in the order they went down, not in
    // reverse. With a failure at 2, Shift is event 0, Ctrl 1 and "F12 down" 2: F12 was not pressed
    // and gets no "up", but both modifiers do. A failed release, as in the last case, does not
    // stop the remaining ones.
    const Case acase[] = {
        {2, true, true, true, -1, OS_STS_FAILURE, {}},
        {1, false, true, false, -1, OS_STS_SUCCESS, {"Ctrl down", "F12 down", "F12 up", "Ctrl up"}},
        {1, false, false, false, -1, OS_STS_SUCCESS, {"F12 down", "F12 up"}},
        {1, true, true, true, -1, OS_STS_SUCCESS,
         {"Shift down", "Ctrl down", "Alt down", "F12 down", "F12 up", "Shift up", "Ctrl up", "Alt up"}},
        // A failure releases what is held, and nothing more is pressed.
        {1, true, true, false, 2, OS_STS_FAILURE, {"Shift down", "Ctrl down", "F12 down failed", "Shift up", "Ctrl up"}},
        {1, true, false, true, 1, OS_STS_FAILURE, {"Shift down", "Alt down failed", "Shift up"}},
        {1, false, true, false, 0, OS_STS_FAILURE, {"Ctrl down failed"}},
        {1, false, false, true, 2, OS_STS_FAILURE, {"Alt down", "F12 down", "F12 up failed", "Alt up"}},
        {1, true, true, false, 4, OS_STS_FAILURE, {"Shift down", "Ctrl down", "F12 down", "F12 up", "Shift up failed",
                                                  "Ctrl up"}},
    };
    for (const Case& c : acase)
    {
        // Positions are counted from the size of this record, so it must be empty before each
        // case.
        s_vstrKey.clear();
        s_iFailAt = c.iFailAt;
        EXPECT_EQ(OsFileSendKey(static_cast<eosFileKey>(c.i32Key), c.blShift, c.blCtrl, c.blAlt), c.eossts);
        EXPECT_EQ(s_vstrKey, c.vstrKey) << "key " << c.i32Key << " fail at " << c.iFailAt;
    }
}

TEST(FileDesktop, KeysHaveNoBackEndOnThisPlatform)
{
    EXPECT_EQ(OsFileSendKey(OS_FILEKEY_F12, false, true, false), OS_STS_FAILURE);
}

// A folder of stand-in programs that PATH points at for the scope.
class FakePrograms
{
public:
    // PATH names this one folder alone, so a real program of the same name cannot be found. The
    // scripts call /bin/cat and /bin/mv by full path for the same reason.
    FakePrograms() : m_strBin(m_tempdir.Join("bin")), m_env("PATH", m_strBin.c_str())
    {
        mkdir(m_strBin.c_str(), 0755);
    }
    void Add(const std::string& a_strName, const std::string& a_strScript)
    {
        const std::string strPath = m_strBin + "/" + a_strName;
        TqvWriteFile(strPath, "#!/bin/sh\n" + a_strScript);
        chmod(strPath.c_str(), 0755);
    }
    std::string Join(const std::string& a_strName) const { return m_tempdir.Join(a_strName); }

private:
    // Declaration order matters: the folder is built before the path and the PATH change that use
    // it, and is removed only after PATH is restored.
    TqvTempDir m_tempdir;
    std::string m_strBin;
    TqvScopedEnv m_env;
};

TEST(FileDesktop, PrintingHandsTheBytesToLp)
{
    std::string strData(100000, '\0');
    for (size_t sizet = 0; sizet < strData.size(); sizet++)
    {
        // 7 shares no factor with 256, so the data runs through all byte values, zero and line
        // ends included, every 256 bytes.
        strData[sizet] = static_cast<char>(sizet * 7);
    }
    for (int iExit : {0, 1})
    {
        SCOPED_TRACE(iExit);
        FakePrograms fakeprograms;
        // One argument per line in "args" shows where each argument ends, and standard input is
        // copied whole into "data".
        fakeprograms.Add("lp", "printf '%s\\n' \"$@\" > '" + fakeprograms.Join("args") + "'\n/bin/cat > '" +
                                   fakeprograms.Join("data") + "'\nexit " + std::to_string(iExit) + "\n");
        EXPECT_EQ(OsFilePrintRaw("office", strData.data(), static_cast<uint32_t>(strData.size())),
                  iExit ? OS_STS_FAILURE : OS_STS_SUCCESS);
        EXPECT_EQ(TqvReadFile(fakeprograms.Join("args")), "-d\noffice\n-o\nraw\n-t\nMy Document\n");
        EXPECT_TRUE(TqvReadFile(fakeprograms.Join("data")) == strData);
    }
    FakePrograms fakeprogramsNone;
    TqvLogCapture logcapture;
    EXPECT_EQ(OsFilePrintRaw("office", "x", 1), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("LoadLibrary failed...<lp>")) << logcapture.Text();
    EXPECT_EQ(OsFilePrintRaw("", "x", 1), OS_STS_FAILURE);
}

// A spooler that ends without reading its input (a printer that does not
// exist): the write meets a closed pipe. The print fails with 1 and the
// caller lives on, its SIGPIPE handling as it was and nothing left pending.
TEST(FileDesktop, ASpoolerThatEndsAtOnceFailsThePrintAndNeverKillsTheCaller)
{
    const std::string strData(4 * 1024 * 1024, 'p'); // far more than a pipe holds
    for (int iExit : {0, 1})
    {
        SCOPED_TRACE(iExit);
        FakePrograms fakeprograms;
        fakeprograms.Add("lp", "exit " + std::to_string(iExit) + "\n");
        // Even an exit code of 0 counts as a failure here, since the data could not be handed
        // over.
        EXPECT_EQ(OsFilePrintRaw("nosuchprinter", strData.data(), static_cast<uint32_t>(strData.size())),
                  OS_STS_FAILURE);
        struct sigaction sigactionPipe = {};
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sigactionPipe), 0);
        EXPECT_EQ(sigactionPipe.sa_handler, SIG_DFL);
        sigset_t sigsetPending;
        sigpending(&sigsetPending);
        EXPECT_EQ(sigismember(&sigsetPending, SIGPIPE), 0);
        sigset_t sigsetMask;
        pthread_sigmask(SIG_SETMASK, nullptr, &sigsetMask);
        EXPECT_EQ(sigismember(&sigsetMask, SIGPIPE), 0);
    }
}

TEST(FileDesktop, SoundsPlayThroughTheFirstPlayerFound)
{
    struct Case
    {
        std::vector<std::string> vstrPlayers;
        const char* szUsed; // null: none
    };
    const Case acase[] = {
        {{"paplay", "aplay"}, "paplay"},
        {{"aplay"}, "aplay"},
        {{}, nullptr},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szUsed ? c.szUsed : "none");
        // Each case has its own PATH and players, so a player loaded by the case before must not
        // be kept.
        OsFileSoundUnload();
        FakePrograms fakeprograms;
        const std::string strOut = fakeprograms.Join("played");
        for (const std::string& strPlayer : c.vstrPlayers)
        {
            // The record is written under another name and then renamed in the same folder, so the
            // wait below cannot see it half written.
            fakeprograms.Add(strPlayer, "printf '%s\\n' " + strPlayer + " \"$@\" > '" + strOut + ".tmp'\n/bin/mv '" +
                                            strOut + ".tmp' '" + strOut + "'\n");
        }
        TqvLogCapture logcapture;
        COsFile osfile;
        EXPECT_EQ(osfile.PlaySound("/sounds/ding.wav", 0), c.szUsed ? OS_STS_SUCCESS : OS_STS_FAILURE);
        if (!c.szUsed)
        {
            EXPECT_TRUE(logcapture.Contains("LoadLibrary failed...")) << logcapture.Text();
            continue;
        }
        // The player runs on its own; its record shows up when it is done.
        auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(strOut.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < timepointEnd)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The "--" keeps a sound path that starts with a dash from being taken as an option.
        EXPECT_EQ(TqvReadFile(strOut), std::string(c.szUsed) + "\n--\n/sounds/ding.wav\n");
    }
    COsFile osfile;
    EXPECT_EQ(osfile.PlaySound(nullptr, 0), OS_STS_BADARGUMENT);
    OsFileSoundUnload();
}
} // namespace
