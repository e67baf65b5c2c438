// The file object: open modes, sharing, positions, times, byte-range locks and
// the whole-file read and write under the lock on byte 0.
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
// Drives the file object and the whole-file read and write helpers against real files in temporary
// folders, checking both the returned status and what is left on disk. Contention comes either
// from a second file object in the same process or from LockHolder, which forks a child and
// returns once that child reports its lock. Tests that wait for a lock measure the wait with
// ElapsedMs, which uses the steady clock so that a change of the system time cannot distort it.
// LockHolder must be released, or go out of scope, before a test can expect the lock to be free.
long ElapsedMs(std::chrono::steady_clock::time_point a_start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - a_start).count());
}

// A child process that holds an exclusive lock on byte 0 of the file until
// told to let go (one byte on its pipe): through its own file object, or as a
// foreign program would, with a classic process-owned lock.
class LockHolder
{
public:
    // Returns only after the child has answered on the ready pipe, so a test may count on the lock
    // being held from the next statement on. A child that could not get its lock answers 'n',
    // which fails the expectation here and not in some later, misleading place.
    explicit LockHolder(const std::string& a_strPath, bool a_blClassic = false)
    {
        // aiReady carries the child's answer to the parent, aiGo the parent's permission to let go
        // back to the child. Both must exist before the fork so that both processes inherit them.
        int aiReady[2];
        int aiGo[2];
        EXPECT_EQ(pipe(aiReady), 0);
        EXPECT_EQ(pipe(aiGo), 0);
        m_pid = fork();
        if (m_pid == 0)
        {
            // The file is opened after the fork, in the child. A descriptor opened before it would
            // share one open file with the parent, and the lock might then not count as foreign
            // there.
            COsFile osfile;
            if (a_blClassic)
            {
                // O_CREAT lets the holder work on a file that does not exist yet; the lock on byte
                // 0 does not need the file to have any content.
                int iFd = open(a_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                struct flock flk = {};
                flk.l_type = F_WRLCK;
                flk.l_whence = SEEK_SET;
                flk.l_start = 0;
                flk.l_len = 1;
                // F_SETLK does not wait: if somebody else already holds the byte, the child
                // reports 'n' at once instead of hanging the test.
                char chClassic = iFd >= 0 && fcntl(iFd, F_SETLK, &flk) == 0 ? 'y' : 'n';
                (void)!write(aiReady[1], &chClassic, 1);
                (void)!read(aiGo[0], &chClassic, 1);
                // _exit ends the child without running the exit handlers and destructors copied
                // from the test program. The kernel closes the descriptors, and that drops the
                // lock.
                _exit(0);
            }
            // Open and lock count as one step: the lock is tried only if the open succeeded, and
            // one attempt without waiting decides the answer.
            char ch = osfile.Open(a_strPath.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE,
                                  OS_FILESHARE_READWRITE) == OS_STS_SUCCESS &&
                              osfile.Lock(0, 1, 0, "holder", false) == OS_STS_SUCCESS
                          ? 'y'
                          : 'n';
            (void)!write(aiReady[1], &ch, 1);
            (void)!read(aiGo[0], &ch, 1);
            _exit(0);
        }
        // The parent must give up its own write end of the ready pipe. If the child died without
        // answering, the read below would otherwise wait forever instead of seeing the end of the
        // pipe.
        close(aiReady[1]);
        close(aiGo[0]);
        m_iGo = aiGo[1];
        char ch = 0;
        EXPECT_EQ(read(aiReady[0], &ch, 1), 1);
        EXPECT_EQ(ch, 'y');
        close(aiReady[0]);
    }
    // May be called more than once: the first call lets the child go and sets m_pid to -1, so the
    // later call from the destructor does nothing.
    void Release()
    {
        if (m_pid > 0)
        {
            char ch = 'g';
            EXPECT_EQ(write(m_iGo, &ch, 1), 1);
            close(m_iGo);
            int iStatus = 0;
            // Waiting for the child to end is what makes the release certain: on return its
            // descriptors are closed and its lock is gone, so the caller can try the lock
            // immediately.
            waitpid(m_pid, &iStatus, 0);
            m_pid = -1;
        }
    }
    ~LockHolder() { Release(); }

private:
    // Greater than zero only while there is a child to release; -1 before the fork, after a failed
    // fork and after the child was reaped.
    pid_t m_pid = -1;
    // Write end of the go pipe, owned by this object until Release closes it.
    int m_iGo = -1;
};

TEST(FileObject, OpenKindsTreatExistingAndMissingFiles)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("f.txt");
    COsFile osfile;
    EXPECT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
              OS_STS_FILENOTFOUND);
    // A failed open leaves the object closed, which is why the same object can serve for the
    // following attempts.
    EXPECT_FALSE(osfile.IsOpen());
    // Create makes a missing file but not a missing folder: "no" does not exist, so the result is
    // the same as for a missing file.
    EXPECT_EQ(osfile.Open(tempdir.Join("no/f.txt").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE,
                          OS_FILESHARE_READWRITE),
              OS_STS_FILENOTFOUND);

    TqvWriteFile(strFile, "old content");
    ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    osfile.Close();
    EXPECT_EQ(TqvReadFile(strFile), "old content"); // open always keeps the content
    ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    osfile.Close();
    EXPECT_EQ(TqvReadFile(strFile), ""); // create truncates

    std::string strTemp = tempdir.Join("t.tmp");
    ASSERT_EQ(osfile.Open(strTemp.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    EXPECT_EQ(access(strTemp.c_str(), F_OK), 0);
    osfile.Close();
    EXPECT_NE(access(strTemp.c_str(), F_OK), 0); // deleted on close

    EXPECT_EQ(osfile.Open(tempdir.Path().c_str(), OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    osfile.Close();
    // The directory kind accepts only directories; an existing plain file is reported as not
    // found.
    EXPECT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_DIRECTORY, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE),
              OS_STS_FILENOTFOUND);
}

TEST(FileObject, BadArgumentsGiveThree)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("f");
    COsFile osfile;
    EXPECT_EQ(osfile.Open(nullptr, OS_FILEOPEN_CREATE, OS_FILEACCESS_READ, OS_FILESHARE_NONE), OS_STS_BADARGUMENT);
    // The casts produce values that Open does not accept as a kind, an access or a share. They are
    // refused before they could be taken for some default, unlike the unknown pointer kind that
    // SetFilePointer64 tolerates further down.
    EXPECT_EQ(osfile.Open(strFile.c_str(), static_cast<eosfileopen>(6), OS_FILEACCESS_READ, OS_FILESHARE_NONE),
              OS_STS_BADARGUMENT);
    EXPECT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, static_cast<eosfileaccess>(0), OS_FILESHARE_NONE),
              OS_STS_BADARGUMENT);
    EXPECT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READ, static_cast<eosfileshare>(5)),
              OS_STS_BADARGUMENT);
    char ach[4];
    // None of the opens above succeeded, so the object has no file here.
    EXPECT_EQ(osfile.Read(ach, sizeof(ach), nullptr), OS_STS_BADARGUMENT); // not open
    EXPECT_EQ(osfile.Flush(), OS_STS_BADARGUMENT);
    // Lock on a closed object reports the general failure, not the bad argument that Read and
    // Flush give. Callers that compare codes depend on the difference.
    EXPECT_EQ(osfile.Lock(0, 1, 0, nullptr, false), OS_STS_FAILURE);
}

TEST(FileObject, NeverFollowsLinksNorOpensSpecialFiles)
{
    TqvTempDir tempdir;
    std::string strTarget = tempdir.Join("target");
    TqvWriteFile(strTarget, "keep");
    ASSERT_EQ(symlink(strTarget.c_str(), tempdir.Join("link").c_str()), 0);
    ASSERT_EQ(mkfifo(tempdir.Join("fifo").c_str(), 0666), 0);
    COsFile osfile;
    // Create is the dangerous kind here: following the link would empty the target. Only the lack
    // of success is checked, not a particular code, and the target's content is the real proof.
    EXPECT_NE(osfile.Open(tempdir.Join("link").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE,
                          OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strTarget), "keep");
    // A FIFO with no writer would block a plain open for reading.
    EXPECT_EQ(osfile.Open(tempdir.Join("fifo").c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ,
                          OS_FILESHARE_READWRITE),
              OS_STS_FAILURE);
    EXPECT_FALSE(osfile.IsOpen());
}

TEST(FileObject, DescriptorIsCloseOnExec)
{
    TqvTempDir tempdir;
    COsFile osfile;
    ASSERT_EQ(osfile.Open(tempdir.Join("f").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    // Without this flag a program started through exec would inherit the descriptor and could keep
    // the file open after the object has closed it.
    EXPECT_TRUE(fcntl(osfile.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(FileObject, ShareNoneGivesSharingViolation)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("log.lock");
    // Exclusive use works in both directions: the second open fails if the first one shares
    // nothing, and also if the second itself demands exclusivity while the first is still open.
    // The last two rows show combinations that may coexist.
    struct Case
    {
        eosfileshare eosfileshareFirst;
        eosfileshare eosfileshareSecond;
        EOSSTS eosstsSecond;
    } acase[] = {
        {OS_FILESHARE_NONE, OS_FILESHARE_NONE, OS_STS_SHARINGVIOLATION},
        {OS_FILESHARE_NONE, OS_FILESHARE_READWRITE, OS_STS_SHARINGVIOLATION},
        {OS_FILESHARE_READWRITE, OS_FILESHARE_NONE, OS_STS_SHARINGVIOLATION},
        {OS_FILESHARE_READWRITE, OS_FILESHARE_READWRITE, OS_STS_SUCCESS},
        {OS_FILESHARE_READ, OS_FILESHARE_READWRITE, OS_STS_SUCCESS},
    };
    for (const Case& c : acase)
    {
        COsFile osfileFirst;
        COsFile osfileSecond;
        ASSERT_EQ(osfileFirst.Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, c.eosfileshareFirst),
                  OS_STS_SUCCESS);
        EXPECT_EQ(osfileSecond.Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READ, c.eosfileshareSecond),
                  c.eosstsSecond)
            << c.eosfileshareFirst << " " << c.eosfileshareSecond;
        osfileFirst.Close();
        osfileSecond.Close();
        // The same request that may have been refused above must now succeed, which shows that the
        // refusal came from the open file and that closing leaves no claim behind for the next
        // row.
        EXPECT_EQ(osfileSecond.Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READ, c.eosfileshareSecond),
                  OS_STS_SUCCESS);
    }
}

TEST(FileObject, ReopenReleasesTheOldFile)
{
    TqvTempDir tempdir;
    std::string strFirst = tempdir.Join("a");
    COsFile osfile;
    ASSERT_EQ(osfile.Open(strFirst.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    ASSERT_EQ(osfile.Lock(0, 1, 0, nullptr, false), OS_STS_SUCCESS);
    // No Close comes first: opening "b" must itself give up both the exclusive share and the byte
    // lock on "a". If the old descriptor survived, the open of "a" below would give a sharing
    // violation.
    ASSERT_EQ(osfile.Open(tempdir.Join("b").c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    COsFile osfileOther;
    ASSERT_EQ(osfileOther.Open(strFirst.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    EXPECT_EQ(osfileOther.Lock(0, 1, 0, nullptr, false), OS_STS_SUCCESS);
}

TEST(FileObject, ReadsWritesAndPositionsBeyondFourGigabytes)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("big");
    COsFile osfile;
    ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    uint32_t u32Done = 0;
    ASSERT_EQ(osfile.Write("hello", 5, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 5u);
    // 5 * 2^30 + 3 = 5368709123, beyond what 32 bits can hold. The gap after "hello" is never
    // written, so the file takes hardly any disk space on a file system with sparse files.
    const uint64_t u64Far = (uint64_t(5) << 30) + 3; // sparse
    ASSERT_EQ(osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(u64Far)), OS_STS_SUCCESS);
    ASSERT_EQ(osfile.Write("!", 1, &u32Done), OS_STS_SUCCESS);
    uint64_t u64 = 0;
    ASSERT_EQ(osfile.Size64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, u64Far + 1);
    uint32_t u32 = 0;
    ASSERT_EQ(osfile.Size(&u32), OS_STS_SUCCESS);
    // Size hands back only the low 32 bits and still reports success: 5368709124 - 4294967296 =
    // 1073741828. Code that may meet large files needs Size64.
    EXPECT_EQ(u32, static_cast<uint32_t>(u64Far + 1));
    ASSERT_EQ(osfile.GetFilePointer64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, u64Far + 1);

    // An unknown kind leaves the position; Seek treats it as the beginning.
    EXPECT_EQ(osfile.SetFilePointer64(static_cast<eosfilepointer>(7), 0), OS_STS_SUCCESS);
    ASSERT_EQ(osfile.GetFilePointer64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, u64Far + 1);
    // Taken as the beginning plus 1, the position skips the "h" of "hello", so the four bytes read
    // next are "ello".
    EXPECT_EQ(osfile.Seek(static_cast<eosfilepointer>(7), 1), OS_STS_SUCCESS);
    char ach[8] = {};
    ASSERT_EQ(osfile.Read(ach, 4, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(ach, u32Done), "ello");
    EXPECT_EQ(osfile.Seek(OS_FILEPOINTER_END, -1), OS_STS_SUCCESS);
    // Four bytes are asked for but one is left before the end; a short read is a success, and the
    // count tells how much of the buffer is valid.
    ASSERT_EQ(osfile.Read(ach, 4, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(ach, u32Done), "!");
    ASSERT_EQ(osfile.Read(ach, 4, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 0u); // end of file

    EXPECT_EQ(osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 2), OS_STS_SUCCESS);
    // The file is cut at the current position, so the pointer must be set first: at 2, only "he"
    // remains of more than five gigabytes.
    EXPECT_EQ(osfile.SetEndOfFile(), OS_STS_SUCCESS);
    osfile.Close();
    EXPECT_EQ(TqvReadFile(strFile), "he");
}

TEST(FileObject, PlatformFailuresAreReported)
{
    TqvTempDir tempdir;
    COsFile osfile;
    ASSERT_EQ(osfile.Open(tempdir.Join("f").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE,
                          OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // A position before the start of the file is refused, whether given directly or reached from
    // the current one. The file was just created and its position is 0, so -5 from there is
    // negative as well.
    EXPECT_EQ(osfile.Seek(OS_FILEPOINTER_BEGIN, -5), OS_STS_FAILURE);
    EXPECT_EQ(osfile.SetFilePointer64(OS_FILEPOINTER_CURRENT, -5), OS_STS_FAILURE);
    uint32_t u32Done = 0;
    COsFile osfileRead;
    ASSERT_EQ(osfileRead.Open(tempdir.Join("f").c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ,
                              OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // The descriptor was opened for reading, so the platform rejects both the write and the change
    // of length, and the object must pass that on.
    EXPECT_EQ(osfileRead.Write("x", 1, &u32Done), OS_STS_FAILURE);
    EXPECT_EQ(osfileRead.SetEndOfFile(), OS_STS_FAILURE);
}

TEST(FileObject, PrintfWritesFormattedTextOrFails)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("p.txt");
    COsFile osfile;
    ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // The result is the number of bytes written: "count" 5, "=" 1, "42" 2 and the newline 1 make
    // 9.
    EXPECT_EQ(osfile.Printf("%s=%d\n", "count", 42), 9);
    EXPECT_EQ(osfile.Printf("%s", ""), -1); // nothing to write
    // The call returns the size that was in force before, here 65536, and the new limit applies
    // from the next Printf.
    EXPECT_EQ(osfile.SetPrintfBufferSize(8), 65536);
    // The text has 17 characters against a buffer of 8. It is dropped whole rather than cut, as
    // the file content at the end confirms.
    EXPECT_EQ(osfile.Printf("%s", "longer than eight"), -1); // does not fit: nothing written
    EXPECT_EQ(osfile.Printf("%s", "short"), 5);
    osfile.Close();
    EXPECT_EQ(TqvReadFile(strFile), "count=42\nshort");
}

TEST(FileObject, FileTimesRoundTripAndMissingRecordsKeepTheirTime)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("t");
    COsFile osfile;
    ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // The third field is the day of the week. It is given as 0 although the date is a Saturday,
    // and reads back as 6, so it is derived from the date and not taken from the caller. The leap
    // day and the 250 ms test the conversion further.
    OsTimeRecord timerecordModified = {2020, 2, 0, 29, 13, 14, 15, 250};
    OsTimeRecord timerecordAccessed = {2021, 7, 0, 4, 1, 2, 3, 0};
    // The accessed time comes first and the modified time second, here as in the calls that read
    // the times.
    ASSERT_EQ(osfile.SetFileTimes(&timerecordAccessed, &timerecordModified), OS_STS_SUCCESS);
    OsTimeRecord timerecordA = {};
    OsTimeRecord timerecordM = {};
    ASSERT_EQ(osfile.GetFileTimes(&timerecordA, &timerecordM), OS_STS_SUCCESS);
    EXPECT_EQ(timerecordM.u16Year, 2020);
    EXPECT_EQ(timerecordM.u16Day, 29);
    EXPECT_EQ(timerecordM.u16DayOfWeek, 6); // a Saturday
    EXPECT_EQ(timerecordM.u16Millisecond, 250);
    EXPECT_EQ(timerecordA.u16Month, 7);

    // Only the accessed record: the modified time stays.
    OsTimeRecord timerecordAccessed2 = {2022, 1, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(osfile.SetFileTimes(&timerecordAccessed2, nullptr), OS_STS_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1582982055); // 2020-02-29 13:14:15 UTC
    EXPECT_EQ(st.st_atim.tv_sec, 1640995200); // 2022-01-01 00:00:00 UTC
    uint64_t u64Accessed = 0;
    uint64_t u64Modified = 0;
    ASSERT_EQ(osfile.GetFileTime(&u64Accessed, &u64Modified), OS_STS_SUCCESS);
    // GetFileTime counts units of 100 nanoseconds from the year 1601. 11644473600 is the number of
    // seconds from there to 1970, and the 250 ms add 2500000 units, which shows that the fraction
    // of a second survives.
    EXPECT_EQ(u64Modified, (1582982055ull + 11644473600ull) * 10000000ull + 2500000ull);
}

TEST(FileObject, LockSlotsAndRetries)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("l");
    COsFile osfile;
    COsFile osfileOther;
    ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    ASSERT_EQ(osfileOther.Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE,
                               OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // A region of length zero contains no byte to lock and is refused.
    EXPECT_EQ(osfile.Lock(0, 0, 0, nullptr, false), OS_STS_FAILURE);
    ASSERT_EQ(osfile.Lock(0, 1, 0, nullptr, false), OS_STS_SUCCESS);
    EXPECT_EQ(osfile.Lock(0, 1, 0, nullptr, false), OS_STS_SUCCESS); // already held here
    EXPECT_EQ(osfile.TryLock(0, 1), OS_STS_SUCCESS); // ...and that releases it

    // A lock of one object blocks another object of the same process.
    ASSERT_EQ(osfile.Lock(10, 5, 0, nullptr, false), OS_STS_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(osfileOther.Lock(12, 1, 0, nullptr, false), OS_STS_BUSY);
    EXPECT_LT(ElapsedMs(start), 80); // one attempt, no pause
    // Three attempts, two pauses: never shorter than the two pauses, and a
    // third pause would make even the quickest of a few tries 300 ms or more
    // (a loaded machine only stretches a try, so the quickest one counts).
    long lQuickest = 0;
    // Ends at the first try under 290 ms, so an idle machine needs one round and a busy one gets
    // up to five. With pauses of 100 ms, two make 200 and three 300; the limits 190 and 290 lie 10
    // ms below these.
    for (int iTry = 0; iTry < 5 && (iTry == 0 || lQuickest >= 290); ++iTry)
    {
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(osfileOther.Lock(12, 1, 250, "other", true), OS_STS_BUSY);
        const long lElapsed = ElapsedMs(start);
        EXPECT_GE(lElapsed, 190);
        // The first try must set the value: a minimum taken against the initial 0 would stay 0 and
        // the check after the loop could not fail.
        lQuickest = iTry == 0 ? lElapsed : std::min(lQuickest, lElapsed);
    }
    EXPECT_LT(lQuickest, 290);
    EXPECT_EQ(osfileOther.TryLock(12, 1), OS_STS_BUSY);
    EXPECT_EQ(osfile.Unlock(99, 1), OS_STS_SUCCESS); // never locked: nothing changes
    EXPECT_EQ(osfile.Unlock(10, 5), OS_STS_SUCCESS);
    EXPECT_EQ(osfileOther.Lock(12, 1, 0, nullptr, false), OS_STS_SUCCESS);

    // 64 regions per object, the 65th fails.
    TqvLogCapture logcapture;
    // A fresh object on another file starts with its slots empty, so the loop can use every one of
    // them.
    COsFile osfileMany;
    ASSERT_EQ(osfileMany.Open(tempdir.Join("m").c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE,
                              OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    for (uint32_t ii = 0; ii < OS_FILE_LOCKSLOTS; ++ii)
    {
        // Offsets 0, 2, 4 and so on leave a free byte between the regions: none overlaps another,
        // so each takes a slot of its own.
        ASSERT_EQ(osfileMany.Lock(ii * 2, 1, 0, nullptr, false), OS_STS_SUCCESS);
    }
    // Byte 1000 is free, so only the lack of a slot can stop this lock. It gives the failure
    // status, not busy, since trying again would not help.
    EXPECT_EQ(osfileMany.Lock(1000, 1, 0, nullptr, false), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("lock slots are all full..."));
}

// The system does not set a lock against its own owner: overlapping locks through one descriptor
// would merge, and unlocking one would free bytes of the other. The object therefore has to refuse
// the overlap itself.
TEST(FileObject, OverlappingRegionsThroughOneObjectAreRefused)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("l");
    COsFile osfile;
    COsFile osfileOther;
    for (COsFile* posfile : {&osfile, &osfileOther})
    {
        ASSERT_EQ(posfile->Open(strFile.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
                  OS_STS_SUCCESS);
    }
    ASSERT_EQ(osfile.Lock(0, 10, 0, nullptr, false), OS_STS_SUCCESS);
    // The rows run in order against the held bytes 0 to 9, and a successful lock stays in place.
    // The region 10+5 begins just after the last held byte, so it does not overlap.
    struct Case
    {
        uint32_t u32Offset;
        uint32_t u32Length;
        EOSSTS eossts;
    } acase[] = {
        {5, 10, OS_STS_BUSY},   // overlaps the end
        {0, 1, OS_STS_BUSY},    // inside, at the start
        {9, 1, OS_STS_BUSY},    // inside, the last byte
        {0, 20, OS_STS_BUSY},   // covers it
        {0, 10, OS_STS_SUCCESS}, // the very region: already held
        {10, 5, OS_STS_SUCCESS}, // adjacent
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(osfile.Lock(c.u32Offset, c.u32Length, 0, nullptr, false), c.eossts)
            << c.u32Offset << "+" << c.u32Length;
    }
    // Bytes 5 to 9 stay held until the object lets go of its own region.
    EXPECT_EQ(osfile.Unlock(5, 10), OS_STS_SUCCESS);
    EXPECT_EQ(osfileOther.Lock(7, 1, 0, nullptr, false), OS_STS_BUSY);
    EXPECT_EQ(osfile.Unlock(0, 10), OS_STS_SUCCESS);
    EXPECT_EQ(osfileOther.Lock(7, 1, 0, nullptr, false), OS_STS_SUCCESS);
}

TEST(FileObject, ARefusedOpenLeavesTheContent)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("held.txt");
    TqvWriteFile(strFile, "precious");
    COsFile osfileHolder;
    ASSERT_EQ(osfileHolder.Open(strFile.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    // Both kinds empty an existing file, so the sharing check has to come before the truncation.
    // Truncating as part of the open itself would destroy the content before the refusal was
    // known.
    for (eosfileopen eosfileopenKind : {OS_FILEOPEN_CREATE, OS_FILEOPEN_TEMPORARY})
    {
        for (eosfileaccess eosfileaccessKind : {OS_FILEACCESS_WRITE, OS_FILEACCESS_READ})
        {
            COsFile osfile;
            EXPECT_EQ(osfile.Open(strFile.c_str(), eosfileopenKind, eosfileaccessKind, OS_FILESHARE_READWRITE),
                      OS_STS_SHARINGVIOLATION)
                << eosfileopenKind << " " << eosfileaccessKind;
            // A plain read gets through although the holder shares nothing: the share is an
            // agreement between file objects, not a barrier for other code.
            EXPECT_EQ(TqvReadFile(strFile), "precious") << eosfileopenKind << " " << eosfileaccessKind;
        }
    }
    osfileHolder.Close();
    // Admitted, the same opens empty the file, also through a read-only descriptor.
    for (eosfileaccess eosfileaccessKind : {OS_FILEACCESS_WRITE, OS_FILEACCESS_READ})
    {
        // Filled again in each round, because the open before it has already emptied the file.
        TqvWriteFile(strFile, "old");
        COsFile osfile;
        ASSERT_EQ(osfile.Open(strFile.c_str(), OS_FILEOPEN_CREATE, eosfileaccessKind, OS_FILESHARE_READWRITE),
                  OS_STS_SUCCESS);
        EXPECT_EQ(TqvReadFile(strFile), "") << eosfileaccessKind;
    }
}

TEST(FileObject, DeleteOnCloseRemovesOnlyTheOpenFile)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tempdir.Join("b").c_str(), 0755), 0);
    // Keeps a handle on the original folder. The current folder belongs to the whole process, so
    // it has to be restored for the tests that follow.
    int iOld = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(iOld, 0);

    // A relative name is bound to the folder current at open, not at close.
    ASSERT_EQ(chdir(tempdir.Join("a").c_str()), 0);
    COsFile osfile;
    ASSERT_EQ(osfile.Open("run.tmp", OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    ASSERT_EQ(chdir(tempdir.Join("b").c_str()), 0);
    // A file of the same relative name in the new current folder: deleting simply "run.tmp" at
    // close would hit this one.
    TqvWriteFile(tempdir.Join("b/run.tmp"), "unrelated");
    osfile.Close();
    // The folder is restored before the results are checked, so a failed check cannot leave the
    // process in a folder that is about to be removed.
    EXPECT_EQ(fchdir(iOld), 0);
    close(iOld);
    EXPECT_FALSE(OsFileExists(tempdir.Join("a/run.tmp").c_str()));
    EXPECT_EQ(TqvReadFile(tempdir.Join("b/run.tmp")), "unrelated");

    // Another file put under the name meanwhile stays.
    std::string strTemp = tempdir.Join("a/swap.tmp");
    ASSERT_EQ(osfile.Open(strTemp.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    // The open file moves to another name and a new file takes the old one. Close must notice that
    // the name no longer leads to the file it opened, so comparing names is not enough.
    ASSERT_EQ(rename(strTemp.c_str(), tempdir.Join("a/moved.tmp").c_str()), 0);
    TqvWriteFile(strTemp, "replacement");
    osfile.Close();
    EXPECT_EQ(TqvReadFile(strTemp), "replacement");
}

TEST(WholeFile, AnotherProcessHoldingByteZeroMakesTheReadTimeOut)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("usb.list");
    TqvWriteFile(strFile, "content");
    char achBuffer[64];
    {
        // The inner block limits the child's life: should the test leave early, the destructor
        // still releases and reaps it.
        LockHolder lockholder(strFile);
        auto start = std::chrono::steady_clock::now();
        // A wait of 250 ms again means at least two pauses before giving up, hence the same lower
        // limit of 190 ms as for Lock. The helper reports a timeout where Lock reports busy.
        EXPECT_EQ(OsLogReadFile(strFile.c_str(), achBuffer, false, sizeof(achBuffer), nullptr, 250), OS_STS_TIMEOUT);
        EXPECT_GE(ElapsedMs(start), 190);
        // A wait of 0 still makes one attempt at the lock, whereas -1, used below, goes without
        // the lock altogether.
        EXPECT_EQ(OsLogWriteFile(strFile.c_str(), "new", false, false, 0), OS_STS_TIMEOUT);
        EXPECT_EQ(TqvReadFile(strFile), "content"); // not truncated without the lock
        // Without a lock the read goes ahead.
        EXPECT_EQ(OsLogReadFile(strFile.c_str(), achBuffer, false, sizeof(achBuffer), nullptr, -1), OS_STS_SUCCESS);
        lockholder.Release();
        size_t sizetRead = 0;
        EXPECT_EQ(OsLogReadFile(strFile.c_str(), achBuffer, false, sizeof(achBuffer), &sizetRead, 250),
                  OS_STS_SUCCESS);
        EXPECT_STREQ(achBuffer, "content");
        // The count covers the seven characters of the text without the closing zero.
        EXPECT_EQ(sizetRead, 7u);
    }
}

TEST(WholeFile, AForeignProgramsClassicLockIsRespected)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("net.list");
    TqvWriteFile(strFile, "content");
    // A classic record lock does not conflict with locks of its own process, so this needs the
    // child. On Linux it is also invisible to flock, so the write has to use a record lock on byte
    // 0 to notice it.
    LockHolder lockholder(strFile, true);
    EXPECT_EQ(OsLogWriteFile(strFile.c_str(), "new", false, false, 0), OS_STS_TIMEOUT);
    lockholder.Release();
    EXPECT_EQ(OsLogWriteFile(strFile.c_str(), "new", false, false, 0), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFile), "new");
}

TEST(WholeFile, WriteReplacesAndReadHandsBackTheText)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("marker");
    ASSERT_EQ(OsLogWriteFile(strFile.c_str(), "a longer first text", false, true, 2000), OS_STS_SUCCESS);
    // The second text is shorter on purpose: writing over the first without truncating would leave
    // "shortger first text".
    ASSERT_EQ(OsLogWriteFile(strFile.c_str(), "short", false, false, 2000), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFile), "short");

    char* pchText = nullptr;
    size_t sizetRead = 0;
    // With a size of 0 the function takes the address of a pointer and allocates the buffer
    // itself; the caller owns it and releases it with OS_MEM_FREE.
    ASSERT_EQ(OsLogReadFile(strFile.c_str(), &pchText, false, 0, &sizetRead, 2000), OS_STS_SUCCESS);
    ASSERT_NE(pchText, nullptr);
    EXPECT_STREQ(pchText, "short");
    EXPECT_EQ(sizetRead, 5u);
    OS_MEM_FREE(pchText);

    ASSERT_EQ(OsLogWriteFile(strFile.c_str(), "", false, false, 2000), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFile), "");
    // Set to null so that the check below can only pass on a buffer handed out by this read.
    pchText = nullptr;
    ASSERT_EQ(OsLogReadFile(strFile.c_str(), &pchText, false, 0, &sizetRead, 2000), OS_STS_SUCCESS);
    // An empty file is a success with a real buffer holding just the closing zero, so a caller can
    // tell it from a failed read and must free it too.
    ASSERT_NE(pchText, nullptr);
    EXPECT_EQ(pchText[0], 0);
    EXPECT_EQ(sizetRead, 0u);
    OS_MEM_FREE(pchText);

    EXPECT_EQ(OsLogReadFile(tempdir.Join("missing").c_str(), &pchText, true, 0, nullptr, 2000), OS_STS_FAILURE);
    // After a failure the pointer is null, so there is nothing for the caller to free.
    EXPECT_EQ(pchText, nullptr);
    EXPECT_EQ(OsLogReadFile(nullptr, &pchText, true, 0, nullptr, 2000), OS_STS_FAILURE);
}

TEST(WholeFile, ReadNeverWritesPastTheCallersBuffer)
{
    TqvTempDir tempdir;
    std::string strFile = tempdir.Join("big.txt");
    TqvWriteFile(strFile, std::string(100, 'x'));
    // The buffer has 24 bytes but the calls are told 16; the last 8 keep their '#' marks and
    // reveal a write past the stated size.
    char achBuffer[24];
    std::memset(achBuffer, '#', sizeof(achBuffer));
    size_t sizetRead = 0;
    // Of the 100 characters, 15 fit beside the closing zero. The cut text is still delivered and
    // terminated, and the status is what tells the caller that it is incomplete.
    EXPECT_EQ(OsLogReadFile(strFile.c_str(), achBuffer, false, 16, &sizetRead, 1000), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(sizetRead, 15u);
    EXPECT_EQ(std::string(achBuffer), std::string(15, 'x'));
    EXPECT_EQ(std::string(achBuffer + 16, 8), std::string(8, '#'));

    TqvWriteFile(strFile, std::string(15, 'y')); // exactly fits with its zero
    // The boundary case: 15 characters and the zero fill exactly 16 bytes, which must not count as
    // too small.
    EXPECT_EQ(OsLogReadFile(strFile.c_str(), achBuffer, false, 16, &sizetRead, 1000), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(achBuffer), std::string(15, 'y'));
}

TEST(WholeFile, WriteIntoAFullFileSystemFails)
{
    // The device does not exist on every system; without a writable one the test is skipped and
    // not counted as failed.
    if (access("/dev/full", W_OK) != 0)
    {
        GTEST_SKIP() << "no /dev/full";
    }
    // /dev/full is no regular file: refused at open, never reported as written.
    EXPECT_EQ(OsLogWriteFile("/dev/full", "data", true, true, -1), OS_STS_FAILURE);
}
} // namespace
