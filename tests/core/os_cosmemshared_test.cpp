// Shared memory: views of files and of linked sections, seen from a second
// process (forked, and python3 with mmap and fcntl.lockf), the byte-0 lock,
// delete-on-close, the refusal of planted links, sizes and offsets.
#include "os_cosmem.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmemshared.h"
#include "os_platenv.h"
#include "os_platprocess.h"
#include "os_platsection.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
#define SHARED(mode, name, size, offset, view, lock, flags)                                                        \
    g_posmem->OsMemSharedAlloc((mode), (name), (size), (offset), (view), (lock), (flags), __FILE_NAME__, __LINE__)

bool Exists(const std::string& a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

uint64_t SizeOf(const std::string& a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

// One byte over a pipe between the test and its forked peer.
void Send(int a_iFd, char a_ch)
{
    ASSERT_EQ(write(a_iFd, &a_ch, 1), 1);
}
char Receive(int a_iFd)
{
    char ch = 0;
    return read(a_iFd, &ch, 1) == 1 ? ch : 0;
}

// The services in a scratch application-data folder, with a captured log.
class SharedMem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        ASSERT_NE(g_posmem, nullptr);
        m_plogcapture = std::make_unique<TqvLogCapture>();
        chmod(m_tempdir.Path().c_str(), 0777);
    }
    void TearDown() override
    {
        m_plogcapture.reset();
        OsServicesStop();
    }

    std::string Path(const char* a_szName) const { return m_tempdir.Join(a_szName); }
    std::string LogFolder() const { return g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY); }
    int32_t Blocks() const
    {
        OsMemCounters counters{};
        EXPECT_TRUE(g_posmem->GetCounters(&counters));
        return counters.i32Cc;
    }

    TqvTempDir m_appdata;
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", m_appdata.Path().c_str()};
    TqvTempDir m_tempdir;
    std::unique_ptr<TqvLogCapture> m_plogcapture;
};

// A forked peer maps the temporary file, sees the creator's bytes and lock,
// writes back, takes the lock once it is free, and is the last holder: the
// file goes with it, not with the creator.
TEST_F(SharedMem, ForkedPeerSharesBytesAndLockOfATemporaryFile)
{
    const std::string strFile = Path("temp.shm");
    char* pch = static_cast<char*>(SHARED(OS_SHAREDALLOC_CREATETEMPORARY, strFile.c_str(), 5000, 0, 5000,
                                          OS_SHAREDLOCK_TRY, OS_SHAREDFLAG_KEEPFILE | OS_SHAREDFLAG_MAPALL));
    ASSERT_NE(pch, nullptr);
    EXPECT_EQ(SizeOf(strFile), 65536u); // raised to the granularity (64 KiB)
    EXPECT_EQ(g_posmem->SharedIsLocked(pch, __FILE_NAME__, __LINE__), OS_SHARED_HELD);
    std::strcpy(pch + 100, "hello");
    int aiToChild[2];
    int aiToParent[2];
    ASSERT_EQ(pipe(aiToChild), 0);
    ASSERT_EQ(pipe(aiToParent), 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        int iFailed = 0;
        char* pchPeer = static_cast<char*>(
            SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0));
        // The fork copied the creator's view and its open file (the same open
        // file description, locks and all): let them go, so that this process
        // holds only what it opened itself.
        OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        iFailed |= pchPeer ? 0 : 1;
        if (pchPeer)
        {
            iFailed |= std::strcmp(pchPeer + 100, "hello") == 0 ? 0 : 2;
            iFailed |= g_posmem->SharedLock(pchPeer, __FILE_NAME__, __LINE__) == OS_SHARED_NOTHELD ? 0 : 4;
            std::strcpy(pchPeer + 200, "world");
        }
        write(aiToParent[1], "a", 1);
        if (Receive(aiToChild[0]) == 'b' && pchPeer)
        {
            iFailed |= g_posmem->SharedLock(pchPeer, __FILE_NAME__, __LINE__) == OS_SHARED_HELD ? 0 : 8;
        }
        if (Receive(aiToChild[0]) == 'c' && pchPeer)
        {
            iFailed |= Exists(strFile) ? 0 : 16; // the creator has gone, this holder keeps it
            OsMemFree(pchPeer, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
            iFailed |= Exists(strFile) ? 32 : 0;
        }
        _exit(iFailed);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Receive(aiToParent[0]), 'a');
    EXPECT_STREQ(pch + 200, "world");
    EXPECT_EQ(g_posmem->SharedUnlock(pch, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    Send(aiToChild[1], 'b');
    OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_TRUE(Exists(strFile));
    Send(aiToChild[1], 'c');
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_FALSE(Exists(strFile));
    for (int iFd : {aiToChild[0], aiToChild[1], aiToParent[0], aiToParent[1]})
    {
        close(iFd);
    }
}

// python3 as the peer: mmap sees the bytes, fcntl.lockf on byte 0 is refused
// while the view holds the lock and granted after SharedUnlock; while python
// holds it, SharedLock answers 10.
TEST_F(SharedMem, PythonPeerSeesBytesAndTheByteZeroLock)
{
    const std::string strFile = Path("python.shm");
    char* pch = static_cast<char*>(SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_TRY,
                                          OS_SHAREDFLAG_NOLINK));
    ASSERT_NE(pch, nullptr);
    ASSERT_EQ(g_posmem->SharedIsLocked(pch, __FILE_NAME__, __LINE__), OS_SHARED_HELD);
    std::memcpy(pch + 16, "tqv-bytes", 9);
    const char* szScript = R"(
import fcntl, mmap, os, sys
f = open(sys.argv[1], 'r+b')
m = mmap.mmap(f.fileno(), 4096)
def lock():
    try:
        fcntl.lockf(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        return 'taken'
    except OSError:
        return 'busy'
m[64:70] = b'python'
print(m[16:25].decode(), lock(), flush=True)
sys.stdin.readline()
print(lock(), flush=True)
sys.stdin.readline()
)";
    std::string strPython;
    ASSERT_TRUE(OsPlatProcessResolve("python3", &strPython));
    OsPlatChildStart start;
    start.szProgram = strPython.c_str();
    start.vstrArgv = {"python3", "-c", szScript, strFile};
    start.vstrEnv = OsPlatEnvBlock();
    start.blStdio = true;
    OsPlatChild child;
    ASSERT_TRUE(OsPlatProcessStart(start, &child));
    auto ReadLine = [&]() {
        std::string str;
        char ch = 0;
        while (true)
        {
            struct pollfd pfd{child.iFdOut, POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0 || read(child.iFdOut, &ch, 1) != 1 || ch == '\n')
            {
                return str;
            }
            str += ch;
        }
    };
    EXPECT_EQ(ReadLine(), "tqv-bytes busy");
    EXPECT_EQ(std::string(pch + 64, 6), "python");
    EXPECT_EQ(g_posmem->SharedUnlock(pch, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    ASSERT_EQ(write(child.iFdIn, "\n", 1), 1);
    EXPECT_EQ(ReadLine(), "taken");
    EXPECT_EQ(g_posmem->SharedLock(pch, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    ASSERT_EQ(write(child.iFdIn, "\n", 1), 1);
    OsPlatProcessWaitEnd(child, 20000);
    EXPECT_EQ(OsPlatProcessReap(&child), 0);
    OsPlatProcessClosePipes(&child);
    EXPECT_EQ(g_posmem->SharedLock(pch, __FILE_NAME__, __LINE__), OS_SHARED_HELD);
    OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_TRUE(Exists(strFile)); // not temporary
}

// A temporary creation in the page-file mode makes a section and stores its
// link in the file; a forked process follows the link to the same memory.
TEST_F(SharedMem, LinkedSectionIsReachedFromAnotherProcess)
{
    const std::string strFile = Path("linked.shm");
    char* pch = static_cast<char*>(
        SHARED(OS_SHAREDALLOC_CREATETEMPORARY, strFile.c_str(), 10000, 0, 10000, OS_SHAREDLOCK_NONE, 0));
    ASSERT_NE(pch, nullptr);
    const std::string strLink = TqvReadFile(strFile);
    char szPid[64];
    std::snprintf(szPid, sizeof(szPid), "\t<pid>%llx</pid>\t", static_cast<unsigned long long>(getpid()));
    EXPECT_EQ(strLink.rfind("<osmem>\n", 0), 0u) << strLink;
    EXPECT_NE(strLink.find(szPid), std::string::npos) << strLink;
    EXPECT_NE(strLink.find("<maxsize>65536</maxsize></osmem>\n"), std::string::npos) << strLink;
    EXPECT_LT(strLink.size(), 256u);
    EXPECT_EQ(strLink.back(), '\0');
    std::strcpy(pch + 9000, "from the creator");
    pid_t pid = fork();
    if (pid == 0)
    {
        char* pchPeer =
            static_cast<char*>(SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0));
        if (!pchPeer)
        {
            _exit(1);
        }
        int iResult = std::strcmp(pchPeer + 9000, "from the creator") == 0 ? 0 : 2;
        std::strcpy(pchPeer + 12000, "from the peer");
        OsMemFree(pchPeer, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        _exit(iResult);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_EQ(WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, 0);
    EXPECT_STREQ(pch + 12000, "from the peer");
    OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_FALSE(Exists(strFile));
}

// Link texts are outside input: each bad one is refused with its line, and
// the good one (same text, owner and size) is accepted.
TEST_F(SharedMem, LinkTextsAreCheckedBeforeUse)
{
    const std::string strCreator = Path("creator.shm");
    char* pch = static_cast<char*>(
        SHARED(OS_SHAREDALLOC_CREATETEMPORARY, strCreator.c_str(), 8192, 0, 8192, OS_SHAREDLOCK_NONE, 0));
    ASSERT_NE(pch, nullptr);
    const std::string strLink = TqvReadFile(strCreator);
    size_t sizetAt = strLink.find("<maphandle>") + 11;
    int iSection = static_cast<int>(std::strtol(strLink.c_str() + sizetAt, nullptr, 16));
    int iPlain = open(strCreator.c_str(), O_RDONLY | O_CLOEXEC); // a descriptor that is no section
    ASSERT_GE(iPlain, 0);
    struct Case
    {
        unsigned long long ullPid;
        int iHandle;
        const char* szSize;
        const char* szLine; // expected line; null: accepted
    };
    const unsigned long long ullSelf = static_cast<unsigned long long>(getpid());
    const Case acase[] = {
        {ullSelf, iSection, "8192", nullptr},
        {ullSelf, iSection, "4096", nullptr}, // a smaller size is covered
        {ullSelf, iSection, "131072", "the section is shorter than the link says"},
        {ullSelf, iSection, "3000000000", "failed to convert maxsize"},
        {0, iSection, "8192", "failed to convert pid"},
        {ullSelf, 0, "8192", "failed to convert maphandle"},
        {ullSelf, iPlain, "8192", "DuplicateHandle failed"},
        {0x3FFFFFFF, iSection, "8192", "OpenProcess failed"},
    };
    int iCase = 0;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(iCase);
        const std::string strFile = Path(("link" + std::to_string(iCase++)).c_str());
        char szText[256];
        std::snprintf(szText, sizeof(szText),
                      "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%s</maxsize></osmem>\n", c.ullPid,
                      reinterpret_cast<void*>(static_cast<intptr_t>(c.iHandle)), c.szSize);
        TqvWriteFile(strFile, std::string(szText, std::strlen(szText) + 1));
        m_plogcapture->Clear();
        void* pv = SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0);
        if (c.szLine)
        {
            EXPECT_EQ(pv, nullptr);
            EXPECT_TRUE(m_plogcapture->Contains(c.szLine)) << m_plogcapture->Text();
        }
        else
        {
            ASSERT_NE(pv, nullptr);
            static_cast<char*>(pch)[10] = 'q';
            EXPECT_EQ(static_cast<char*>(pv)[10], 'q');
            OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        }
    }
    close(iPlain);
    OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// A section of another user's process, named by that user's link file, and
// the same user trying to shrink it under our view afterwards: taken only
// when it is sealed against shrinking, so the cut fails and the view never
// faults. An unsealed one is refused with a log line.
TEST_F(SharedMem, AnotherUsersSectionIsTakenOnlyWhenSealedAgainstShrinking)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "a process of another user needs root";
    }
    // The peer (nobody): makes a section of 64 KiB beginning "hello", seals
    // it when asked, writes the link text and answers "shrink" with the cut's outcome.
    const char* szPeer = R"(
import fcntl, mmap, os, sys
path, sealed = sys.argv[1], sys.argv[2] == '1'
fd = os.memfd_create('tqvsection.peer', os.MFD_ALLOW_SEALING)
os.ftruncate(fd, 65536)
view = mmap.mmap(fd, 65536)
view[0:5] = b'hello'
if sealed:
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK)
text = '<osmem>\n\t<pid>%x</pid>\t<maphandle>0x%x</maphandle>\n<maxsize>%d</maxsize></osmem>\n' % (os.getpid(), fd, 65536)
with open(path, 'wb') as f:
    f.write(text.encode() + b'\0')
print('ready', flush=True)
for line in sys.stdin:
    try:
        os.ftruncate(fd, 0)
        print('shrunk', flush=True)
    except OSError:
        print('refused', flush=True)
)";
    for (bool blSealed : {true, false})
    {
        SCOPED_TRACE(blSealed ? "sealed" : "not sealed");
        const std::string strLink = Path(blSealed ? "sealed.shm" : "unsealed.shm");
        TqvChild child("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", szPeer, strLink,
                        blSealed ? "1" : "0"},
                       {}, true);
        ASSERT_TRUE(child.WaitFor("ready", 30)) << child.Output();
        m_plogcapture->Clear();
        auto* pch = static_cast<volatile char*>(SHARED(OS_SHAREDALLOC_OPEN, strLink.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0));
        if (!blSealed)
        {
            EXPECT_EQ(pch, nullptr);
            EXPECT_TRUE(m_plogcapture->Contains("mem>>> link refused, the section is not sealed against shrinking"))
                << m_plogcapture->Text();
            continue;
        }
        ASSERT_NE(pch, nullptr) << m_plogcapture->Text();
        ASSERT_TRUE(child.Send("shrink"));
        ASSERT_TRUE(child.WaitFor("refused", 30)) << child.Output();
        // The whole view is still there: a cut section would fault here.
        EXPECT_EQ(std::string(const_cast<const char*>(pch), 5), "hello");
        pch[65535] = 'z';
        EXPECT_EQ(pch[65535], 'z');
        OsMemFree(const_cast<char*>(pch), __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    }

    // The sections made here are sealed: even their maker cannot cut them.
    int iSection = OsPlatSectionCreate("sealed", 4096);
    ASSERT_GE(iSection, 0);
    EXPECT_NE(fcntl(iSection, F_GET_SEALS) & F_SEAL_SHRINK, 0);
    EXPECT_NE(ftruncate(iSection, 0), 0);
    close(iSection);
}

// A plain file of another user is never mapped (the owner could cut it under
// the view): refused with a log line, and its owner cutting it afterwards
// harms nothing. The same kind of file of this user is mapped as before.
TEST_F(SharedMem, AnotherUsersPlainFileIsNotMapped)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "a file of another user needs root";
    }
    const std::string strForeign = Path("foreign-data.shm");
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 0, [&]() {
                  TqvWriteFile(strForeign, std::string(65536, 'n'));
                  return chmod(strForeign.c_str(), 0666);
              }),
              0);
    for (uint32_t u32Flags : {0u, static_cast<uint32_t>(OS_SHAREDFLAG_READONLY), static_cast<uint32_t>(OS_SHAREDFLAG_COPYONWRITE)})
    {
        SCOPED_TRACE(u32Flags);
        m_plogcapture->Clear();
        void* pv = SHARED(OS_SHAREDALLOC_OPEN, strForeign.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE,
                          u32Flags | OS_SHAREDFLAG_NOLINK);
        EXPECT_EQ(pv, nullptr);
        EXPECT_TRUE(m_plogcapture->Contains("mem>>> file of another user not mapped...<" + strForeign + "> 65534"))
            << m_plogcapture->Text();
        if (pv)
        {
            OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
        }
    }
    // The owner cuts it: nothing of ours maps it, so nothing faults.
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 0, [&]() { return truncate(strForeign.c_str(), 0); }), 0);

    const std::string strOwn = Path("own-data.shm");
    TqvWriteFile(strOwn, std::string(65536, 'o'));
    void* pv = SHARED(OS_SHAREDALLOC_OPEN, strOwn.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_NOLINK);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(static_cast<char*>(pv)[65535], 'o');
    OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// A link planted by another user names a process of ours: refused, while the
// very same text in a file of our own is followed.
TEST_F(SharedMem, LinkPlantedByAnotherUserIsRefused)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "planting a file as another user needs root";
    }
    const std::string strCreator = Path("victim.shm");
    char* pch = static_cast<char*>(
        SHARED(OS_SHAREDALLOC_CREATETEMPORARY, strCreator.c_str(), 8192, 0, 8192, OS_SHAREDLOCK_NONE, 0));
    ASSERT_NE(pch, nullptr);
    const std::string strLink = TqvReadFile(strCreator);
    const std::string strPlanted = Path("planted.shm");
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 022, [&]() {
                  TqvWriteFile(strPlanted, strLink);
                  return Exists(strPlanted) ? 0 : 1;
              }),
              0);
    m_plogcapture->Clear();
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_OPEN, strPlanted.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0), nullptr);
    EXPECT_TRUE(m_plogcapture->Contains("link refused, its process belongs to another user than the file"))
        << m_plogcapture->Text();
    const std::string strOwn = Path("own.shm");
    TqvWriteFile(strOwn, strLink);
    void* pv = SHARED(OS_SHAREDALLOC_OPEN, strOwn.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0);
    ASSERT_NE(pv, nullptr);
    OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// A name in the open folder that is a second name of a file elsewhere is
// neither mapped nor replaced, and a create never replaces the contents of
// another user's file there.
TEST_F(SharedMem, PlantedFilesAreNotMappedOrReplaced)
{
    const std::string strElsewhere = m_appdata.Join("elsewhere.txt");
    TqvWriteFile(strElsewhere, "kept as it is");
    const std::string strLinked = Path("linked.shm");
    ASSERT_EQ(link(strElsewhere.c_str(), strLinked.c_str()), 0);
    for (eossharedalloc eossharedalloc : {OS_SHAREDALLOC_OPEN, OS_SHAREDALLOC_OPENORCREATE, OS_SHAREDALLOC_CREATE})
    {
        SCOPED_TRACE(static_cast<int>(eossharedalloc));
        EXPECT_EQ(SHARED(eossharedalloc, strLinked.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_NOLINK),
                  nullptr);
        EXPECT_EQ(TqvReadFile(strElsewhere), "kept as it is");
        EXPECT_TRUE(Exists(strLinked));
    }

    if (geteuid() != 0)
    {
        GTEST_SKIP() << "planting a file as another user needs root";
    }
    const std::string strForeign = Path("foreign.shm");
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 0, [&]() {
                  TqvWriteFile(strForeign, "nobody's text");
                  return chmod(strForeign.c_str(), 0666);
              }),
              0);
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_CREATE, strForeign.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE, 0), nullptr);
    EXPECT_EQ(TqvReadFile(strForeign), "nobody's text");
    // A file of this user is replaced as before.
    const std::string strOwn = Path("own.shm");
    TqvWriteFile(strOwn, "old text");
    void* pv = SHARED(OS_SHAREDALLOC_CREATE, strOwn.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE, 0);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(static_cast<char*>(pv)[0], 0);
    OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// Two views of one file in one process are two holders: the byte-0 lock
// excludes between them, and the answers follow the calls.
TEST_F(SharedMem, ByteZeroLockAnswers)
{
    const std::string strFile = Path("lock.shm");
    void* pvA = SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_TRYIFCREATED, 0);
    void* pvB = SHARED(OS_SHAREDALLOC_OPENORCREATE, strFile.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_TRYIFCREATED, 0);
    ASSERT_NE(pvA, nullptr);
    ASSERT_NE(pvB, nullptr);
    EXPECT_EQ(g_posmem->SharedIsLocked(pvA, __FILE_NAME__, __LINE__), OS_SHARED_HELD);  // created it
    EXPECT_EQ(g_posmem->SharedIsLocked(pvB, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD); // opened it
    EXPECT_EQ(g_posmem->SharedLock(pvB, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    EXPECT_EQ(g_posmem->SharedLock(pvA, __FILE_NAME__, __LINE__), OS_SHARED_HELD);
    EXPECT_EQ(g_posmem->SharedUnlock(pvA, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    EXPECT_EQ(g_posmem->SharedLock(pvB, __FILE_NAME__, __LINE__), OS_SHARED_HELD);
    EXPECT_EQ(g_posmem->SharedLock(pvA, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    // Releasing the holder's view frees the lock for the other.
    OsMemFree(pvB, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(g_posmem->SharedLock(pvA, __FILE_NAME__, __LINE__), OS_SHARED_HELD);

    EXPECT_EQ(g_posmem->SharedLock(nullptr, __FILE_NAME__, __LINE__), 1);
    int iLocal = 0;
    m_plogcapture->Clear();
    EXPECT_EQ(g_posmem->SharedLock(&iLocal, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> Manage didn't find mapping..."));
    void* pvHeap = OS_MEM_ALLOC(16);
    EXPECT_EQ(g_posmem->SharedIsLocked(pvHeap, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> This isn't a memory mapped pointer..."));
    OS_MEM_FREE(pvHeap);
    // Flush and check answer 0 whatever the address; only a stranger is logged.
    m_plogcapture->Clear();
    EXPECT_EQ(g_posmem->SharedFlush(pvA), 0);
    EXPECT_EQ(g_posmem->SharedCheck(pvA), 0);
    EXPECT_FALSE(m_plogcapture->Contains("didn't find"));
    EXPECT_EQ(g_posmem->SharedCheck(&iLocal), 0);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> Manage didn't find mapping..."));
    OsMemFree(pvA, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// A view at an offset points that far into the file; the settings tell the
// view's numbers; an unnamed section is plain shared memory.
TEST_F(SharedMem, ViewAtAnOffsetAndSettings)
{
    const std::string strFile = Path("offset.shm");
    std::string strData(200000, 0);
    for (size_t sizet = 0; sizet < strData.size(); ++sizet)
    {
        strData[sizet] = static_cast<char>(sizet * 7 + sizet / 251);
    }
    TqvWriteFile(strFile, strData);
    const int32_t i32Blocks = Blocks();
    auto* pu8 = static_cast<uint8_t*>(
        SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 70000, 1000, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_READONLY));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(std::memcmp(pu8, strData.data() + 70000, 1000), 0);
    OsMemSettings settings;
    ASSERT_EQ(g_posmem->SharedGetSettings(pu8, &settings, false), 0);
    EXPECT_EQ(settings.pvView, pu8);
    EXPECT_EQ(settings.i32Type, OS_MEMTYPE_MEMORYMAP);
    EXPECT_EQ(settings.u32Size, 200000u);
    EXPECT_EQ(settings.u32ViewOffset, 70000u);
    EXPECT_EQ(settings.u32ViewSize, 1000u);
    EXPECT_STREQ(settings.szName, strFile.c_str());
    OsMemSettings byname;
    ASSERT_EQ(g_posmem->SharedGetSettingsByName(strFile.c_str(), &byname, false), 0);
    EXPECT_EQ(std::memcmp(&byname, &settings, sizeof(settings)), 0);
    m_plogcapture->Clear();
    EXPECT_EQ(g_posmem->SharedGetSettingsByName("nothing", &byname, false), 1);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> Manage didn't find mapping...<nothing>"));
    // A call without its key or its output answers 1 and names what is missing.
    struct BadCall
    {
        int32_t i32Result;
        const char* szLine;
    };
    const BadCall abadcall[] = {
        {g_posmem->SharedGetSettings(nullptr, &settings, false), "mem>>> a_pvMem is NULL..."},
        {g_posmem->SharedGetSettings(pu8, nullptr, false), "mem>>> a_posmemsettings is NULL..."},
        {g_posmem->SharedGetSettingsByName(nullptr, &byname, false), "mem>>> a_szFile is NULL..."},
        {g_posmem->SharedGetSettingsByName(strFile.c_str(), nullptr, false), "mem>>> a_posmemsettings is NULL..."},
    };
    for (const BadCall& badcall : abadcall)
    {
        EXPECT_EQ(badcall.i32Result, 1) << badcall.szLine;
        EXPECT_TRUE(m_plogcapture->Contains(badcall.szLine)) << badcall.szLine;
    }
    // Remapping moves the view within the file.
    pu8 = static_cast<uint8_t*>(g_posmem->Remap(pu8, 150000, 500, __FILE_NAME__, __LINE__, true, 0));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(std::memcmp(pu8, strData.data() + 150000, 500), 0);
    ASSERT_EQ(g_posmem->SharedGetSettings(pu8, &settings, true), 0);
    EXPECT_EQ(settings.u32ViewOffset, 150000u);
    EXPECT_EQ(settings.u32ViewSize, 500u);
    OsMemFree(pu8, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(SizeOf(strFile), 200000u);

    auto* pchUnnamed = static_cast<char*>(SHARED(OS_SHAREDALLOC_CREATE, nullptr, 10000, 0, 10000, OS_SHAREDLOCK_TRY, 0));
    ASSERT_NE(pchUnnamed, nullptr);
    pchUnnamed[9999] = 1;
    EXPECT_EQ(g_posmem->SharedIsLocked(pchUnnamed, __FILE_NAME__, __LINE__), OS_SHARED_NOTHELD);
    OsMemFree(pchUnnamed, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(Blocks(), i32Blocks) << "every view was counted out again";
}

// A view never reaches past the file, sizes above 2 GiB are refused, and a
// small file that is no link is mapped itself.
TEST_F(SharedMem, ViewsStayInsideTheirFile)
{
    const std::string strSmall = Path("small.txt");
    TqvWriteFile(strSmall, "not a link, just text");
    m_plogcapture->Clear();
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_OPEN, strSmall.c_str(), 8192, 0, -1, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_READONLY),
              nullptr);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> CreateFileMapping failed...<" + strSmall + ">"));
    auto* pch = static_cast<char*>(
        SHARED(OS_SHAREDALLOC_OPEN, strSmall.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_READONLY));
    ASSERT_NE(pch, nullptr);
    EXPECT_EQ(std::string(pch, 21), "not a link, just text");
    OsMemSettings settings;
    ASSERT_EQ(g_posmem->SharedGetSettings(pch, &settings, false), 0);
    EXPECT_EQ(settings.u32ViewSize, 21u);
    OsMemFree(pch, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);

    m_plogcapture->Clear();
    const std::string strBig = Path("big.shm");
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_CREATE, strBig.c_str(), 0x80000000ll, 0, 4096, OS_SHAREDLOCK_NONE, 0), nullptr);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> size above 2 GiB refused"));
    EXPECT_FALSE(Exists(strBig));
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_CREATE, strBig.c_str(), 4096, 0, 0, OS_SHAREDLOCK_NONE, 0), nullptr);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN..."));
}

// Cutting a file that another holder maps would make its pages fault: the
// cut waits until this view is the only holder.
TEST_F(SharedMem, ShrinkOnlyAsTheOnlyHolder)
{
    const std::string strFile = Path("shrink.shm");
    void* pvA = SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 4 * 65536, 0, 65536, OS_SHAREDLOCK_NONE, 0);
    void* pvB = SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0);
    ASSERT_NE(pvA, nullptr);
    ASSERT_NE(pvB, nullptr);
    m_plogcapture->Clear();
    pvA = g_posmem->Remap(pvA, 0, 4096, __FILE_NAME__, __LINE__, true, 65536);
    ASSERT_NE(pvA, nullptr);
    EXPECT_EQ(SizeOf(strFile), 4u * 65536);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> file not cut, another process maps it"));
    static_cast<char*>(pvB)[3 * 65536 + 5] = 'x'; // still mapped, no fault
    OsMemFree(pvB, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    pvA = g_posmem->Remap(pvA, 0, 4096, __FILE_NAME__, __LINE__, true, 1000);
    ASSERT_NE(pvA, nullptr);
    EXPECT_EQ(SizeOf(strFile), 65536u); // raised to 64 KiB
    OsMemSettings settings;
    ASSERT_EQ(g_posmem->SharedGetSettings(pvA, &settings, false), 0);
    EXPECT_EQ(settings.u32Size, 1000u);
    OsMemFree(pvA, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);

    // Replacing the contents (creation over an existing file) is refused the same way.
    void* pvC = SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0);
    ASSERT_NE(pvC, nullptr);
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE, 0), nullptr);
    EXPECT_EQ(SizeOf(strFile), 65536u);
    OsMemFree(pvC, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);

    // The cut at release (flag 0x80) brings a grown file back to the view's
    // size, again only when no other holder maps it.
    const std::string strCut = Path("cut.shm");
    void* pvD = SHARED(OS_SHAREDALLOC_OPENORCREATE, strCut.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE,
                       OS_SHAREDFLAG_CUTATRELEASE | OS_SHAREDFLAG_FLUSHATRELEASE);
    void* pvE = SHARED(OS_SHAREDALLOC_OPENORCREATE, strCut.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE,
                       OS_SHAREDFLAG_CUTATRELEASE);
    ASSERT_NE(pvD, nullptr);
    ASSERT_NE(pvE, nullptr);
    ASSERT_EQ(truncate(strCut.c_str(), 100000), 0);
    OsMemFree(pvD, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(SizeOf(strCut), 100000u);
    OsMemFree(pvE, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(SizeOf(strCut), 65536u); // the view's size: 4,096 raised to the granularity
}

// The file offset of the mapping that holds the address (from
// /proc/self/maps), or -1.
long long MappingOffsetOf(const void* a_pv)
{
    std::ifstream stream("/proc/self/maps");
    const uintptr_t uptr = reinterpret_cast<uintptr_t>(a_pv);
    for (std::string str; std::getline(stream, str);)
    {
        unsigned long long ullStart = 0;
        unsigned long long ullEnd = 0;
        unsigned long long ullOffset = 0;
        if (std::sscanf(str.c_str(), "%llx-%llx %*s %llx", &ullStart, &ullEnd, &ullOffset) == 3 && uptr >= ullStart &&
            uptr < ullEnd)
        {
            return static_cast<long long>(ullOffset);
        }
    }
    return -1;
}

// A view at offset 70,000 points 70,000 bytes into the file, while the view
// itself starts at the granularity boundary below it (65,536, not the page).
TEST_F(SharedMem, AViewStartsOnTheGranularityBelowItsOffset)
{
    const std::string strFile = Path("offset.shm");
    std::string strBytes(200000, '\0');
    for (size_t sizet = 0; sizet < strBytes.size(); ++sizet)
    {
        strBytes[sizet] = static_cast<char>(sizet * 7 + sizet / 256);
    }
    TqvWriteFile(strFile, strBytes);
    EXPECT_EQ(g_posmem->GetAllocationGranularity(), 65536u);
    const char* pch =
        static_cast<const char*>(SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 70000, 100, OS_SHAREDLOCK_NONE, 0));
    ASSERT_NE(pch, nullptr);
    EXPECT_EQ(std::string(pch, 100), strBytes.substr(70000, 100));
    EXPECT_EQ(MappingOffsetOf(pch), 65536);
    EXPECT_EQ(MappingOffsetOf(pch - (70000 - 65536)), 65536) << "the view begins 4,464 bytes before the pointer";
    OsMemSettings settings;
    ASSERT_EQ(g_posmem->SharedGetSettings(pch, &settings, false), 0);
    EXPECT_EQ(settings.u32ViewOffset, 70000u);
    EXPECT_EQ(settings.u32ViewSize, 100u);
    OsMemFree(const_cast<char*>(pch), __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
}

// A flush starts on the page of the view's address, which lies in the
// mapping wherever the system placed it (the 64 KiB boundary below it need
// not): views at several places, each with free space below it when made,
// flush without a failure.
TEST_F(SharedMem, AFlushStartsOnThePageOfItsAddress)
{
    std::vector<void*> vpv;
    for (int i = 0; i < 8; ++i)
    {
        const std::string strFile = Path(("flush" + std::to_string(i)).c_str());
        void* pv = SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 20000, 0, 20000, OS_SHAREDLOCK_NONE, 0);
        ASSERT_NE(pv, nullptr);
        vpv.push_back(pv);
        static_cast<char*>(pv)[9000] = 'x';
        EXPECT_EQ(g_posmem->SharedFlush(pv), 0);
    }
    EXPECT_FALSE(m_plogcapture->Contains("FlushViewOfFile failed")) << m_plogcapture->Text();
    for (void* pv : vpv)
    {
        OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    }
}

// Opening a name that does not exist fails with its line and leaves a memory report.
TEST_F(SharedMem, MissingFileFailsAndLeavesAReport)
{
    const std::string strFile = Path("missing.shm");
    const int32_t i32Blocks = Blocks();
    m_plogcapture->Clear();
    EXPECT_EQ(SHARED(OS_SHAREDALLOC_OPEN, strFile.c_str(), 0, 0, -1, OS_SHAREDLOCK_NONE, 0), nullptr);
    EXPECT_TRUE(m_plogcapture->Contains("mem>>> CreateFile failed...<" + strFile + "> 3"));
    bool blReport = false;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder()))
    {
        blReport |= entry.path().filename().string().rfind("TqvMemCrash_", 0) == 0;
    }
    EXPECT_TRUE(blReport);
    EXPECT_EQ(Blocks(), i32Blocks);
}

// The shared mode: decided at the first allocation from ForceMemoryMap and
// the platform, then kept; setting it answers the previous one.
TEST_F(SharedMem, SharedModeIsDecidedOnceFromTheItem)
{
    g_posmem->SharedModeSet(OS_SHAREDMODE_UNDEFINED, __FILE_NAME__, __LINE__);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 122, "2");
    const std::string strFile = Path("mode.shm");
    // Mapping everything: a remap only moves the address inside the mapping.
    auto* pch = static_cast<char*>(SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 100000, 70000, 100, OS_SHAREDLOCK_NONE, 0));
    ASSERT_NE(pch, nullptr);
    pch[0] = 'a';
    auto* pchStart = static_cast<char*>(g_posmem->Remap(pch, 0, 100, __FILE_NAME__, __LINE__, true, 0));
    EXPECT_EQ(pchStart, pch - 70000);
    EXPECT_EQ(pchStart[70000], 'a');
    OsMemFree(pchStart, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(g_posmem->SetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED), OS_SHAREDMODE_MAPFILEALL);
    EXPECT_EQ(g_posmem->SharedModeSet(OS_SHAREDMODE_UNDEFINED, __FILE_NAME__, __LINE__), 0);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 122, "0");
    void* pv = SHARED(OS_SHAREDALLOC_CREATE, strFile.c_str(), 4096, 0, 4096, OS_SHAREDLOCK_NONE, 0);
    ASSERT_NE(pv, nullptr);
    OsMemFree(pv, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    // The platform answers as Windows 10: page-file backing as needed.
    m_plogcapture->Clear();
    EXPECT_EQ(g_posmem->SetSharedMode(42), OS_SHAREDMODE_MAPPAGEFILEASNEEDED);
    EXPECT_EQ(g_posmem->SetSharedMode(OS_SHAREDMODE_MAPPAGEFILEALL), 42);
}
} // namespace
