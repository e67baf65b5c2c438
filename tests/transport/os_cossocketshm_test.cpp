// The shared-memory channel of COsSocket: a two-way channel between a forked
// process and the test moves 10 MB each way intact; one-ring channels carry
// one way; a killed peer ends the other side's waits, reads and writes
// alike, also when it dies holding the ring lock; cancel and time-out.
#include "os_cossocket.h"

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t kBytes = 10u << 20;

uint8_t Byte(uint32_t a_u32Seed, uint32_t a_u32At)
{
    return static_cast<uint8_t>(((a_u32At + a_u32Seed) * 2654435761u) >> 23);
}

// Writes the stream of the seed in pieces of varying size: 0, or the failure.
EOSSTS Send(COsSocket* a_possocket, uint32_t a_u32Seed, uint32_t a_u32Bytes = kBytes)
{
    std::vector<uint8_t> vu8(300000);
    for (uint32_t u32Sent = 0, u32Piece = 1; u32Sent < a_u32Bytes; u32Piece = u32Piece * 7 % 299993 + 1)
    {
        uint32_t u32N = std::min(u32Piece, a_u32Bytes - u32Sent);
        for (uint32_t u32 = 0; u32 < u32N; ++u32)
        {
            vu8[u32] = Byte(a_u32Seed, u32Sent + u32);
        }
        uint32_t u32Written = 0;
        EOSSTS eossts = a_possocket->Write(vu8.data(), u32N, &u32Written, -1, 0);
        if (eossts != OS_STS_SUCCESS || u32Written != u32N)
        {
            return eossts ? eossts : OS_STS_FAILURE;
        }
        u32Sent += u32N;
    }
    return OS_STS_SUCCESS;
}

// Reads the stream of the seed and compares every byte: 0, or the failure.
EOSSTS Receive(COsSocket* a_possocket, uint32_t a_u32Seed, uint32_t a_u32Bytes = kBytes)
{
    std::vector<uint8_t> vu8(65536);
    for (uint32_t u32Received = 0; u32Received < a_u32Bytes;)
    {
        uint32_t u32Read = 0;
        EOSSTS eossts = a_possocket->Read(vu8.data(), static_cast<uint32_t>(vu8.size()), &u32Read, 20000,
                                          OS_SOCKETWAIT_READ, nullptr, nullptr, false);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        for (uint32_t u32 = 0; u32 < u32Read; ++u32)
        {
            if (vu8[u32] != Byte(a_u32Seed, u32Received + u32))
            {
                return OS_STS_BADARGUMENT;
            }
        }
        u32Received += u32Read;
    }
    return OS_STS_SUCCESS;
}

// Sets one byte of a file through a mapping of the test's own.
bool PokeByte(const std::string& a_strPath, off_t a_offAt, uint8_t a_u8)
{
    int iFd = open(a_strPath.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    bool blDone = false;
    if (iFd >= 0 && fstat(iFd, &st) == 0 && st.st_size > a_offAt)
    {
        void* pv = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
        if (pv != MAP_FAILED)
        {
            __atomic_store_n(static_cast<uint8_t*>(pv) + a_offAt, a_u8, __ATOMIC_SEQ_CST);
            munmap(pv, static_cast<size_t>(st.st_size));
            blDone = true;
        }
    }
    if (iFd >= 0)
    {
        close(iFd);
    }
    return blDone;
}

// The byte of a file, read the same way.
int PeekByte(const std::string& a_strPath, off_t a_offAt)
{
    int iFd = open(a_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t u8 = 0;
    ssize_t ss = iFd >= 0 ? pread(iFd, &u8, 1, a_offAt) : -1;
    if (iFd >= 0)
    {
        close(iFd);
    }
    return ss == 1 ? u8 : -1;
}

class SocketShm : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }

    // A two-way channel with a forked peer that connects and then runs the function.
    pid_t Channel(COsSocket* a_possocket, int (*a_pfnPeer)(COsSocket*))
    {
        EXPECT_EQ(a_possocket->SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHMDUPLEX, "test"), OS_STS_SUCCESS);
        char szHost[64] = {};
        char szPort[1100] = {};
        EXPECT_EQ(a_possocket->GetName(szHost, sizeof(szHost), szPort, sizeof(szPort)), OS_STS_SUCCESS);
        EXPECT_STREQ(szHost, "@SHAREDMEMORY");
        EXPECT_NE(std::strchr(szPort, ';'), nullptr);
        const uint64_t u64Parent = static_cast<uint64_t>(getpid());
        pid_t pid = fork();
        if (pid == 0)
        {
            COsSocket ossocket;
            if (ossocket.Connect(OS_SOCKET_HOST_SHAREDMEMORY, szPort, "test", u64Parent, 0, 20000, true) !=
                OS_STS_SUCCESS)
            {
                _exit(90);
            }
            _exit(a_pfnPeer(&ossocket));
        }
        EXPECT_GT(pid, 0);
        EXPECT_EQ(a_possocket->Accept(20000, nullptr, nullptr), OS_STS_SUCCESS);
        return pid;
    }

    static int Wait(pid_t a_pid)
    {
        int iStatus = 0;
        return waitpid(a_pid, &iStatus, 0) == a_pid && WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }

    TqvTempDir m_appdata;
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", m_appdata.Path().c_str()};
};

TEST_F(SocketShm, TenMegabytesEachWayArriveIntact)
{
    COsSocket ossocket;
    // The peer sends its stream, then takes ours (no thread in the forked child).
    pid_t pid = Channel(&ossocket, [](COsSocket* a_possocket) {
        EOSSTS eossts = Send(a_possocket, 1);
        return eossts ? 10 + static_cast<int>(eossts) : 50 + static_cast<int>(Receive(a_possocket, 2));
    });
    EOSSTS eosstsSend = OS_STS_FAILURE;
    std::thread thread([&]() { eosstsSend = Send(&ossocket, 2); });
    EXPECT_EQ(Receive(&ossocket, 1), OS_STS_SUCCESS);
    thread.join();
    EXPECT_EQ(eosstsSend, OS_STS_SUCCESS);
    EXPECT_EQ(Wait(pid), 50);
    char szPort[1100] = {};
    ASSERT_EQ(ossocket.GetName(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    std::string strRead(szPort, std::strchr(szPort, ';') - szPort);
    ossocket.Close(false);
    EXPECT_NE(access(strRead.c_str(), F_OK), 0) << "the ring files go with the channel";
}

TEST_F(SocketShm, AKilledPeerEndsReadsAndWrites)
{
    COsSocket ossocket;
    pid_t pid = Channel(&ossocket, [](COsSocket*) {
        pause();
        return 0;
    });
    uint8_t au8[256];
    uint32_t u32 = 0;
    EXPECT_EQ(ossocket.Read(au8, sizeof(au8), &u32, 50, OS_SOCKETWAIT_READ, nullptr, nullptr, false),
              OS_STS_TIMEOUT);
    kill(pid, SIGKILL);
    EXPECT_EQ(Wait(pid), -1);
    EXPECT_EQ(ossocket.Read(au8, sizeof(au8), &u32, -1, OS_SOCKETWAIT_READ, nullptr, nullptr, false),
              OS_STS_FAILURE);
    // More than the ring holds: the write waits for room that never comes.
    std::vector<uint8_t> vu8(1 << 20, 7);
    EXPECT_EQ(ossocket.Write(vu8.data(), static_cast<uint32_t>(vu8.size()), &u32, -1, 0), OS_STS_FAILURE);
    EXPECT_LT(u32, vu8.size());
}

// The ring lock is a byte of the side area behind the ring (at the ring's
// total, read from header bytes 2 to 5, plus 3): a peer killed while it holds
// it must not keep the other end retrying for the whole busy budget (500
// retries 10 ms apart). The lock byte is set here as such a peer leaves it;
// the peer has written one record, so that the read gets as far as the lock.
TEST_F(SocketShm, APeerThatDiesHoldingTheRingLockEndsTheCall)
{
    for (bool blRead : {true, false})
    {
        SCOPED_TRACE(blRead ? "read" : "write");
        COsSocket ossocket;
        pid_t pid = Channel(&ossocket, [](COsSocket* a_possocket) {
            uint32_t u32Written = 0;
            if (a_possocket->Write("x", 1, &u32Written, -1, 0) != OS_STS_SUCCESS)
            {
                return 1;
            }
            pause();
            return 0;
        });
        char szPort[1100] = {};
        ASSERT_EQ(ossocket.GetName(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
        const std::string strRead(szPort, std::strchr(szPort, ';') - szPort);
        const std::string strWrite(std::strchr(szPort, ';') + 1);
        // The peer's record is in: the counter (byte 18) moved.
        for (int i = 0; i < 2000 && PeekByte(strRead, 18) != 1; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(PeekByte(strRead, 18), 1);
        const std::string& strRing = blRead ? strRead : strWrite;
        int iTotal = 0;
        for (int i = 3; i >= 0; --i)
        {
            iTotal = iTotal * 256 + PeekByte(strRing, 2 + i);
        }
        ASSERT_EQ(iTotal, 131176);
        ASSERT_TRUE(PokeByte(strRing, iTotal + 3, 1));
        kill(pid, SIGKILL);
        EXPECT_EQ(Wait(pid), -1);
        uint8_t au8[16];
        uint32_t u32 = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(blRead ? ossocket.Read(au8, sizeof(au8), &u32, -1, OS_SOCKETWAIT_READ, nullptr, nullptr, false)
                         : ossocket.Write(au8, sizeof(au8), &u32, -1, 0),
                  OS_STS_FAILURE);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        ossocket.Close(false);
    }
}

// ReadString on a shared-memory end reads through the ring: a record whole
// when it fits (the text terminated), else in pieces of the buffer less its
// terminator; nothing within the time-out gives 12, also with a time-out of
// 0. A writing one-ring end has nothing to read it from.
TEST_F(SocketShm, ReadStringReadsThroughTheRing)
{
    COsSocket ossocket;
    pid_t pid = Channel(&ossocket, [](COsSocket* a_possocket) {
        // Waits for the go, then writes two records.
        char sz[8] = {};
        uint32_t u32 = 0;
        if (a_possocket->Read(sz, sizeof(sz), &u32, 20000, OS_SOCKETWAIT_READ, nullptr, nullptr, false) !=
            OS_STS_SUCCESS)
        {
            return 1;
        }
        uint32_t u32Written = 0;
        if (a_possocket->WriteString("<status>ready</status>", &u32Written) != OS_STS_SUCCESS ||
            a_possocket->WriteString("0123456789", &u32Written) != OS_STS_SUCCESS)
        {
            return 2;
        }
        pause();
        return 0;
    });
    char sz[32];
    uint32_t u32 = 77;
    std::memset(sz, 'X', sizeof(sz));
    EXPECT_EQ(ossocket.ReadString(sz, sizeof(sz), &u32, 0), OS_STS_NODATA);
    EXPECT_EQ(u32, 0u);
    EXPECT_EQ(sz[0], 0);
    EXPECT_EQ(ossocket.ReadString(sz, sizeof(sz), &u32, 50), OS_STS_NODATA);
    EXPECT_EQ(u32, 0u);
    uint32_t u32Written = 0;
    ASSERT_EQ(ossocket.WriteString("go", &u32Written), OS_STS_SUCCESS);
    std::memset(sz, 'X', sizeof(sz));
    ASSERT_EQ(ossocket.ReadString(sz, sizeof(sz), &u32, 20000), OS_STS_SUCCESS);
    EXPECT_EQ(u32, 22u);
    EXPECT_STREQ(sz, "<status>ready</status>");
    EXPECT_EQ(sz[sizeof(sz) - 1], 0) << "the buffer is zero-filled";
    // A buffer of 5 takes 4 bytes at a time and stays terminated.
    char sz5[5];
    std::string str;
    for (uint32_t u32Want : {4u, 4u, 2u})
    {
        std::memset(sz5, 'X', sizeof(sz5));
        ASSERT_EQ(ossocket.ReadString(sz5, sizeof(sz5), &u32, 20000), OS_STS_SUCCESS);
        EXPECT_EQ(u32, u32Want);
        EXPECT_EQ(sz5[4], 0);
        str += sz5;
    }
    EXPECT_EQ(str, "0123456789");
    EXPECT_EQ(ossocket.ReadString(sz, sizeof(sz), &u32, 0), OS_STS_NODATA);
    EXPECT_EQ(ossocket.ReadString(sz, 1, &u32, 0), OS_STS_BADARGUMENT);
    kill(pid, SIGKILL);
    Wait(pid);
    ossocket.Close(false);

    // One ring: the reading end reads text, the writing end has nothing to read.
    COsSocket reader;
    ASSERT_EQ(reader.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHMREAD, "text"), OS_STS_SUCCESS);
    char szPort[1100] = {};
    ASSERT_EQ(reader.GetName(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    COsSocket writer;
    ASSERT_EQ(writer.Connect(OS_SOCKET_HOST_SHAREDMEMORY, szPort, "text", 0, 0, 5000, true), OS_STS_SUCCESS);
    ASSERT_EQ(reader.Accept(5000, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(writer.WriteString("one way", &u32Written), OS_STS_SUCCESS);
    ASSERT_EQ(reader.ReadString(sz, sizeof(sz), &u32, 20000), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "one way");
    EXPECT_EQ(writer.ReadString(sz, sizeof(sz), &u32, 0), OS_STS_FAILURE);
}

TEST_F(SocketShm, CancelEndsAWait)
{
    COsSocket ossocket;
    pid_t pid = Channel(&ossocket, [](COsSocket*) {
        pause();
        return 0;
    });
    std::thread thread([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ossocket.Cancel();
    });
    uint8_t au8[16];
    uint32_t u32 = 0;
    EXPECT_EQ(ossocket.Read(au8, sizeof(au8), &u32, -1, OS_SOCKETWAIT_READ, nullptr, nullptr, false),
              OS_STS_CANCELLED);
    thread.join();
    kill(pid, SIGKILL);
    Wait(pid);
}
// A one-ring channel carries one way: type 3 (the creating end reads) or 4
// (it writes), in the log directory's "socket" folder under a generated
// name ("r" or "w" first) or in a given folder under a given name. The
// connecting end is given the creator's path and takes the side the creator
// left free, whatever the name says. The stream passes the ring several
// times over in records larger than the ring, so that both ends wait for
// each other; the other direction answers 3 at both ends.
TEST_F(SocketShm, OneRingChannelsCarryOneWay)
{
    TqvTempDir folder;
    const char* szLog = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY);
    ASSERT_NE(szLog, nullptr);
    const std::string strLogSockets = std::string(szLog) + "/socket";
    struct Case
    {
        const char* szWhat;
        eossockettype eossockettypeMade;
        const char* szPort; // nullptr: generated in the log folder
        char chLetter;      // first letter of a generated name
    };
    const Case acase[] = {
        {"reads, generated name", OS_SOCKETTYPE_SHMREAD, nullptr, 'r'},
        {"writes, generated name", OS_SOCKETTYPE_SHMWRITE, nullptr, 'w'},
        {"reads, a name that starts like a written ring", OS_SOCKETTYPE_SHMREAD, "written.socket", 0},
        {"writes, a name that starts like a read ring", OS_SOCKETTYPE_SHMWRITE, "read.socket", 0},
    };
    constexpr uint32_t u32Bytes = 3u << 20;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        const bool blCreatorReads = c.eossockettypeMade == OS_SOCKETTYPE_SHMREAD;
        COsSocket creator;
        ASSERT_EQ(creator.SocketCreate(c.szPort ? folder.Path().c_str() : nullptr, c.szPort ? c.szPort : "0",
                                       c.eossockettypeMade, "oneway"),
                  OS_STS_SUCCESS);
        char szHost[64] = {};
        char szPort[1100] = {};
        ASSERT_EQ(creator.GetName(szHost, sizeof(szHost), szPort, sizeof(szPort)), OS_STS_SUCCESS);
        EXPECT_STREQ(szHost, "@SHAREDMEMORY");
        const std::string strPath = szPort;
        const std::string strFile = strPath.substr(strPath.rfind('/') + 1);
        if (c.szPort)
        {
            EXPECT_EQ(strPath, folder.Join(c.szPort));
        }
        else
        {
            EXPECT_EQ(strPath.substr(0, strPath.rfind('/')), strLogSockets);
            EXPECT_EQ(strFile[0], c.chLetter);
            EXPECT_NE(strFile.find("oneway_pid" + std::to_string(getpid()) + ".socket"), std::string::npos) << strFile;
        }
        EOSSTS eosstsPeer = OS_STS_FAILURE;
        EOSSTS eosstsPeerWrongWay = OS_STS_FAILURE;
        std::string strPeerName;
        std::thread thread([&]() {
            COsSocket connector;
            if (connector.Connect(OS_SOCKET_HOST_SHAREDMEMORY, strPath.c_str(), "oneway", 0, 0, 5000, true) !=
                OS_STS_SUCCESS)
            {
                return;
            }
            char szPeer[1100] = {};
            connector.GetName(nullptr, 0, szPeer, sizeof(szPeer));
            strPeerName = szPeer;
            uint8_t au8[8];
            uint32_t u32 = 0;
            eosstsPeerWrongWay = blCreatorReads
                                     ? connector.Read(au8, sizeof(au8), &u32, 0, OS_SOCKETWAIT_READ, nullptr, nullptr, true)
                                     : connector.Write(au8, sizeof(au8), &u32, -1, 0);
            eosstsPeer = blCreatorReads ? Send(&connector, 7, u32Bytes) : Receive(&connector, 7, u32Bytes);
            connector.Close(false);
        });
        // Without a peer (it could not connect) there is nothing to exchange.
        const bool blAccepted = creator.Accept(5000, nullptr, nullptr) == OS_STS_SUCCESS;
        EXPECT_TRUE(blAccepted);
        if (blAccepted)
        {
            uint8_t au8[8];
            uint32_t u32 = 0;
            EXPECT_EQ(blCreatorReads
                          ? creator.Write(au8, sizeof(au8), &u32, -1, 0)
                          : creator.Read(au8, sizeof(au8), &u32, 0, OS_SOCKETWAIT_READ, nullptr, nullptr, true),
                      OS_STS_BADARGUMENT);
            EXPECT_EQ(blCreatorReads ? Receive(&creator, 7, u32Bytes) : Send(&creator, 7, u32Bytes), OS_STS_SUCCESS);
        }
        thread.join();
        EXPECT_EQ(eosstsPeer, OS_STS_SUCCESS);
        EXPECT_EQ(eosstsPeerWrongWay, OS_STS_BADARGUMENT);
        EXPECT_EQ(strPeerName, strPath);
        creator.Close(false);
        EXPECT_NE(access(strPath.c_str(), F_OK), 0) << "the ring file goes with the channel";
    }
}

// The ring files in a folder, by name.
std::set<std::string> Rings(const std::string& a_strFolder)
{
    std::set<std::string> setstr;
    if (DIR* pdir = opendir(a_strFolder.c_str()))
    {
        while (struct dirent* pdirent = readdir(pdir))
        {
            std::string str = pdirent->d_name;
            if (str.size() > 7 && str.compare(str.size() - 7, 7, ".socket") == 0)
            {
                setstr.insert(str);
            }
        }
        closedir(pdir);
    }
    return setstr;
}

// The ring of the process in the set ("_pid<N>." in its name), or "".
std::string RingOf(const std::set<std::string>& a_setstr, pid_t a_pid)
{
    std::string strTag = "_pid" + std::to_string(a_pid) + ".";
    for (const std::string& str : a_setstr)
    {
        if (str.find(strTag) != std::string::npos)
        {
            return str;
        }
    }
    return "";
}

TEST_F(SocketShm, ACreateSweepsTheRingsOfDeadCreatorsOnly)
{
    TqvTempDir folder;
    // A forked process creates a ring in the folder and stays until killed.
    auto fnCreator = [&]() {
        int aiPipe[2];
        EXPECT_EQ(pipe(aiPipe), 0);
        pid_t pid = fork();
        if (pid == 0)
        {
            COsSocket ossocket;
            char ch = ossocket.SocketCreate(folder.Path().c_str(), "0", OS_SOCKETTYPE_SHMREAD, "creator") ==
                              OS_STS_SUCCESS
                          ? 'y'
                          : 'n';
            (void)!write(aiPipe[1], &ch, 1);
            pause();
            _exit(0);
        }
        close(aiPipe[1]);
        char ch = 0;
        EXPECT_EQ(read(aiPipe[0], &ch, 1), 1);
        close(aiPipe[0]);
        EXPECT_EQ(ch, 'y');
        return pid;
    };
    pid_t pidDead = fnCreator();
    pid_t pidLive = fnCreator();
    std::string strDead = RingOf(Rings(folder.Path()), pidDead);
    std::string strLive = RingOf(Rings(folder.Path()), pidLive);
    ASSERT_FALSE(strDead.empty());
    ASSERT_FALSE(strLive.empty());
    kill(pidDead, SIGKILL);
    EXPECT_EQ(Wait(pidDead), -1);
    ASSERT_EQ(access(folder.Join(strDead).c_str(), F_OK), 0) << "a killed creator cannot remove its ring";
    // Beside it: the dead creator's ring under a link, and a copy of it owned
    // by another user; neither may be removed (the link's target neither).
    TqvTempDir outside;
    std::string strTarget = outside.Join("target.socket");
    {
        std::ifstream ifs(folder.Join(strDead), std::ios::binary);
        std::ofstream ofsTarget(strTarget, std::ios::binary);
        std::ofstream ofsForeign(folder.Join("foreign.socket"), std::ios::binary);
        std::string strBytes((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
        ofsTarget << strBytes;
        ofsForeign << strBytes;
    }
    ASSERT_EQ(symlink(strTarget.c_str(), folder.Join("link.socket").c_str()), 0);
    bool blForeign = geteuid() == 0 && chown(folder.Join("foreign.socket").c_str(), 65534, 65534) == 0;

    COsSocket ossocket;
    ASSERT_EQ(ossocket.SocketCreate(folder.Path().c_str(), "0", OS_SOCKETTYPE_SHMWRITE, "next"), OS_STS_SUCCESS);
    std::set<std::string> setstr = Rings(folder.Path());
    EXPECT_EQ(setstr.count(strDead), 0u) << "the dead creator's ring is swept";
    EXPECT_EQ(setstr.count(strLive), 1u) << "a live creator's ring stays";
    EXPECT_FALSE(RingOf(setstr, getpid()).empty()) << "the new ring is there";
    EXPECT_EQ(setstr.count("link.socket"), 1u);
    EXPECT_EQ(access(strTarget.c_str(), F_OK), 0);
    if (blForeign)
    {
        EXPECT_EQ(setstr.count("foreign.socket"), 1u) << "another user's file stays";
    }
    unlink(folder.Join("foreign.socket").c_str());
    unlink(folder.Join("link.socket").c_str());
    ossocket.Close(false);
    kill(pidLive, SIGKILL);
    Wait(pidLive);
    unlink(folder.Join(strLive).c_str());
}

size_t FilesWith(const std::string& a_strFolder, const std::string& a_strText)
{
    size_t sizetCount = 0;
    if (DIR* pdir = opendir(a_strFolder.c_str()))
    {
        while (struct dirent* pdirent = readdir(pdir))
        {
            sizetCount += std::strstr(pdirent->d_name, a_strText.c_str()) != nullptr;
        }
        closedir(pdir);
    }
    return sizetCount;
}

// A ring path that does not fit is refused whole: a cut path would name
// another file. Nothing is made in the folder.
TEST_F(SocketShm, ARingPathThatDoesNotFitIsRefused)
{
    TqvTempDir folder;
    const std::string strLong(300, 'n');
    const std::string strRing = folder.Join("r.socket");
    struct Case
    {
        const char* szWhat;
        eossockettype eossockettypeMade;
        std::string strPort;
        std::string strName;
    };
    const Case acase[] = {
        {"generated name", OS_SOCKETTYPE_SHMREAD, "0", strLong},
        {"generated names", OS_SOCKETTYPE_SHMDUPLEX, "0", strLong},
        {"named ring", OS_SOCKETTYPE_SHMWRITE, std::string(600, 'w'), "x"},
        {"second ring", OS_SOCKETTYPE_SHMDUPLEX, strRing + ";" + folder.Path() + "/" + std::string(600, 'w'), "x"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        COsSocket ossocket;
        EXPECT_EQ(ossocket.SocketCreate(folder.Path().c_str(), c.strPort.c_str(), c.eossockettypeMade, c.strName.c_str()),
                  OS_STS_FAILURE);
        EXPECT_EQ(FilesWith(folder.Path(), ""), 2u) << "only . and ..";
    }
    COsSocket ossocket;
    const std::string strPort = strRing + ";" + folder.Path() + "/" + std::string(600, 'w');
    EXPECT_EQ(ossocket.Connect(OS_SOCKET_HOST_SHAREDMEMORY, strPort.c_str(), "x", 0, 0, 0, true), OS_STS_FAILURE);
}

// A log folder that leaves no room for its "socket" folder refuses the
// channel: no "socket" folder is made, swept or filled in the current folder.
TEST_F(SocketShm, ALogFolderWithoutRoomForTheSocketFolderIsRefused)
{
    TqvTempDir folder;
    TqvTempDir tempdirCwd;
    const std::string strDeep = folder.Join(std::string(200, 'd') + "/" + std::string(200, 'e') + "/");
    struct Case
    {
        const char* szWhat;
        size_t sizetLog;
        eossockettype eossockettypeMade;
    } acase[] = {
        {"no room for the separator", OS_PATH_SIZE - 1, OS_SOCKETTYPE_SHMREAD},
        {"no room for the name", OS_PATH_SIZE - 3, OS_SOCKETTYPE_SHMDUPLEX},
        {"no room for all of the name", OS_PATH_SIZE - 7, OS_SOCKETTYPE_SHMWRITE},
    };
    TqvScopedChdir scopedchdir(tempdirCwd.Path());
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string strLog = strDeep + std::string(c.sizetLog - strDeep.size(), 'l');
        TqvScopedCfgItem scopedcfgitem(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, strLog);
        ASSERT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY), strLog.c_str());
        COsSocket ossocket;
        EXPECT_EQ(ossocket.SocketCreate(nullptr, "0", c.eossockettypeMade, "x"), OS_STS_FAILURE);
        EXPECT_EQ(TqvListTree(tempdirCwd.Path()), std::vector<std::string>{});
    }
}

TEST_F(SocketShm, ClosingBothEndsLeavesNoRingOrGroupFile)
{
    COsSocket ossocket;
    pid_t pid = Channel(&ossocket, [](COsSocket* a_possocket) {
        a_possocket->Close(false);
        return 0;
    });
    EXPECT_EQ(Wait(pid), 0);
    char szPort[1100] = {};
    ASSERT_EQ(ossocket.GetName(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    std::string strRing(szPort, std::strchr(szPort, ';') - szPort);
    std::string strFolder = strRing.substr(0, strRing.rfind('/'));
    const char* szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
    ASSERT_NE(szRoot, nullptr);
    const std::string strTag = "test_pid" + std::to_string(getpid());
    EXPECT_EQ(FilesWith(strFolder, strTag), 2u) << "the two rings";
    EXPECT_EQ(FilesWith(szRoot, strTag), 2u) << "a group per ring";
    ossocket.Close(false);
    EXPECT_EQ(FilesWith(strFolder, strTag), 0u);
    EXPECT_EQ(FilesWith(szRoot, strTag), 0u);
}
} // namespace
