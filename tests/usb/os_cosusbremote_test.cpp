// Remote control of a pipe between controllers: two objects of one process
// and two processes (the second one a child test of this program), the
// abandoned pipe of a killed controller, the acknowledged pause, and the
// hand-over of alternate data through the shared file.
#include "os_coscfg.h"
#include "os_cosprocess.h"
#include "os_cosusbremote.h"
#include "os_platclock.h"
#include "os_platsharedfile.h"
#include "os_platsync.h"
#include "tqv_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{
// The ids, the serial number and the pipe all go into the names of the mutex, events and shared
// file, so both sides must pass the same four values to meet.
constexpr uint32_t kVid = 0x04b8;
constexpr uint32_t kPid = 0x0142;
// These pipe numbers select the name parts "interrupt" and "bulkin"; the table in
// NamesOfPipesAndKinds shows the mapping.
constexpr int32_t kPipeInterrupt = 6;
constexpr int32_t kPipeBulkIn = 1;

// A serial number of this test process, so that parallel tests never meet.
std::string Serial()
{
    // A child process has another pid, so it must be handed this text through its environment;
    // calling Serial() there would name different objects.
    return "RC" + std::to_string(getpid());
}

class UsbRemote : public ::testing::Test
{
protected:
    // A failed start is a fatal failure, so the test body is skipped; TearDown still runs.
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override
    {
        // The hand-over tests raise the divisor to 50. Resetting it here also covers a test that
        // left early through an ASSERT, so later tests measure real waiting times.
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
};

int64_t ElapsedMs(int64_t a_llStart)
{
    // The division drops the rest: 900.9 ms counts as 900. The start value must come from
    // OsPlatMonotonicNs too.
    return (OsPlatMonotonicNs() - a_llStart) / 1000000;
}
} // namespace

TEST(UsbRemoteName, NamesOfPipesAndKinds)
{
    struct Case
    {
        uint32_t u32Vid;
        int32_t i32Pipe;
        const char* szSerial;
        const char* szKind;
        bool blOk;
        const char* szName;
    };
    // Pipes 1 to 12 have names, so 0 and 13 test both edges. An empty serial number leaves two
    // underscores in a row, and each dot or slash becomes its percent code.
    const Case acase[] = {
        {0x04b8, 6, "SN1", "mutex", true, "tqv_04b8_0142_SN1_interrupt_mutex"},
        {0x04b8, 12, "SN1", "alternate.shm", true, "tqv_04b8_0142_SN1_bulkoutinterrupt_alternate.shm"},
        {0x04b8, 1, "", "pause_event", true, "tqv_04b8_0142__bulkin_pause_event"},
        {0x104b8, 9, "A", "mutex", true, "tqv_04b8_0142_A_lockout_mutex"},  // low 16 bits
        {0x04b8, 1, "../x/y", "mutex", true, "tqv_04b8_0142_%2E%2E%2Fx%2Fy_bulkin_mutex"}, // no path parts
        {0x04b8, 0, "SN1", "mutex", false, ""},
        {0x04b8, 13, "SN1", "mutex", false, ""},
    };
    for (const Case& c : acase)
    {
        // The buffer starts with junk so that a refused name shows whether the function really
        // emptied it.
        char szName[256] = "junk";
        EXPECT_EQ(c.blOk, OsUsbNamedObjectName(szName, sizeof(szName), c.u32Vid, 0x0142, c.szSerial, c.i32Pipe,
                                               c.szKind))
            << c.szName;
        EXPECT_STREQ(c.szName, szName);
    }
    // The full name would be "tqv_0001_0002_SN_bulkin_mutex", 29 characters and a terminator. In
    // 16 bytes it must be refused, not cut, since shortened names of different pipes could become
    // equal.
    char szShort[16] = "junk";
    EXPECT_FALSE(OsUsbNamedObjectName(szShort, sizeof(szShort), 1, 2, "SN", 1, "mutex"));
    EXPECT_STREQ("", szShort);
}

TEST_F(UsbRemote, PauseResumeAndRefusals)
{
    // One object runs through the whole table, so each row starts from the state the row before
    // left. The order of the rows is part of the test.
    COsUsbRemote osusbremote;
    const std::string strSerial = Serial();
    const char* szSerial = strSerial.c_str();
    struct Step
    {
        uint32_t u32Vid;
        int32_t i32Pipe;
        int32_t i32Op;
        bool blWia;
        EOSSTS eossts;
        // This is the interrupt pipe's flag after the step, even when the step acted on another
        // pipe.
        bool blInterruptPaused;
    };
    // Counting from 0, row 2 shows that the WIA pause of row 0 held nothing: otherwise it would
    // get ALREADYHELD as row 3 does. Row 6 fails on vendor id 0 and must leave the pause standing,
    // which row 7 then ends with the right id.
    const Step astep[] = {
        {kVid, kPipeInterrupt, OS_USBREMOTECONTROL_PAUSE, true, OS_STS_SUCCESS, false},   // WIA: nothing done
        {kVid, kPipeInterrupt, OS_USBREMOTECONTROL_RESUME, false, OS_STS_SUCCESS, false}, // not paused
        {kVid, kPipeInterrupt, OS_USBREMOTECONTROL_PAUSE, false, OS_STS_SUCCESS, true},
        {kVid, kPipeInterrupt, OS_USBREMOTECONTROL_PAUSE, false, OS_STS_ALREADYHELD, true},
        {kVid, kPipeBulkIn, OS_USBREMOTECONTROL_PAUSE, false, OS_STS_SUCCESS, true},      // its own flag
        {kVid, kPipeInterrupt, OS_USBREMOTECONTROL_RESUME, true, OS_STS_SUCCESS, true},   // WIA: nothing done
        {0, kPipeInterrupt, OS_USBREMOTECONTROL_RESUME, false, OS_STS_FAILURE, true},
        {kVid, kPipeInterrupt, OS_USBREMOTECONTROL_RESUME, false, OS_STS_SUCCESS, false},
        {0, kPipeInterrupt, OS_USBREMOTECONTROL_PAUSE, false, OS_STS_FAILURE, false},
        {kVid, kPipeInterrupt, 7, false, OS_STS_FAILURE, false},
        {kVid, 0, OS_USBREMOTECONTROL_PAUSE, false, OS_STS_FAILURE, false},
    };
    int iStep = 0;
    for (const Step& step : astep)
    {
        EXPECT_EQ(step.eossts, osusbremote.Control(step.u32Vid, kPid, szSerial, step.i32Pipe, step.i32Op, 0, nullptr,
                                                   step.blWia))
            << "step " << iStep;
        EXPECT_EQ(step.blInterruptPaused, osusbremote.IsPaused(kPipeInterrupt)) << "step " << iStep;
        ++iStep;
    }
    // Row 4 paused this pipe and no later row resumed it, so the interrupt pipe's resume in row 7
    // must not have touched it.
    EXPECT_TRUE(osusbremote.IsPaused(kPipeBulkIn));

    // The mutex is kept from other users: owner and group only.
    char szName[256];
    char szFile[512];
    ASSERT_TRUE(OsUsbRemoteObjectName(szName, sizeof(szName), kVid, kPid, szSerial, kPipeBulkIn, "mutex"));
    // The object name is not yet the file name: it is mapped first, then looked up in the sync
    // folder with ".mutex" behind it.
    ASSERT_TRUE(OsPlatSyncMapName(szName, szFile, sizeof(szFile)));
    struct stat statMutex = {};
    ASSERT_EQ(0, stat((std::string(OsPlatSyncFolder()) + "/" + szFile + ".mutex").c_str(), &statMutex));
    // The mask removes the file type bits, leaving the permissions alone: read and write for owner
    // and group, nothing for others.
    EXPECT_EQ(0660u, statMutex.st_mode & 0777u);
}

TEST_F(UsbRemote, SecondControllerIsBusyUntilTheFirstResumes)
{
    // Both controllers live in one process and one thread, so the hold must belong to the object.
    // The same object pausing twice gets ALREADYHELD, a different one gets BUSY.
    COsUsbRemote osusbremoteFirst;
    COsUsbRemote osusbremoteSecond;
    const std::string strSerial = Serial();
    ASSERT_EQ(OS_STS_SUCCESS, osusbremoteFirst.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                       OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
    int64_t llStart = OsPlatMonotonicNs();
    EXPECT_EQ(OS_STS_BUSY, osusbremoteSecond.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                     OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
    // BUSY comes only after a wait for the pipe. The lower bound proves that wait, while the upper
    // one leaves room for a slow machine.
    EXPECT_GE(ElapsedMs(llStart), 900);
    EXPECT_LT(ElapsedMs(llStart), 5000);
    // A refused pause must leave the flag clear, or the later pause by this object could not
    // succeed as a new one.
    EXPECT_FALSE(osusbremoteSecond.IsPaused(kPipeInterrupt));
    // A hand-over waits for the pipe as well.
    uint8_t abData[4] = {1, 2, 3, 4};
    EXPECT_EQ(OS_STS_BUSY, osusbremoteSecond.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                     OS_USBREMOTECONTROL_ALTERNATE, 4, abData, false));
    ASSERT_EQ(OS_STS_SUCCESS, osusbremoteFirst.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                       OS_USBREMOTECONTROL_RESUME, 0, nullptr, false));
    EXPECT_EQ(OS_STS_SUCCESS, osusbremoteSecond.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                        OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
}

// Runs in the second process: pauses the pipe and keeps it until killed,
// or hands alternate data over and reports the result.
TEST(UsbRemoteChild, Control)
{
    // The parent test sets both variables. In an ordinary run of the whole program they are
    // missing and the test skips itself.
    const char* szSerial = std::getenv("TQV_TEST_REMOTESERIAL");
    const char* szWhat = std::getenv("TQV_TEST_REMOTEWHAT");
    if (!szSerial || !szWhat)
    {
        GTEST_SKIP() << "runs only as the controlling child";
    }
    // This test has no fixture, so it starts the services itself. The pausing branch never stops
    // them, because it ends by being killed.
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    COsUsbRemote osusbremote;
    if (std::strcmp(szWhat, "pause") == 0)
    {
        EOSSTS eossts = osusbremote.Control(kVid, kPid, szSerial, kPipeInterrupt, OS_USBREMOTECONTROL_PAUSE, 0,
                                            nullptr, false);
        // The parent waits for "paused 0", so a failed pause prints another number and shows up
        // there as a missing text.
        std::printf("paused %d\n", static_cast<int>(eossts));
        // Output that does not go to a terminal is held in a buffer; without the flush the text
        // would stay there while the process sleeps.
        std::fflush(stdout);
        // This is the system call that sleeps until a signal arrives, not a pause of the pipe. It
        // keeps osusbremote alive and holding the pipe.
        pause();
    }
    std::string strData(300, '\0');
    for (size_t sizet = 0; sizet < strData.size(); ++sizet)
    {
        // The values repeat after 251 bytes, not 256: byte 250 holds 250, byte 251 holds 0 and
        // byte 255 holds 4. A shifted copy would therefore show.
        strData[sizet] = static_cast<char>(sizet % 251);
    }
    // Announced before the call, because Control returns only when the data were taken or the wait
    // ran out; the parent must begin to poll meanwhile.
    std::printf("sending\n");
    std::fflush(stdout);
    EOSSTS eossts = osusbremote.Control(kVid, kPid, szSerial, kPipeInterrupt, OS_USBREMOTECONTROL_ALTERNATE,
                                        static_cast<uint32_t>(strData.size()), strData.data(), false);
    std::printf("result %d\n", static_cast<int>(eossts));
    std::fflush(stdout);
    OsServicesStop();
}

TEST_F(UsbRemote, KilledPauserLetsTheOtherSideGoOn)
{
    const std::string strSerial = Serial();
    TqvChild child("UsbRemoteChild.Control", {"TQV_TEST_REMOTESERIAL=" + strSerial, "TQV_TEST_REMOTEWHAT=pause"});
    ASSERT_TRUE(child.WaitFor("paused 0", 30)) << child.Output();
    COsUsbRemote osusbremote;
    // Shows that the child really holds the pipe. Without this, the success after the kill would
    // prove nothing.
    EXPECT_EQ(OS_STS_BUSY, osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                               OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
    // SIGKILL cannot be caught, so neither a resume nor a destructor runs in the child and the
    // pipe is left abandoned.
    child.Kill(SIGKILL);
    int64_t llStart = OsPlatMonotonicNs();
    EXPECT_EQ(OS_STS_SUCCESS, osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                  OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
    // 900 ms is the least a busy pipe costs in SecondControllerIsBusyUntilTheFirstResumes, so
    // staying below it means the wait was not run to its end.
    EXPECT_LT(ElapsedMs(llStart), 900) << "the abandoned pipe is taken at once";
    EXPECT_TRUE(osusbremote.IsPaused(kPipeInterrupt));
}

TEST_F(UsbRemote, AlternateDataReachTheOtherProcess)
{
    const std::string strSerial = Serial();
    // Smaller than the 300 bytes the child sends, so that 44 bytes do not fit and the loss must be
    // reported.
    uint8_t abBuffer[256] = {};
    uint32_t u32Received = 0;
    bool blLost = false;
    OsUsbAlternate osusbalternate{};
    // With no sender yet the answer is NOTFOUND, the status on which the polling loop below relies
    // to mean "try again".
    EXPECT_EQ(OS_STS_NOTFOUND, OsUsbAlternateTake(kVid, kPid, strSerial.c_str(), kPipeInterrupt, abBuffer,
                                                  sizeof(abBuffer), &u32Received, &osusbalternate, &blLost));
    TqvChild child("UsbRemoteChild.Control", {"TQV_TEST_REMOTESERIAL=" + strSerial, "TQV_TEST_REMOTEWHAT=alternate"});
    ASSERT_TRUE(child.WaitFor("sending", 30)) << child.Output();
    EOSSTS eossts = OS_STS_NOTFOUND;
    char szPath[1024];
    ASSERT_TRUE(OsUsbRemoteSharedPath(szPath, sizeof(szPath), kVid, kPid, strSerial.c_str(), kPipeInterrupt));
    mode_t modeFile = 0;
    // At most 400 looks with 10 ms between them, about four seconds. A status other than NOTFOUND
    // ends the loop at once and is judged by the assertion behind it.
    for (int i = 0; i < 400 && eossts == OS_STS_NOTFOUND; ++i)
    {
        struct stat statFile = {};
        if (stat(szPath, &statFile) == 0)
        {
            modeFile = statFile.st_mode & 0777;
        }
        eossts = OsUsbAlternateTake(kVid, kPid, strSerial.c_str(), kPipeInterrupt, abBuffer, sizeof(abBuffer),
                                    &u32Received, &osusbalternate, &blLost);
        // The sender signals only once its file is made, and removes it only
        // after it saw the signal taken: a look before the take may come
        // before the file, a look right after it finds the file still there.
        if (eossts == OS_STS_SUCCESS && stat(szPath, &statFile) == 0)
        {
            modeFile = statFile.st_mode & 0777;
        }
        if (eossts == OS_STS_NOTFOUND)
        {
            OsPlatSleepMs(10);
        }
    }
    ASSERT_EQ(OS_STS_SUCCESS, eossts);
    EXPECT_EQ(0660u, modeFile);
    EXPECT_EQ(256u, u32Received);
    EXPECT_TRUE(blLost);
    // The record keeps the sender's full count of 300 although only 256 bytes were copied, so a
    // receiver can tell how much it missed.
    EXPECT_EQ(300u, osusbalternate.sizetData);
    EXPECT_EQ(kVid, osusbalternate.lVid);
    EXPECT_STREQ(strSerial.c_str(), osusbalternate.szSerialNumber);
    EXPECT_EQ(250, abBuffer[250]);
    EXPECT_EQ(0, abBuffer[251]);
    // The child's result must be awaited before the file is looked for, as the sender removes it
    // inside Control, after the take.
    ASSERT_TRUE(child.WaitFor("result 0", 30)) << child.Output();
    EXPECT_NE(0, access(szPath, F_OK)) << "the sender removes the file";
}

TEST_F(UsbRemote, HandOverNobodyTakesIsWithdrawn)
{
    // Nobody will take these data, so the sender waits until its time-out; the divisor keeps that
    // wait short.
    OsPlatSleepSetDivisorForTest(50);
    const std::string strSerial = Serial();
    COsUsbRemote osusbremote;
    uint8_t abData[8] = {};
    EXPECT_EQ(OS_STS_TIMEOUT, osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeBulkIn,
                                                  OS_USBREMOTECONTROL_ALTERNATE, sizeof(abData), abData, false));
    // The pipe is free again and nothing waits for a receiver.
    char szPath[1024];
    ASSERT_TRUE(OsUsbRemoteSharedPath(szPath, sizeof(szPath), kVid, kPid, strSerial.c_str(), kPipeBulkIn));
    EXPECT_NE(0, access(szPath, F_OK));
    uint32_t u32Received = 0;
    bool blLost = false;
    // The signal must be withdrawn along with the file, or the next receiver would be called to
    // data that are gone. The record pointer may be null when only the data are wanted.
    EXPECT_EQ(OS_STS_NOTFOUND, OsUsbAlternateTake(kVid, kPid, strSerial.c_str(), kPipeBulkIn, abData, 8,
                                                  &u32Received, nullptr, &blLost));
    COsUsbRemote osusbremoteOther;
    // A different object asks, since a pipe still held by the first one would answer it with BUSY.
    EXPECT_EQ(OS_STS_SUCCESS, osusbremoteOther.Control(kVid, kPid, strSerial.c_str(), kPipeBulkIn,
                                                       OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
}

TEST_F(UsbRemote, HandOverRefusesASerialNumberItCannotHoldWhole)
{
    OsPlatSleepSetDivisorForTest(50);
    // Adding as many characters as the whole field has makes the text too long whatever the
    // field's size, with the terminator not even counted.
    const std::string strSerial = Serial() + std::string(sizeof(OsUsbAlternate::szSerialNumber), 'S');
    COsUsbRemote osusbremote;
    uint8_t abData[8] = {};
    EXPECT_EQ(OS_STS_FAILURE, osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeBulkIn,
                                                  OS_USBREMOTECONTROL_ALTERNATE, sizeof(abData), abData, false));
    char szPath[1024];
    // The path can still be built from this long serial number, so the refusal concerns the
    // record's field and not the object names.
    ASSERT_TRUE(OsUsbRemoteSharedPath(szPath, sizeof(szPath), kVid, kPid, strSerial.c_str(), kPipeBulkIn));
    EXPECT_NE(0, access(szPath, F_OK));
    // The pipe is not held by the refused hand-over.
    COsUsbRemote osusbremoteOther;
    EXPECT_EQ(OS_STS_SUCCESS, osusbremoteOther.Control(kVid, kPid, strSerial.c_str(), kPipeBulkIn,
                                                       OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
}

TEST_F(UsbRemote, ReceiverRefusesAFileOfAnotherUser)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to plant a file of another user";
    }
    const std::string strSerial = Serial();
    char szName[256];
    ASSERT_TRUE(OsUsbRemoteObjectName(szName, sizeof(szName), kVid, kPid, strSerial.c_str(), kPipeBulkIn,
                                      "alternate_event"));
    OsPlatSync osplatsync;
    bool blExisted = false;
    // The test plays the sender by hand: event, file, record, and only then the signal, because a
    // receiver reads the file as soon as it sees the event set.
    ASSERT_EQ(OS_PLATSYNC_OK, OsPlatSyncCreateNamed(&osplatsync, OS_PLATSYNC_EVENT, szName, 0660, &blExisted));
    char szPath[1024];
    ASSERT_TRUE(OsUsbRemoteSharedPath(szPath, sizeof(szPath), kVid, kPid, strSerial.c_str(), kPipeBulkIn));
    OsPlatSharedFile osplatsharedfile;
    ASSERT_TRUE(OsPlatSharedFileCreate(&osplatsharedfile, AT_FDCWD, szPath, 200, 0660));
    // An empty serial number and a claim of 50 data bytes; the data area starts right behind this
    // record in the file.
    OsUsbAlternate osusbalternate{kVid, kPid, {}, 50};
    std::memcpy(osplatsharedfile.pvView, &osusbalternate, sizeof(osusbalternate));
    // Any owner but the receiver's own user will do. The mapping made before stays usable, so the
    // record can still be rewritten below.
    ASSERT_EQ(0, chown(szPath, 65534, 65534));
    OsPlatSyncEventSet(&osplatsync);
    uint8_t abBuffer[64];
    uint32_t u32Received = 0;
    bool blLost = false;
    EXPECT_EQ(OS_STS_FAILURE, OsUsbAlternateTake(kVid, kPid, strSerial.c_str(), kPipeBulkIn, abBuffer,
                                                 sizeof(abBuffer), &u32Received, nullptr, &blLost));
    EXPECT_EQ(0u, u32Received);
    // Back to this user: taken, and a data count past the file is cut to it.
    ASSERT_EQ(0, chown(szPath, 0, 0));
    // The record now claims 100000 bytes in a file of 200. The buffer of 4096 is larger than the
    // file, so only the file's real size can limit the count.
    osusbalternate.sizetData = 100000;
    std::memcpy(osplatsharedfile.pvView, &osusbalternate, sizeof(osusbalternate));
    OsPlatSyncEventSet(&osplatsync);
    uint8_t abLarge[4096];
    EXPECT_EQ(OS_STS_SUCCESS, OsUsbAlternateTake(kVid, kPid, strSerial.c_str(), kPipeBulkIn, abLarge,
                                                 sizeof(abLarge), &u32Received, nullptr, &blLost));
    EXPECT_EQ(200u - sizeof(OsUsbAlternate), u32Received);
    OsPlatSharedFileClose(&osplatsharedfile, AT_FDCWD, szPath);
    OsPlatSyncClose(&osplatsync);
}

TEST_F(UsbRemote, PauseWaitsForTheAcknowledgementWhileTheStillImageServiceRuns)
{
    // A process named as the still-image service (the search drops ".exe").
    pid_t pidService = fork();
    // The child must never leave this block, or it would go on running the test a second time. The
    // loop is needed because pause() returns after a handled signal.
    if (pidService == 0)
    {
        prctl(PR_SET_NAME, "stisvc", 0, 0, 0);
        for (;;)
        {
            pause();
        }
    }
    // Must come before the Reaper: after a failed fork the pid is -1, and kill(-1, SIGKILL) would
    // hit every process this user may signal.
    ASSERT_GT(pidService, 0);
    struct Reaper
    {
        pid_t pid;
        // Runs on an early return through an ASSERT as well. A service process left alive would
        // make pauses in later tests wait for an acknowledgement.
        ~Reaper()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pidService};
    const std::string strSerial = Serial();
    char szName[256];
    ASSERT_TRUE(OsUsbRemoteObjectName(szName, sizeof(szName), kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                      "pause_event"));
    OsPlatSync osplatsync;
    bool blExisted = false;
    ASSERT_EQ(OS_PLATSYNC_OK, OsPlatSyncCreateNamed(&osplatsync, OS_PLATSYNC_EVENT, szName, 0660, &blExisted));
    // Wait until the process list shows the renamed child.
    for (int i = 0; i < 200 && OsProcessFind("stisvc.exe", 0, nullptr, 0) != OS_STS_SUCCESS; ++i)
    {
        OsPlatSleepMs(5);
    }
    ASSERT_EQ(OS_STS_SUCCESS, OsProcessFind("stisvc.exe", 0, nullptr, 0));
    // The time Control waits for the acknowledgement, in milliseconds; the check below asks for
    // 350 to allow for coarse timing.
    ASSERT_EQ(OS_STS_SUCCESS, g_poscfg->Set(OS_CFGSECTION_MAIN, 144, "400"));

    // Nobody acknowledges: the pause stands after ForcePauseTimeout and the
    // signal is withdrawn.
    {
        // The block ends this object's life and so frees the pipe; the second block's new object
        // would otherwise get BUSY.
        COsUsbRemote osusbremote;
        int64_t llStart = OsPlatMonotonicNs();
        EXPECT_EQ(OS_STS_SUCCESS, osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                      OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
        EXPECT_GE(ElapsedMs(llStart), 350);
        // The test's own handle finds no signal left, so a paused side that looks later cannot
        // take an outdated one.
        EXPECT_FALSE(OsPlatSyncEventConsume(&osplatsync));
    }
    // The paused side takes the signal: the pause ends its wait early.
    {
        // Far above the 5000 ms checked below, so a return within that limit can only come from
        // the acknowledgement.
        ASSERT_EQ(OS_STS_SUCCESS, g_poscfg->Set(OS_CFGSECTION_MAIN, 144, "20000"));
        std::atomic<bool> blTaken{false};
        std::thread threadPaused([&] {
            // At most 2000 rounds of 5 ms, about ten seconds, so the join ends even when no signal
            // ever comes. The thread starts before Control because Control blocks this one.
            for (int i = 0; i < 2000 && !blTaken; ++i)
            {
                blTaken = OsUsbPauseTake(kVid, kPid, strSerial.c_str(), kPipeInterrupt);
                OsPlatSleepMs(5);
            }
        });
        COsUsbRemote osusbremote;
        int64_t llStart = OsPlatMonotonicNs();
        EXPECT_EQ(OS_STS_SUCCESS, osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeInterrupt,
                                                      OS_USBREMOTECONTROL_PAUSE, 0, nullptr, false));
        EXPECT_LT(ElapsedMs(llStart), 5000);
        // The thread uses blTaken and strSerial by reference, so it must end before they do, and
        // before the result is read.
        threadPaused.join();
        EXPECT_TRUE(blTaken);
    }
    OsPlatSyncClose(&osplatsync);
}
