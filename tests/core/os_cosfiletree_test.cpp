// Directory creation, searches, deletes and copies on real trees.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the next call looks at it. An existing file is truncated first, and a link at
// the path is written through. Failures are not reported here; they show up in the checks that
// follow.
void WriteAll(const std::string& a_strPath, const std::string& a_strText)
{
    std::ofstream(a_strPath, std::ios::binary) << a_strText;
}

// Gives the type bits together with the permission bits, so callers either use S_ISDIR and the
// like or mask with 0777 or 07777. lstat describes a link itself, not its target. For a missing
// path the zeroed struct yields 0, which fails every type test instead of returning garbage.
mode_t ModeOf(const std::string& a_strPath)
{
    struct stat st = {};
    lstat(a_strPath.c_str(), &st);
    return st.st_mode;
}

// Names found by a search of the pattern.
std::set<std::string> Find(const std::string& a_strPattern)
{
    // A set, because folder entries come in no fixed order; comparisons then need no sorting.
    std::set<std::string> setNames;
    OsFileInfo osfileinfo;
    // Any status other than success ends the loop, so a search that fails at once gives an empty
    // set, the same as one that matches nothing.
    for (EOSSTS eossts = OsFileFindFirst(a_strPattern.c_str(), &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        setNames.insert(osfileinfo.szName);
    }
    // Reached after a failed first search as well as after a walk to the end, so the close has to
    // accept a search that is already over.
    OsFileFindClose(&osfileinfo);
    return setNames;
}

TEST(FileTree, CreateDirectoryMakesEveryLevelOnce)
{
    TqvTempDir tempdir;
    // Mixes a doubled slash, a backslash and a trailing slash; the next check expects them all to
    // be read as separators, giving a/b/c.
    std::string strDeep = tempdir.Path() + "//a\\b/c/";
    EXPECT_EQ(OsFileCreateDirectory(strDeep.c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISDIR(ModeOf(tempdir.Join("a/b/c"))));
    EXPECT_EQ(OsFileCreateDirectory(tempdir.Join("a/b/c").c_str(), nullptr), OS_STS_ALREADYEXISTS);
    // Absolute paths stay absolute: nothing appears below the current folder.
    ASSERT_EQ(tempdir.Path()[0], '/');
    EXPECT_EQ(OsFileCreateDirectory(tempdir.Join("x/y").c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISDIR(ModeOf(tempdir.Join("x/y"))));

    WriteAll(tempdir.Join("file"), "");
    // A parent that is a regular file is reported as not found, which differs from the plain
    // failure for a null path below.
    EXPECT_EQ(OsFileCreateDirectory(tempdir.Join("file/sub").c_str(), nullptr), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsFileCreateDirectory(nullptr, nullptr), OS_STS_FAILURE);
}

TEST(FileTree, CreateDirectoryAppliesSecurityToEachCreatedLevel)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("old").c_str(), 0700), 0);
    // With this mask a plain mkdir with 0777 would give 0777 & ~077 = 0700. Finding 0777 on the
    // new levels therefore shows that the requested mode is applied regardless of the mask.
    mode_t modeUmask = umask(077);
    OsSecurityAttributes ossecurity = {0777, 0666, false};
    EOSSTS eossts = OsFileCreateDirectory(tempdir.Join("old/new1/new2").c_str(), &ossecurity);
    // The mask belongs to the whole process, so it is put back before the ASSERT, which would
    // leave the function on failure and pass the mask on to later tests.
    umask(modeUmask);
    ASSERT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(tempdir.Join("old")) & 0777, 0700u); // existing levels are left alone
    EXPECT_EQ(ModeOf(tempdir.Join("old/new1")) & 0777, 0777u);
    EXPECT_EQ(ModeOf(tempdir.Join("old/new1/new2")) & 0777, 0777u);
}

// In a folder every user writes, whatever stands at the path instead of a
// folder is left as it is: a file or a FIFO counts as existing (the FIFO is
// never opened for reading, which would block), a link is refused and its
// target keeps its access.
TEST(FileTree, CreateDirectoryLeavesWhatStandsAtThePathInAnOpenFolder)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("open").c_str(), 0777), 0);
    // mkdir's mode is cut by the process mask (0777 becomes 0755 under 022), so chmod is needed to
    // make the folder writable for everyone.
    ASSERT_EQ(chmod(tempdir.Join("open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(tempdir.Join("target").c_str(), 0700), 0);
    struct Case
    {
        const char* szName;
        // Creates the obstacle and returns 0 on success. The lambdas capture nothing, which is
        // what lets them convert to a plain function pointer; the link's target therefore has to
        // come in as an argument.
        int (*pfnPlant)(const std::string& a_strPath, const std::string& a_strTarget);
        EOSSTS eossts;
    } acase[] = {
        {"file",
         [](const std::string& a_strPath, const std::string&) {
             // O_EXCL makes planting fail if something already stands at the path, so the case is
             // known to start from the file made here.
             int iFd = open(a_strPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
             return iFd < 0 ? -1 : close(iFd);
         },
         OS_STS_ALREADYEXISTS},
        {"fifo", [](const std::string& a_strPath, const std::string&) { return mkfifo(a_strPath.c_str(), 0600); },
         OS_STS_ALREADYEXISTS},
        {"link",
         [](const std::string& a_strPath, const std::string& a_strTarget) {
             return symlink(a_strTarget.c_str(), a_strPath.c_str());
         },
         OS_STS_ACCESSDENIED},
    };
    OsSecurityAttributes ossecurity = {0777, 0666, false};
    for (const Case& c : acase)
    {
        const std::string strPath = tempdir.Join(std::string("open/") + c.szName);
        ASSERT_EQ(c.pfnPlant(strPath, tempdir.Join("target")), 0) << c.szName;
        // Taken with the type bits, so the later comparison catches both a changed mode and an
        // obstacle replaced by a folder.
        const mode_t modePlanted = ModeOf(strPath);
        EXPECT_EQ(OsFileCreateDirectory(strPath.c_str(), &ossecurity), c.eossts) << c.szName;
        EXPECT_EQ(ModeOf(strPath), modePlanted) << c.szName;
        // The call asks for 0777, so a mode change that followed the link would turn the target's
        // 0700 into 0777.
        EXPECT_EQ(ModeOf(tempdir.Join("target")) & 07777, 0700u) << c.szName;
    }
}

// Four threads build the same six-level path at once, so one thread may find a level missing and
// then lose the race to create it. Losing at a middle level must not stop the rest of the path
// from being made. Each of the 20 rounds uses a fresh top folder, so that every level has to be
// created again.
TEST(FileTree, ConcurrentCreatorsBothSucceed)
{
    TqvTempDir tempdir;
    for (int iRound = 0; iRound < 20; ++iRound)
    {
        std::string strPath = tempdir.Join("r" + std::to_string(iRound) + "/a/b/c/d/e");
        // Each thread writes its own element and the array is read after the joins, so no lock is
        // needed.
        EOSSTS aeossts[4] = {};
        std::vector<std::thread> vthread;
        for (EOSSTS& eossts : aeossts)
        {
            // Both captures are references to locals of this round; they stay valid because all
            // threads are joined before the round ends.
            vthread.emplace_back([&eossts, &strPath] { eossts = OsFileCreateDirectory(strPath.c_str(), nullptr); });
        }
        for (std::thread& thread : vthread)
        {
            thread.join();
        }
        for (EOSSTS eossts : aeossts)
        {
            EXPECT_TRUE(eossts == OS_STS_SUCCESS || eossts == OS_STS_ALREADYEXISTS) << eossts;
        }
    }
}

TEST(FileTree, CreateTraceWritesOneLinePerCall)
{
    TqvTempDir tempdir;
    std::string strTrace = tempdir.Join("trace.txt");
    // Set before the first create call, so that all three calls below are traced.
    TqvScopedEnv env("TQV_TRACE_COSFILE_CREATE", strTrace.c_str());
    WriteAll(tempdir.Join("file"), "");
    // The three calls produce one outcome each: a new folder, the same folder again, and a path
    // whose parent is a regular file.
    OsFileCreateDirectory(tempdir.Join("d").c_str(), nullptr);
    OsFileCreateDirectory(tempdir.Join("d").c_str(), nullptr);
    OsFileCreateDirectory(tempdir.Join("file/x").c_str(), nullptr);
    std::istringstream stream(TqvReadFile(strTrace));
    std::vector<std::string> vstrLines;
    // getline removes the line feed but leaves a carriage return, which is why the first line is
    // searched for the path followed by "\r".
    for (std::string strLine; std::getline(stream, strLine);)
    {
        vstrLines.push_back(strLine);
    }
    ASSERT_EQ(vstrLines.size(), 3u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(vstrLines[0].rfind("pass:   ", 0), 0u);
    EXPECT_NE(vstrLines[0].find(tempdir.Join("d") + "\r"), std::string::npos);
    EXPECT_EQ(vstrLines[1].rfind("exists: ", 0), 0u);
    EXPECT_EQ(vstrLines[2].rfind("error:  ", 0), 0u);
    EXPECT_NE(vstrLines[2].find(tempdir.Join("file/x") + " 0 "), std::string::npos);
}

TEST(FileTree, FindReportsEntriesWithTheirKinds)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("Dir").c_str(), 0777), 0);
    WriteAll(tempdir.Join("Dir/File.TXT"), "12345");
    // The target is a folder, so a search that followed links would report this entry as a
    // directory; the table below expects a file.
    ASSERT_EQ(symlink("/", tempdir.Join("Dir/link").c_str()), 0);
    ASSERT_EQ(mkfifo(tempdir.Join("Dir/fifo").c_str(), 0666), 0);
    // Sets up the read access checked further down. It comes after the write, since a read-only
    // file could not be opened for writing by an ordinary user.
    ASSERT_EQ(chmod(tempdir.Join("Dir/File.TXT").c_str(), 0444), 0);

    // A bare star also yields the "." and ".." entries, so callers that walk a tree with it must
    // skip those two themselves.
    EXPECT_EQ(Find(tempdir.Join("Dir/*")), (std::set<std::string>{".", "..", "File.TXT", "link", "fifo"}));
    EXPECT_EQ(Find(tempdir.Join("Dir\\*.TXT")), (std::set<std::string>{"File.TXT"}));
    EXPECT_TRUE(Find(tempdir.Join("Dir/*.none")).empty());

    // Naming a folder, with or without a trailing slash, finds the folder itself and not its
    // contents.
    for (const std::string& strDir : {tempdir.Join("Dir"), tempdir.Join("Dir/")})
    {
        OsFileInfo osfileinfo;
        ASSERT_EQ(OsFileFindFirst(strDir.c_str(), &osfileinfo), OS_STS_SUCCESS);
        EXPECT_STREQ(osfileinfo.szName, "Dir");
        EXPECT_EQ(osfileinfo.eosfiletypeEntry, OS_FILETYPE_DIRECTORY);
        EXPECT_EQ(OsFileFindNext(&osfileinfo), OS_STS_FILENOTFOUND);
        // Running off the end releases the search and clears its handle, which is why this loop
        // makes no close call.
        EXPECT_EQ(osfileinfo.pvSearch, nullptr);
    }
    struct Case
    {
        const char* szName;
        eosfiletype eosfiletypeEntry;
    } acase[] = {{"File.TXT", OS_FILETYPE_FILE}, {"link", OS_FILETYPE_FILE}, {"fifo", OS_FILETYPE_SYSTEM}};
    for (const Case& c : acase)
    {
        OsFileInfo osfileinfo;
        ASSERT_EQ(OsFileFindFirst(tempdir.Join(std::string("Dir/") + c.szName).c_str(), &osfileinfo), OS_STS_SUCCESS);
        EXPECT_EQ(osfileinfo.eosfiletypeEntry, c.eosfiletypeEntry) << c.szName;
        EXPECT_EQ(std::string(osfileinfo.szFullPath), tempdir.Join(std::string("Dir/") + c.szName));
        // These searches stop after the first entry, before the end that would release them, so
        // they are closed by hand.
        OsFileFindClose(&osfileinfo);
    }
    OsFileInfo osfileinfo;
    ASSERT_EQ(OsFileFindFirst(tempdir.Join("Dir/File.TXT").c_str(), &osfileinfo), OS_STS_SUCCESS);
    EXPECT_STREQ(osfileinfo.szNameLower, "file.txt");
    EXPECT_EQ(osfileinfo.u32Size, 5u);
    EXPECT_EQ(osfileinfo.eosfileaccessEntry, OS_FILEACCESS_READ);
    // Just a lower bound, since the file was written moments ago and its exact time depends on the
    // clock.
    EXPECT_GE(osfileinfo.timerecordModified.u16Year, 2024);
    OsFileFindClose(&osfileinfo);
    EXPECT_EQ(OsFileFindFirst(tempdir.Join("missing").c_str(), &osfileinfo), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsFileFindFirst(nullptr, &osfileinfo), OS_STS_BADARGUMENT);
    EXPECT_TRUE(OsFileExists(tempdir.Join("Dir/link").c_str()));
    EXPECT_FALSE(OsFileExists(tempdir.Join("Dir/nothing").c_str()));
}

TEST(FileTree, DeleteChecksTheTypeAndRefusesStrayWildcards)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("d").c_str(), 0777), 0);
    WriteAll(tempdir.Join("f"), "x");
    struct Case
    {
        std::string strPath;
        // An int, so that the table can hold the bare 0 of the first case beside the enumerators;
        // the loop casts it for the call.
        int iType;
        EOSSTS eossts;
    } acase[] = {
        {tempdir.Join("f"), 0, OS_STS_FAILURE},
        {tempdir.Join("d"), OS_FILETYPE_FILE, OS_STS_FAILURE},
        {tempdir.Join("f"), OS_FILETYPE_DIRECTORY, OS_STS_FAILURE},
        {tempdir.Join("missing"), OS_FILETYPE_FILE, OS_STS_FAILURE},
        {tempdir.Join("*"), OS_FILETYPE_FILE, OS_STS_BADARGUMENT},
    };
    for (const Case& c : acase)
    {
        // Recursion is on, so for the folder asked for as a file it is the type check that
        // prevents the deletion. The last argument permits wildcards: it is false here, hence the
        // bad argument for "*", and true in the wildcard test.
        EXPECT_EQ(OsFileDelete(c.strPath.c_str(), static_cast<eosfiletype>(c.iType), true, false), c.eossts)
            << c.strPath << " " << c.iType;
    }
    EXPECT_TRUE(OsFileExists(tempdir.Join("d").c_str()));
    ASSERT_EQ(chmod(tempdir.Join("f").c_str(), 0444), 0); // read-only goes all the same
    // Removing a name needs write access to the folder that holds it, not to the file, so mode
    // 0444 is no obstacle.
    EXPECT_EQ(OsFileDelete(tempdir.Join("f").c_str(), OS_FILETYPE_FILE, false, false), OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists(tempdir.Join("f").c_str()));
    WriteAll(tempdir.Join("d/inner"), "x");
    // Without recursion a folder that still holds an entry is not removed.
    EXPECT_EQ(OsFileDelete(tempdir.Join("d").c_str(), OS_FILETYPE_DIRECTORY, false, false), OS_STS_FAILURE);
    EXPECT_EQ(OsFileDelete(nullptr, OS_FILETYPE_FILE, false, false), OS_STS_BADARGUMENT);
}

TEST(FileTree, WildcardDeleteRemovesMatchesAndReportsFailures)
{
    TqvTempDir tempdir;
    for (const char* sz : {"a.tmp", "b.tmp", "keep.txt"})
    {
        WriteAll(tempdir.Join(sz), "x");
    }
    EXPECT_EQ(OsFileDelete(tempdir.Join("*.tmp").c_str(), OS_FILETYPE_FILE, false, true), OS_STS_SUCCESS);
    EXPECT_EQ(TqvListTree(tempdir.Path()), (std::vector<std::string>{"keep.txt"}));
    // Nothing matches any more, and that counts as success: a wildcard delete asks for the matches
    // to be gone, whereas a plain name that is missing is a failure.
    EXPECT_EQ(OsFileDelete(tempdir.Join("*.tmp").c_str(), OS_FILETYPE_FILE, false, true), OS_STS_SUCCESS);
    // The folder matches the pattern but has the wrong type. Entries may come in either order, so
    // c.tmp must go whether it is met before or after the failure.
    ASSERT_EQ(mkdir(tempdir.Join("dir.tmp").c_str(), 0777), 0);
    WriteAll(tempdir.Join("c.tmp"), "x");
    // A directory among files to delete is a failure, and the walk goes on.
    EXPECT_EQ(OsFileDelete(tempdir.Join("*.tmp").c_str(), OS_FILETYPE_FILE, false, true), OS_STS_FAILURE);
    EXPECT_FALSE(OsFileExists(tempdir.Join("c.tmp").c_str()));
}

TEST(FileTree, RecursiveDeleteRemovesLinksNeverTheirTargets)
{
    TqvTempDir tempdir;
    std::string strOutside = tempdir.Join("outside");
    ASSERT_EQ(OsFileCreateDirectory((strOutside + "/deep").c_str(), nullptr), OS_STS_SUCCESS);
    WriteAll(strOutside + "/deep/precious", "keep");
    std::string strTree = tempdir.Join("tree");
    ASSERT_EQ(OsFileCreateDirectory((strTree + "/a/b").c_str(), nullptr), OS_STS_SUCCESS);
    WriteAll(strTree + "/a/b/file", "x");
    // Sits inside the tree and leads to a folder outside it; a walk that descended through it
    // would delete "precious".
    ASSERT_EQ(symlink(strOutside.c_str(), (strTree + "/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((strOutside + "/deep/precious").c_str(), (strTree + "/filelink").c_str()), 0);
    // An ordinary user cannot remove entries from a folder without write access, so the delete has
    // to grant itself that access before it can empty this one.
    ASSERT_EQ(chmod((strTree + "/a/b").c_str(), 0555), 0); // read-only folder inside

    EXPECT_EQ(OsFileDelete(strTree.c_str(), OS_FILETYPE_DIRECTORY, true, false), OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists(strTree.c_str()));
    EXPECT_EQ(TqvReadFile(strOutside + "/deep/precious"), "keep");

    // A link named as the tree itself is no directory: nothing is deleted through it.
    ASSERT_EQ(symlink(strOutside.c_str(), strTree.c_str()), 0);
    EXPECT_EQ(OsFileDelete(strTree.c_str(), OS_FILETYPE_DIRECTORY, true, false), OS_STS_FAILURE);
    EXPECT_EQ(TqvReadFile(strOutside + "/deep/precious"), "keep");
}

// Folders whose listing takes many reads: every entry of every batch goes.
TEST(FileTree, RecursiveDeleteEmptiesFoldersOfManyEntries)
{
    TqvTempDir tempdir;
    std::string strTree = tempdir.Join("many");
    ASSERT_EQ(OsFileCreateDirectory(strTree.c_str(), nullptr), OS_STS_SUCCESS);
    // Long names fill the listing buffer sooner. With its number each file name has 61 to 63
    // characters, so the 400 names alone take 610 + 5580 + 18900 = 25090 bytes. Entries are
    // removed while the listing is being read, which is where a careless walk would skip some.
    const std::string strLong(60, 'n');
    for (int i = 0; i < 400; ++i)
    {
        WriteAll(strTree + "/" + strLong + std::to_string(i), "x");
    }
    for (int i = 0; i < 40; ++i)
    {
        std::string strSub = strTree + "/sub" + strLong + std::to_string(i);
        ASSERT_EQ(mkdir(strSub.c_str(), 0755), 0);
        WriteAll(strSub + "/inner", "y");
        // The target does not exist, so deletion has to work on the link itself; a lookup that
        // followed it would find nothing and leave the folder non-empty.
        ASSERT_EQ(symlink("/nonexistent", (strSub + "/dangling").c_str()), 0);
    }
    EXPECT_EQ(OsFileDelete(strTree.c_str(), OS_FILETYPE_DIRECTORY, true, false), OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists(strTree.c_str()));
}

// A copy's source: the text, mode 0640 and fixed times that
// ExpectSourceModeAndTimes finds on a copy.
void MakeSource(const std::string& a_strPath, const std::string& a_strText)
{
    WriteAll(a_strPath, a_strText);
    // The mode at creation depends on the process mask, so it is set explicitly.
    ASSERT_EQ(chmod(a_strPath.c_str(), 0640), 0);
    // The first element is the access time, the second the modification time. They are applied
    // after the write, which would otherwise set the modification time to now.
    struct timespec atimespec[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, a_strPath.c_str(), atimespec, 0), 0);
}

void ExpectSourceModeAndTimes(const std::string& a_strCopy)
{
    EXPECT_EQ(ModeOf(a_strCopy) & 0777, 0640u);
    struct stat st;
    ASSERT_EQ(stat(a_strCopy.c_str(), &st), 0);
    // The access time is left out of the comparison, because reading the copy, as the callers do
    // first, may move it.
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
}

TEST(FileTree, CopyKeepsModeAndTimesAndNeverReplaces)
{
    TqvTempDir tempdir;
    std::string strSource = tempdir.Join("src");
    MakeSource(strSource, "payload");
    std::string strTarget = tempdir.Join("dst");
    ASSERT_EQ(OsFileCopy(strSource.c_str(), strTarget.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strTarget), "payload");
    ExpectSourceModeAndTimes(strTarget);

    // Gives the target a text of its own, so that an overwrite by the copy or the move below would
    // be visible.
    WriteAll(strTarget, "other");
    EXPECT_EQ(OsFileCopy(strSource.c_str(), strTarget.c_str()), OS_STS_FAILURE);
    EXPECT_EQ(TqvReadFile(strTarget), "other");
    EXPECT_EQ(OsFileMove(strSource.c_str(), strTarget.c_str()), OS_STS_FAILURE);
    EXPECT_EQ(TqvReadFile(strTarget), "other");
    // Also shows that the refused move left the source in place, since it is still there to be
    // moved.
    EXPECT_EQ(OsFileMove(strSource.c_str(), tempdir.Join("moved").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(tempdir.Join("moved")), "payload");
    EXPECT_FALSE(OsFileExists(strSource.c_str()));
    EXPECT_EQ(OsFileCopy(nullptr, "x"), OS_STS_BADARGUMENT);
}

// The replacing copy puts the whole new file in place of the old one with
// the source's mode and times, replaces a link at the target's name instead
// of writing through it, refuses a source that is a link or no regular
// file (leaving the target as it was), and leaves no file beside the target.
TEST(FileTree, CopyReplaceReplacesTheTargetWholeAndNeverWritesThroughALink)
{
    TqvTempDir tempdir;
    const std::string strSource = tempdir.Join("src");
    MakeSource(strSource, "the new content");
    const std::string strTarget = tempdir.Join("dst");

    ASSERT_EQ(OsFileCopyReplace(strSource.c_str(), strTarget.c_str()), OS_STS_SUCCESS) << "no target yet";
    EXPECT_EQ(TqvReadFile(strTarget), "the new content");
    // The old text has 27 bytes and the new one 15, so writing over it without truncating would
    // leave 12 old bytes at the end and fail the comparison.
    WriteAll(strTarget, "an older and longer content");
    ASSERT_EQ(OsFileCopyReplace(strSource.c_str(), strTarget.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strTarget), "the new content");
    ExpectSourceModeAndTimes(strTarget);

    // A link at the target's name is replaced; what it points at is not touched.
    const std::string strVictim = tempdir.Join("victim");
    WriteAll(strVictim, "precious");
    const std::string strLinked = tempdir.Join("linked");
    ASSERT_EQ(symlink(strVictim.c_str(), strLinked.c_str()), 0);
    ASSERT_EQ(OsFileCopyReplace(strSource.c_str(), strLinked.c_str()), OS_STS_SUCCESS);
    // ModeOf does not follow links, so this holds only if the link itself is gone and a real file
    // has taken its name.
    EXPECT_TRUE(S_ISREG(ModeOf(strLinked)));
    EXPECT_EQ(TqvReadFile(strLinked), "the new content");
    EXPECT_EQ(TqvReadFile(strVictim), "precious");

    // Sources that are not a regular file reached without a link.
    const std::string strSourceLink = tempdir.Join("srclink");
    ASSERT_EQ(symlink(strVictim.c_str(), strSourceLink.c_str()), 0);
    // A link to a regular file, a folder, and a name that does not exist. The target is read after
    // each one, so a copy that cleared it before checking its source would be caught.
    for (const std::string& strBad : {strSourceLink, tempdir.Path(), tempdir.Join("missing")})
    {
        EXPECT_EQ(OsFileCopyReplace(strBad.c_str(), strTarget.c_str()), OS_STS_FAILURE) << strBad;
        EXPECT_EQ(TqvReadFile(strTarget), "the new content") << strBad;
    }
    EXPECT_EQ(OsFileCopyReplace(nullptr, "x"), OS_STS_BADARGUMENT);

    // Lists the folder after both successful and refused copies, so a working file left behind by
    // either kind shows up as an extra name. The order of a directory iterator is unspecified,
    // hence the sort.
    std::vector<std::string> vstrNames;
    for (const auto& entry : std::filesystem::directory_iterator(tempdir.Path()))
    {
        vstrNames.push_back(entry.path().filename().string());
    }
    std::sort(vstrNames.begin(), vstrNames.end());
    EXPECT_EQ(vstrNames, (std::vector<std::string>{"dst", "linked", "src", "srclink", "victim"}));
}

TEST(FileTree, CopyDirectoryCopiesTheTreeAndLinksAsLinks)
{
    TqvTempDir tempdir;
    std::string strSource = tempdir.Join("src");
    ASSERT_EQ(OsFileCreateDirectory((strSource + "/sub/deeper").c_str(), nullptr), OS_STS_SUCCESS);
    WriteAll(strSource + "/top.txt", "1");
    WriteAll(strSource + "/sub/deeper/low.txt", "2");
    ASSERT_EQ(OsFileCreateDirectory(tempdir.Join("outside").c_str(), nullptr), OS_STS_SUCCESS);
    WriteAll(tempdir.Join("outside/secret"), "s");
    ASSERT_EQ(symlink(tempdir.Join("outside").c_str(), (strSource + "/sub/link").c_str()), 0);

    std::string strTarget = tempdir.Join("dst");
    EXPECT_EQ(OsFileCopyDirectory(strSource.c_str(), strTarget.c_str(), true, nullptr, 0), OS_STS_SUCCESS);
    // The link appears without a trailing slash and with nothing beneath it, so the outside
    // folder's "secret" was not copied in.
    EXPECT_EQ(TqvListTree(strTarget),
              (std::vector<std::string>{"sub/", "sub/deeper/", "sub/deeper/low.txt", "sub/link", "top.txt"}));
    EXPECT_TRUE(S_ISLNK(ModeOf(strTarget + "/sub/link")));

    std::string strFlat = tempdir.Join("flat");
    // Without recursion the top-level files are copied and the subfolder is not even created
    // empty.
    EXPECT_EQ(OsFileCopyDirectory(strSource.c_str(), strFlat.c_str(), false, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(TqvListTree(strFlat), (std::vector<std::string>{"top.txt"}));

    // Into a folder that exists: the copy joins what is there.
    EXPECT_EQ(OsFileCopyDirectory((strSource + "/sub/deeper").c_str(), strFlat.c_str(), false, nullptr, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(TqvListTree(strFlat), (std::vector<std::string>{"low.txt", "top.txt"}));
    // A file where the destination folder should be: the copy fails (as a
    // folder that is not there) and the file is left as it was.
    std::string strFile = tempdir.Join("file");
    WriteAll(strFile, "kept");
    EXPECT_EQ(OsFileCopyDirectory(strSource.c_str(), strFile.c_str(), true, nullptr, 0), OS_STS_FILENOTFOUND);
    EXPECT_EQ(TqvReadFile(strFile), "kept");
}

TEST(FileTree, CopyDirectoryAsksTheCallback)
{
    TqvTempDir tempdir;
    std::string strSource = tempdir.Join("src");
    ASSERT_EQ(OsFileCreateDirectory((strSource + "/asked/free").c_str(), nullptr), OS_STS_SUCCESS);
    WriteAll(strSource + "/top.txt", "1");
    WriteAll(strSource + "/skip.txt", "1");
    WriteAll(strSource + "/asked/free/low.txt", "2");

    // Everything skipped: nothing copied, not even the destination folder.
    auto pfnSkip = [](OsFileCopyInfo*) { return OS_STS_CANCELLED; };
    EXPECT_EQ(OsFileCopyDirectory(strSource.c_str(), tempdir.Join("none").c_str(), true, pfnSkip, 0), OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists(tempdir.Join("none").c_str()));

    // Static, because the callback is passed as a plain function pointer and so cannot capture a
    // local. The clear on the next line keeps names from an earlier run in the same process out of
    // the result.
    static std::vector<std::string> s_vstrAsked;
    s_vstrAsked.clear();
    auto pfnChoose = [](OsFileCopyInfo* a_posfilecopyinfo) {
        std::string strPath = a_posfilecopyinfo->szPath;
        // Keeps the last path component. For a folder posfileinfo is null, and the added "/" tells
        // folders from files in the expected list.
        s_vstrAsked.push_back(strPath.substr(strPath.rfind('/') + 1) + (a_posfilecopyinfo->posfileinfo ? "" : "/"));
        // The last argument of the copy call must reach each callback unchanged.
        EXPECT_EQ(a_posfilecopyinfo->u32User, 77u);
        if (strPath.find("skip") != std::string::npos)
        {
            return OS_STS_CANCELLED;
        }
        // Only folders reach the "asked" answer here: "asked/free" and its low.txt would match
        // too, but after this answer they are copied without a question, so they are missing from
        // the recorded names.
        return strPath.find("asked") != std::string::npos ? OS_STS_NOSUCHNODE : OS_STS_SUCCESS;
    };
    std::string strTarget = tempdir.Join("dst");
    EXPECT_EQ(OsFileCopyDirectory(strSource.c_str(), strTarget.c_str(), true, pfnChoose, 77), OS_STS_SUCCESS);
    EXPECT_EQ(TqvListTree(strTarget),
              (std::vector<std::string>{"asked/", "asked/free/", "asked/free/low.txt", "top.txt"}));
    std::sort(s_vstrAsked.begin(), s_vstrAsked.end());
    // Answer 6 copies the folder's contents without asking again.
    EXPECT_EQ(s_vstrAsked, (std::vector<std::string>{"asked/", "skip.txt", "top.txt"}));
}

TEST(FileTree, TemporaryNamesAndAccess)
{
    TqvTempDir tempdir;
    char szName[512];
    ASSERT_EQ(OsFileGetTempFileName(tempdir.Path().c_str(), szName, "tqv", sizeof(szName)), OS_STS_SUCCESS);
    std::string strName = szName;
    EXPECT_EQ(strName.rfind(tempdir.Join("tqv"), 0), 0u);
    EXPECT_EQ(strName.substr(strName.size() - 4), ".tmp");
    // The call creates the file and does not merely invent a name. That reserves it, so the second
    // call with the same prefix has to return a different one.
    EXPECT_TRUE(OsFileExists(szName));
    char szOther[512];
    ASSERT_EQ(OsFileGetTempFileName(tempdir.Path().c_str(), szOther, "tqv", sizeof(szOther)), OS_STS_SUCCESS);
    EXPECT_STRNE(szName, szOther);
    EXPECT_EQ(OsFileGetTempFileName(tempdir.Join("missing").c_str(), szOther, "tqv", sizeof(szOther)), OS_STS_FAILURE);
    EXPECT_EQ(OsFileGetTempFileName(tempdir.Path().c_str(), szOther, nullptr, sizeof(szOther)), OS_STS_BADARGUMENT);

    ASSERT_EQ(OsFileCreateDirectory(tempdir.Join("ro/sub").c_str(), nullptr), OS_STS_SUCCESS);
    WriteAll(tempdir.Join("ro/sub/f"), "x");
    ASSERT_EQ(chmod(tempdir.Join("ro/sub/f").c_str(), 0644), 0);
    // Recursive: the file goes from 0644 to 0444 and the folders lose their write bits as well.
    // The later call must still be able to walk these read-only folders to restore them.
    EXPECT_EQ(OsFileSetAccess(tempdir.Join("ro").c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(tempdir.Join("ro/sub/f")) & 0777, 0444u);
    EXPECT_EQ(ModeOf(tempdir.Join("ro/sub")) & 0222, 0u);
    EXPECT_EQ(OsFileSetAccess(tempdir.Join("ro").c_str(), OS_FILEACCESS_READWRITE, true, 0), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(tempdir.Join("ro/sub/f")) & 0777, 0644u);
    EXPECT_EQ(OsFileSetAccess(tempdir.Join("missing").c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_FILENOTFOUND);
    EXPECT_EQ(OsFileSetAccess(tempdir.Join("ro").c_str(), OS_FILEACCESS_NONE, false, 0), OS_STS_BADARGUMENT);
}

TEST(FileTree, ClearingReadOnlyGivesTheOwnerWriteOnly)
{
    TqvTempDir tempdir;
    struct Case
    {
        // From the starting mode, modeNormal adds the owner's write bit (0555 | 0200 = 0755) and
        // modeReadOnly removes all write bits (0666 & ~0222 = 0444). Write bits of group and
        // others are neither added nor, when clearing read-only, taken away, so 0640 and 0666 stay
        // as they are.
        mode_t modeBefore;
        mode_t modeNormal;
        mode_t modeReadOnly;
    } acase[] = {
        {0444, 0644, 0444}, {0555, 0755, 0555}, {0400, 0600, 0400}, {0640, 0640, 0440}, {0666, 0666, 0444},
    };
    std::string strFile = tempdir.Join("f");
    TqvWriteFile(strFile, "x");
    for (const Case& c : acase)
    {
        ASSERT_EQ(chmod(strFile.c_str(), c.modeBefore), 0);
        EXPECT_EQ(OsFileSetAccess(strFile.c_str(), OS_FILEACCESS_READWRITE, false, 0), OS_STS_SUCCESS);
        EXPECT_EQ(ModeOf(strFile) & 07777, c.modeNormal) << std::oct << c.modeBefore;
        // The call above may have changed the mode, so the starting value is set again to keep the
        // two halves of the case independent.
        ASSERT_EQ(chmod(strFile.c_str(), c.modeBefore), 0);
        EXPECT_EQ(OsFileSetAccess(strFile.c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_SUCCESS);
        EXPECT_EQ(ModeOf(strFile) & 07777, c.modeReadOnly) << std::oct << c.modeBefore;
    }
}

TEST(FileTree, CopiesDropSetUserAndGroupIds)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("src").c_str(), 0755), 0);
    std::string strProgram = tempdir.Join("src/program");
    TqvWriteFile(strProgram, "#!/bin/sh\n");
    // Set after the contents, since writing to a file can clear these bits. 06755 is set-user-ID
    // (04000) plus set-group-ID (02000) plus 0755.
    ASSERT_EQ(chmod(strProgram.c_str(), 06755), 0);
    // The system may drop the set-group-ID bit on chmod, so this confirms that the source really
    // carries both; otherwise the checks on the copies would prove nothing.
    ASSERT_EQ(ModeOf(strProgram) & 07777, 06755u);
    ASSERT_EQ(OsFileCopy(strProgram.c_str(), tempdir.Join("copy").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(tempdir.Join("copy")) & 07777, 0755u);
    ASSERT_EQ(OsFileCopyDirectory(tempdir.Join("src").c_str(), tempdir.Join("dst").c_str(), false, nullptr, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(tempdir.Join("dst/program")) & 07777, 0755u);
}

TEST(FileTree, OnlyStarAndQuestionMarkAreWildcards)
{
    TqvTempDir tempdir;
    TqvWriteFile(tempdir.Join("a[1].txt"), "x");
    // Alone, the bracketed name is found as it is, and its access can be set.
    EXPECT_EQ(Find(tempdir.Join("a[1].txt")), (std::set<std::string>{"a[1].txt"}));
    EXPECT_EQ(OsFileSetAccess(tempdir.Join("a[1].txt").c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_SUCCESS);
    // The last name is UTF-8: five bytes but three characters. The upper-case ending of b1.TXT
    // shows that matching respects case, as "*.txt" must not find it.
    for (const char* szName : {"a1.txt", "ab.txt", "a.txt", "b1.TXT", "\xc3\xa9t\xc3\xa9"})
    {
        TqvWriteFile(tempdir.Join(szName), "x");
    }
    struct Case
    {
        const char* szPattern;
        // "?" stands for exactly one character, so "a?.txt" leaves out a.txt, and "a*?.txt" does
        // too, because at least one character must follow the "a". Read as a character class,
        // "[ab]1.txt" would match a1.txt; taken literally it matches nothing.
        std::set<std::string> setNames;
    } acase[] = {
        {"a[1].txt", {"a[1].txt"}},
        {"a[1]*", {"a[1].txt"}},
        {"a?.txt", {"a1.txt", "ab.txt"}},
        {"*.txt", {"a[1].txt", "a1.txt", "ab.txt", "a.txt"}},
        {"*1*", {"a[1].txt", "a1.txt", "b1.TXT"}},
        {"?t?", {"\xc3\xa9t\xc3\xa9"}}, // "?" is one character, not one byte
        {"a*?.txt", {"a[1].txt", "a1.txt", "ab.txt"}},
        {"[ab]1.txt", {}},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(Find(tempdir.Join(c.szPattern)), c.setNames) << c.szPattern;
    }
}
} // namespace

namespace
{
TEST(FileTree, TemporaryDirectoryIsTheItemAndIsCreated)
{
    TqvTempDir tempdir;
    // Must be set before the services start, so that the configuration they build takes its
    // folders from here.
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    std::string strItem = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_TMPDIRECTORY);
    // The item is deleted recursively further down, so the test goes on only if it lies below its
    // own folder. The added "/" keeps a neighbour with the same beginning from passing, such as
    // /tmp/t12 for /tmp/t1.
    if (strItem.rfind(tempdir.Path() + "/", 0) != 0)
    {
        // FAIL returns from the test, so the services are stopped first.
        OsServicesStop();
        FAIL() << "temporary folder outside the test's folder: " << strItem;
    }
    // The result is ignored because the folder may not exist yet. With it gone, the folder found
    // at the end must have been made by the call below.
    OsFileDelete(strItem.c_str(), OS_FILETYPE_DIRECTORY, true, false);
    char szTemp[512];
    // An EXPECT and not an ASSERT, so that the stop on the next line is reached even on failure.
    // The later checks use local copies and need no running services.
    EXPECT_EQ(OsFileGetTempDirectory(szTemp, sizeof(szTemp)), OS_STS_SUCCESS);
    OsServicesStop();
    EXPECT_FALSE(strItem.empty());
    EXPECT_EQ(std::string(szTemp), strItem);
    EXPECT_TRUE(S_ISDIR(ModeOf(strItem)));
    EXPECT_EQ(OsFileGetTempDirectory(nullptr, 4), OS_STS_BADARGUMENT);
}
} // namespace
