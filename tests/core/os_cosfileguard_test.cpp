// Writers and deleters in open folders: links another user plants, hard links,
// paths that do not fit and trees deeper than a thread's stack.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfilepackage.h"
#include "os_cosfilepin.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{
// lstat describes a link itself instead of its target. The structure starts at zero, so a path
// that does not exist comes back as mode 0, which a test below uses to check that a file is
// absent.
mode_t ModeOf(const std::string& a_strPath)
{
    struct stat st = {};
    lstat(a_strPath.c_str(), &st);
    return st.st_mode;
}

// A scratch tree as the shared folders look: "open" is writable by every
// user (as the company folder), "outside" is root's own with one precious
// file, "src" a small tree to copy from.
class HostileTree
{
public:
    HostileTree()
    {
        // The other user must be able to pass through the scratch folder to reach "open".
        chmod(m_tempdir.Path().c_str(), 0755);
        mkdir(Join("open").c_str(), 0777);
        // mkdir's mode is reduced by the umask, so the open mode has to be set again by chmod.
        chmod(Join("open").c_str(), 0777);
        mkdir(Join("outside").c_str(), 0700);
        TqvWriteFile(Join("outside/precious"), "keep");
        chmod(Join("outside/precious").c_str(), 0600);
        mkdir(Join("src").c_str(), 0755);
        mkdir(Join("src/sub").c_str(), 0755);
        TqvWriteFile(Join("src/f"), "copied");
        TqvWriteFile(Join("src/sub/g"), "copied");
    }
    std::string Join(const std::string& a_strName) const { return m_tempdir.Join(a_strName); }
    // The root-only folder must hold exactly what it held at the start.
    void ExpectOutsideUntouched(const std::string& a_strWhat) const
    {
        EXPECT_EQ(TqvListTree(Join("outside")), std::vector<std::string>{"precious"}) << a_strWhat;
        EXPECT_EQ(TqvReadFile(Join("outside/precious")), "keep") << a_strWhat;
        EXPECT_EQ(ModeOf(Join("outside/precious")) & 07777, 0600u) << a_strWhat;
    }

private:
    TqvTempDir m_tempdir;
};

// Runs the function on a thread with a small stack (the size a library's
// worker thread may have): recursion driven by a tree's depth overflows it.
EOSSTS RunOnSmallStack(const std::function<EOSSTS()>& a_fn)
{
    // What the thread needs and gives back. The result starts as a failure, so a thread that could
    // not be created is reported as one.
    struct Call
    {
        const std::function<EOSSTS()>* pfn;
        EOSSTS eossts;
    } call{&a_fn, OS_STS_FAILURE};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    int iCreated = pthread_create(
        &thread, &attr,
        [](void* a_pv) -> void* {
            // A lambda without captures converts to the plain function pointer pthread_create
            // takes, so its state comes in through the void pointer.
            auto* pcall = static_cast<Call*>(a_pv);
            pcall->eossts = (*pcall->pfn)();
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(iCreated, 0);
    if (iCreated == 0)
    {
        // The call record lives in this stack frame; the join keeps it alive until the thread has
        // written its result.
        pthread_join(thread, nullptr);
    }
    return call.eossts;
}

TEST(FileGuard, LinksPlantedInAnOpenFolderAreNeverWrittenThrough)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to let another user plant the links";
    }
    OsSecurityAttributes ossecurityOpen = {0777, 0666, true};
    struct Case
    {
        const char* szWhat;
        const char* szLink; // planted under "open", pointing at "outside"
        // The function takes the tree as an argument because each case runs on a new one, made
        // after this table.
        std::function<EOSSTS(const HostileTree&)> fn;
        EOSSTS eossts;
    } acase[] = {
        {"create below the link", "sub",
         [](const HostileTree& a_tree) {
             return OsFileCreateDirectory(a_tree.Join("open/sub/log.1/x").c_str(), nullptr);
         },
         OS_STS_ACCESSDENIED},
        {"create the link's own name", "sub",
         [](const HostileTree& a_tree) { return OsFileCreateDirectory(a_tree.Join("open/sub").c_str(), nullptr); },
         OS_STS_ACCESSDENIED},
        {"create two levels below the open folder", "made/sub",
         [](const HostileTree& a_tree) {
             // "made" is 0755 and so not open to all, but it belongs to the user who planted the
             // link and who can still change it.
             return OsFileCreateDirectory(a_tree.Join("open/made/sub/common").c_str(), nullptr);
         },
         OS_STS_ACCESSDENIED},
        {"create a file below", "sub",
         [](const HostileTree& a_tree) {
             COsFile osfile;
             return osfile.Open(a_tree.Join("open/sub/new.log").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE,
                                OS_FILESHARE_READWRITE);
         },
         OS_STS_ACCESSDENIED},
        {"truncate a file below", "sub",
         [](const HostileTree& a_tree) {
             COsFile osfile;
             return osfile.Open(a_tree.Join("open/sub/precious").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE,
                                OS_FILESHARE_READWRITE);
         },
         OS_STS_ACCESSDENIED},
        {"copy a tree onto the link", "sub",
         [](const HostileTree& a_tree) {
             return OsFileCopyDirectory(a_tree.Join("src").c_str(), a_tree.Join("open/sub").c_str(), true, nullptr, 0);
         },
         OS_STS_ACCESSDENIED},
        {"copy a tree below the link", "sub",
         [](const HostileTree& a_tree) {
             return OsFileCopyDirectory(a_tree.Join("src").c_str(), a_tree.Join("open/sub/copy").c_str(), true,
                                        nullptr, 0);
         },
         OS_STS_ACCESSDENIED},
        {"copy a file below", "sub",
         [](const HostileTree& a_tree) {
             return OsFileCopy(a_tree.Join("src/f").c_str(), a_tree.Join("open/sub/f").c_str());
         },
         OS_STS_FAILURE},
        {"replace a file below", "sub",
         [](const HostileTree& a_tree) {
             return OsFileCopyReplace(a_tree.Join("src/f").c_str(), a_tree.Join("open/sub/precious").c_str());
         },
         OS_STS_FAILURE},
        {"move a file below", "sub",
         [](const HostileTree& a_tree) {
             return OsFileMove(a_tree.Join("src/f").c_str(), a_tree.Join("open/sub/f").c_str());
         },
         OS_STS_FAILURE},
        {"read a root-only file through the link", "sub",
         [](const HostileTree& a_tree) {
             // Here the link is on the source side. This process is root and could read the file,
             // so a copy into "open" could hand its content to the other user.
             EOSSTS eossts = OsFileCopy(a_tree.Join("open/sub/precious").c_str(), a_tree.Join("open/stolen").c_str());
             // A target that exists counts as success whatever the copy returned, so a copy that
             // reports an error but leaves the file fails the case.
             return OsFileExists(a_tree.Join("open/stolen").c_str()) ? OS_STS_SUCCESS : eossts;
         },
         OS_STS_FAILURE},
        {"temporary file below", "sub",
         [](const HostileTree& a_tree) {
             char szName[OS_PATH_SIZE];
             return OsFileGetTempFileName(a_tree.Join("open/sub").c_str(), szName, "tqv", sizeof(szName));
         },
         OS_STS_FAILURE},
        {"delete a file below", "sub",
         [](const HostileTree& a_tree) {
             return OsFileDelete(a_tree.Join("open/sub/precious").c_str(), OS_FILETYPE_FILE, false, false);
         },
         OS_STS_FAILURE},
        {"set access below", "sub",
         [](const HostileTree& a_tree) {
             return OsFileSetAccess(a_tree.Join("open/sub/precious").c_str(), OS_FILEACCESS_READ, false, 0);
         },
         OS_STS_FAILURE},
        {"apply open access below", "sub",
         [&ossecurityOpen](const HostileTree& a_tree) {
             return OsCfgSecurityApply(&ossecurityOpen, a_tree.Join("open/sub/precious").c_str());
         },
         OS_STS_FAILURE},
    };
    for (const Case& c : acase)
    {
        HostileTree tree;
        std::string strLink = tree.Join(std::string("open/") + c.szLink);
        std::string strOutside = tree.Join("outside");
        // The link is made under another user's ID, so that its owner is not the one running the
        // calls. The result tells the steps apart: 1 means the parent folder could not be made, 2
        // the link.
        ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 022, [&] {
                      // For "open/made/sub" the parent is "open/made", which has to be created
                      // first; for "open/sub" it is "open", which exists.
                      std::string strParent = strLink.substr(0, strLink.rfind('/'));
                      if (strParent != tree.Join("open") && mkdir(strParent.c_str(), 0755) != 0)
                      {
                          return 1;
                      }
                      return symlink(strOutside.c_str(), strLink.c_str()) == 0 ? 0 : 2;
                  }),
                  0)
            << c.szWhat;
        EXPECT_EQ(c.fn(tree), c.eossts) << c.szWhat;
        tree.ExpectOutsideUntouched(c.szWhat);
        // The link must still be a link: a call that removed it or put a real folder in its place
        // could pass the check of "outside".
        EXPECT_TRUE(S_ISLNK(ModeOf(strLink))) << c.szWhat;
    }
}

TEST(FileGuard, LinksWhereOnlyThisUserWritesAreFollowed)
{
    TqvTempDir tempdir;
    ASSERT_EQ(mkdir(tempdir.Join("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(tempdir.Join("real").c_str(), tempdir.Join("via").c_str()), 0);
    // A private folder: the link is this user's own, nobody else can swap it.
    EXPECT_EQ(OsFileCreateDirectory(tempdir.Join("via/sub").c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(S_ISDIR(ModeOf(tempdir.Join("real/sub"))));
    // The link leads to an existing folder, so its own name counts as one already there; the same
    // call on a link in the open folder above is refused access.
    EXPECT_EQ(OsFileCreateDirectory(tempdir.Join("via").c_str(), nullptr), OS_STS_ALREADYEXISTS);
    COsFile osfile;
    EXPECT_EQ(osfile.Open(tempdir.Join("via/f").c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    osfile.Close();
    EXPECT_TRUE(S_ISREG(ModeOf(tempdir.Join("real/f")))) << "a file is reached through such a link too";

    // The same link in a folder every user writes could be anybody's.
    ASSERT_EQ(mkdir(tempdir.Join("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(tempdir.Join("open").c_str(), 0777), 0);
    ASSERT_EQ(symlink(tempdir.Join("real").c_str(), tempdir.Join("open/via").c_str()), 0);
    // This process made this link as well; the refusal comes from the folder that holds it being
    // writable by all.
    EXPECT_EQ(OsFileCreateDirectory(tempdir.Join("open/via/other").c_str(), nullptr), OS_STS_ACCESSDENIED);
    EXPECT_FALSE(OsFileExists(tempdir.Join("real/other").c_str()));
}

// The run's log folder renamed aside and a folder of the same shape put in
// its place: files at any depth below its path still go to the folder this
// process made, never to the one now standing under its name.
TEST(FileGuard, FilesBelowThePinnedFolderGoWhereItWasMade)
{
    TqvTempDir tempdir;
    std::string strPin = tempdir.Join("log.1");
    ASSERT_EQ(OsFileCreateDirectoryPinned(strPin.c_str()), OS_STS_SUCCESS);
    struct Unpin
    {
        // Runs on each way out of the test, a failed ASSERT included, and before the scratch
        // folder is removed because the object is declared later.
        ~Unpin() { OsFileUnpinDirectory(false); }
    } unpin;
    // The subfolder exists in both folders, so that opening "sub/f" by its path alone would
    // succeed in the wrong one and only the checks below would tell.
    ASSERT_EQ(mkdir((strPin + "/sub").c_str(), 0700), 0);
    // A rename changes the name and not the folder, so a descriptor opened earlier still leads to
    // it under "aside".
    ASSERT_EQ(rename(strPin.c_str(), tempdir.Join("aside").c_str()), 0);
    ASSERT_EQ(mkdir(strPin.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((strPin + "/sub").c_str(), 0700), 0);
    for (const char* szName : {"/f", "/sub/f"})
    {
        COsFile osfile;
        EXPECT_EQ(osfile.Open((strPin + szName).c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE,
                              OS_FILESHARE_READWRITE),
                  OS_STS_SUCCESS)
            << szName;
        osfile.Close();
        EXPECT_TRUE(S_ISREG(ModeOf(tempdir.Join("aside") + szName))) << szName;
        // Mode 0 is what ModeOf gives for a missing path: no file in the replacement folder.
        EXPECT_EQ(ModeOf(strPin + szName), 0u) << szName;
    }
}

// A hard link is the same file under a second name, not a pointer to it. A change of mode through
// "open/Acme" would therefore change "outside/precious", and no check for symbolic links would
// notice it.
TEST(FileGuard, AHardLinkedFileKeepsItsTargetsMode)
{
    HostileTree tree;
    // As a user could where hard links to others' files are not protected.
    ASSERT_EQ(link(tree.Join("outside/precious").c_str(), tree.Join("open/Acme").c_str()), 0);
    OsSecurityAttributes ossecurityOpen = {0777, 0666, true};
    EXPECT_EQ(OsCfgSecurityApply(&ossecurityOpen, tree.Join("open/Acme").c_str()), OS_STS_FAILURE);
    EXPECT_EQ(OsFileSetAccess(tree.Join("open/Acme").c_str(), OS_FILEACCESS_READ, false, 0), OS_STS_FAILURE);
    ASSERT_EQ(OsCfgSecurityCreate(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(OsCfgSetPathAccess(tree.Join("open/Acme").c_str(), 3), OS_STS_FAILURE);
    OsCfgSecurityFree();
    tree.ExpectOutsideUntouched("hard link");
    // A folder still gets open access through its descriptor.
    ASSERT_EQ(mkdir(tree.Join("open/folder").c_str(), 0700), 0);
    EXPECT_EQ(OsCfgSecurityApply(&ossecurityOpen, tree.Join("open/folder").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ModeOf(tree.Join("open/folder")) & 07777, 0777u);
}

TEST(FileGuard, PathsThatDoNotFitAreErrorsNeverTheCurrentFolder)
{
    HostileTree tree;
    // Real folders whose path passes 512 bytes.
    std::string strLong = tree.Join("deep");
    ASSERT_EQ(mkdir(strLong.c_str(), 0755), 0);
    // Each pass adds 101 bytes: from a start of 30 bytes, six passes give 636. A single name of
    // 100 bytes and the whole path stay within what Linux allows, so the folders are real and it
    // is the length of the path passed in that makes a call fail.
    while (strLong.size() < 600)
    {
        strLong += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(strLong.c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir(tree.Join("cwd").c_str(), 0755), 0);
    // A path cut short or empty could resolve to the current folder, so the test stands in a
    // folder with one known file, and a name added or lost there shows.
    TqvWriteFile(tree.Join("cwd/prepworkarea"), "keep");
    TqvScopedChdir scopedchdir(tree.Join("cwd"));
    struct Case
    {
        const char* szWhat;
        std::function<EOSSTS()> fn;
        EOSSTS eossts;
    } acase[] = {
        {"create a long folder", [&] { return OsFileCreateDirectory((strLong + "/x").c_str(), nullptr); },
         OS_STS_FAILURE},
        {"create the empty path", [&] { return OsFileCreateDirectory("", nullptr); }, OS_STS_FAILURE},
        {"copy into a long folder",
         [&] { return OsFileCopyDirectory(tree.Join("src").c_str(), (strLong + "/x").c_str(), true, nullptr, 0); },
         OS_STS_FAILURE},
        {"copy from a long folder",
         [&] { return OsFileCopyDirectory(strLong.c_str(), tree.Join("dst").c_str(), true, nullptr, 0); },
         OS_STS_FAILURE},
        {"copy into the empty path",
         [&] { return OsFileCopyDirectory(tree.Join("src").c_str(), "", true, nullptr, 0); }, OS_STS_FAILURE},
        {"temporary file with a long name",
         [&] {
             COsFile osfile;
             return osfile.Open((strLong + "/t.tmp").c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE,
                                OS_FILESHARE_READWRITE);
         },
         OS_STS_BADARGUMENT},
        {"delete a long path", [&] { return OsFileDelete(strLong.c_str(), OS_FILETYPE_DIRECTORY, true, false); },
         OS_STS_FAILURE},
        // The folder alone, or the folder with the prefix, does not fit: never
        // a name of the current folder.
        {"temporary name in a long folder",
         [&] {
             char szName[OS_PATH_SIZE];
             return OsFileGetTempFileName(strLong.c_str(), szName, "tqv", sizeof(szName));
         },
         OS_STS_FAILURE},
        {"temporary name whose prefix does not fit",
         [&] {
             char szName[OS_PATH_SIZE];
             // A folder of OS_PATH_SIZE - 4 characters still fits the buffer. The separator and
             // "tqv" add four more, which makes OS_PATH_SIZE and leaves no room for the
             // terminating zero.
             return OsFileGetTempFileName(strLong.substr(0, OS_PATH_SIZE - 4).c_str(), szName, "tqv", sizeof(szName));
         },
         OS_STS_FAILURE},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(c.fn(), c.eossts) << c.szWhat;
        EXPECT_EQ(TqvListTree(tree.Join("cwd")), std::vector<std::string>{"prepworkarea"}) << c.szWhat;
        EXPECT_EQ(TqvListTree(strLong), std::vector<std::string>{}) << c.szWhat;
        EXPECT_FALSE(OsFileExists(tree.Join("dst").c_str())) << c.szWhat;
    }
}

// The paths a progress callback of the package writer was handed.
std::vector<std::string> g_vstrPackaged;
EOSSTS RecordPackaged(OsFilePackageProgress* a_pprogress)
{
    g_vstrPackaged.emplace_back(a_pprogress->szFilename);
    return OS_STS_SUCCESS;
}

// Accepts each entry, so a copy with a callback should make the same files as one without.
EOSSTS CopyEverything(OsFileCopyInfo*)
{
    return OS_STS_SUCCESS;
}

int32_t IgnoreChange(COsFile*)
{
    return 0;
}

TEST(FileGuard, ChildPathsThatDoNotFitNeverReachTheRootOrTheCurrentFolder)
{
    HostileTree tree;
    // A source whose deepest folder's path is 519 bytes while the same level
    // of the destination still fits: the walk meets a child it cannot name.
    std::string strBase = tree.Join("");
    // Drops the separator that Join leaves after the folder when the name is empty; the paths
    // below add their own.
    strBase.pop_back();
    // The bound keeps the destination in range: its path at C's level is the base plus 2 + 201 +
    // 201 + 51 = 455 bytes, so 504 at most, while the source's is 519.
    ASSERT_LT(strBase.size(), 50u) << "the temporary folder's path is too long for this case";
    // The filler makes the source 66 bytes long whatever the base is: the base, a separator and 65
    // minus the base. A then ends at 66 + 201 = 267, B at 468 and C at 519.
    std::string strSource = strBase + "/" + std::string(65 - strBase.size(), 't');
    std::string strA = strSource + "/" + std::string(200, 'A');
    std::string strB = strA + "/" + std::string(200, 'B');
    std::string strC = strB + "/" + std::string(50, 'C');
    ASSERT_EQ(strC.size(), 519u);
    for (const std::string& str : {strSource, strA, strB, strC})
    {
        ASSERT_EQ(mkdir(str.c_str(), 0755), 0);
    }
    TqvWriteFile(strSource + "/f", "copied");
    TqvWriteFile(strA + "/fa", "copied");
    TqvWriteFile(strB + "/fb", "copied");
    std::string strInC = strC + "/fc";
    int iB = open(strB.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(iB, 0);
    int iFile = openat(iB, (std::string(50, 'C') + "/fc").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(iFile, 0);
    close(iFile);
    close(iB);
    std::string strDestination = strBase + "/u";
    std::string strBShort = std::string(200, 'A') + "/" + std::string(200, 'B') + "/";
    // What a copy can make: every level whose source path fits, never C.
    std::vector<std::string> vstrCopied = {"f", std::string(200, 'A') + "/", std::string(200, 'A') + "/fa", strBShort,
                                           strBShort + "fb"};
    std::sort(vstrCopied.begin(), vstrCopied.end());
    ASSERT_EQ(mkdir(tree.Join("cwd").c_str(), 0755), 0);
    TqvWriteFile(tree.Join("cwd/prepworkarea"), "keep");
    TqvScopedChdir scopedchdir(tree.Join("cwd"));
    // Taken before the cases run. Each is checked against it, the move and the delete included,
    // which would take something out of the source if they went ahead.
    const std::vector<std::string> vstrSourceTree = TqvListTree(strSource);

    struct Case
    {
        const char* szWhat;
        std::function<EOSSTS()> fn;
    } acase[] = {
        {"copy the tree", [&] { return OsFileCopyDirectory(strSource.c_str(), strDestination.c_str(), true, nullptr, 0); }},
        {"copy the tree asking a callback",
         [&] { return OsFileCopyDirectory(strSource.c_str(), strDestination.c_str(), true, CopyEverything, 0); }},
        // From B, whose stored names still fit a record while C's path does not.
        {"package the tree",
         [&] {
             COsFile osfile;
             return osfile.PackageCreate((strBase + "/p.pkg").c_str(), strB.c_str(), true,
                                         OS_FILEPACKAGE_CREATE, true, 1, RecordPackaged, nullptr);
         }},
        {"delete the matches of a pattern",
         [&] { return OsFileDelete((strB + "/C*").c_str(), OS_FILETYPE_DIRECTORY, true, true); }},
        {"move a file out of the long folder",
         [&] { return OsFileMove(strInC.c_str(), (strDestination + "/fc").c_str()); }},
        {"copy a file out of the long folder",
         [&] { return OsFileCopy(strInC.c_str(), (strDestination + "/fc").c_str()); }},
        {"watch the long folder",
         [&] {
             COsFile osfile;
             return osfile.MonitorFolder("t", strC.c_str(), "*", IgnoreChange, nullptr);
         }},
        {"watch a folder whose pattern does not fit",
         [&] {
             COsFile osfile;
             std::string strFolder = strB + "/" + std::string(509 - strB.size(), 'w');
             EXPECT_EQ(mkdir(strFolder.c_str(), 0755), 0);
             EOSSTS eossts = osfile.MonitorFolder("t", strFolder.c_str(), "*", IgnoreChange, nullptr);
             // The source is compared with its first listing after each case, so the extra folder
             // has to go.
             rmdir(strFolder.c_str());
             return eossts;
         }},
    };
    for (const Case& c : acase)
    {
        g_vstrPackaged.clear();
        EXPECT_NE(c.fn(), OS_STS_SUCCESS) << c.szWhat;
        // Nothing of "/" nor of the current folder shows up, nothing is read
        // outside the source, and the source stays as it was.
        std::vector<std::string> vstrMade = TqvListTree(strDestination);
        // Each entry found must be one the copy may make, but none is required here: the other
        // cases need not make a target, and the copies get the full comparison further down.
        for (const std::string& str : vstrMade)
        {
            EXPECT_NE(std::find(vstrCopied.begin(), vstrCopied.end(), str), vstrCopied.end()) << c.szWhat << ": " << str;
        }
        for (const std::string& str : g_vstrPackaged)
        {
            EXPECT_EQ(str.compare(0, strSource.size() + 1, strSource + "/"), 0) << c.szWhat << ": " << str;
        }
        EXPECT_EQ(TqvListTree(tree.Join("cwd")), std::vector<std::string>{"prepworkarea"}) << c.szWhat;
        EXPECT_EQ(TqvListTree(strSource), vstrSourceTree) << c.szWhat;
        EXPECT_FALSE(OsFileExists((strBase + "/p.pkg").c_str())) << c.szWhat;
        tree.ExpectOutsideUntouched(c.szWhat);
        if (std::string(c.szWhat).rfind("copy the tree", 0) == 0)
        {
            EXPECT_EQ(vstrMade, vstrCopied) << c.szWhat; // the rest is copied all the same
        }
        // Clears the target for the next case. The result is not checked, as a case may leave no
        // target to delete.
        OsFileDelete(strDestination.c_str(), OS_FILETYPE_DIRECTORY, true, false);
    }

    // A search hands out every entry it can name and leaves the other out.
    OsFileInfo osfileinfo;
    std::vector<std::string> vstrFound;
    // The loop ends at the first status other than success, so an entry that cannot be named must
    // be skipped inside the search. Ending there could lose entries that come after it, as the
    // order of a folder is not fixed.
    for (EOSSTS eossts = OsFileFindFirst((strB + "/*").c_str(), &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        EXPECT_EQ(std::string(osfileinfo.szFullPath).compare(0, strB.size() + 1, strB + "/"), 0)
            << osfileinfo.szFullPath;
        vstrFound.emplace_back(osfileinfo.szName);
    }
    OsFileFindClose(&osfileinfo);
    std::sort(vstrFound.begin(), vstrFound.end());
    EXPECT_EQ(vstrFound, (std::vector<std::string>{".", "..", "fb"}));
    // C's own path is already too long as a search path, which is reported as nothing found.
    EXPECT_EQ(OsFileFindFirst(strC.c_str(), &osfileinfo), OS_STS_FILENOTFOUND);
}

// Folders nested a_iDepth deep below a_strTop, each named "a", with a file at the bottom.
std::string MakeDeepTree(const std::string& a_strTop, int a_iDepth)
{
    // The checks here are EXPECT, since ASSERT cannot return from a function that has a result.
    EXPECT_EQ(mkdir(a_strTop.c_str(), 0755), 0);
    int iFd = open(a_strTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string strBottom = a_strTop;
    // Each level is made and opened relative to the one above, so these calls see just the
    // one-letter name, and the parent's descriptor is closed as soon as the child's is open.
    for (int ii = 0; ii < a_iDepth && iFd >= 0; ++ii)
    {
        EXPECT_EQ(mkdirat(iFd, "a", 0755), 0);
        int iNext = openat(iFd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(iFd);
        iFd = iNext;
        // The returned path is complete only while it stays under this bound. A depth of 100 adds
        // 200 characters and fits; at 1000 it is cut, and that caller ignores it.
        if (strBottom.size() < 1024)
        {
            strBottom += "/a";
        }
    }
    // If a level failed, the descriptor is -1, this open fails as well and the check below reports
    // it.
    int iFile = openat(iFd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(iFile, 0);
    close(iFile);
    close(iFd);
    return strBottom + "/bottom";
}

TEST(FileGuard, DeepTreesAreWalkedWithoutRecursion)
{
    TqvTempDir tempdir;
    // Deeper than any path: only a walk through descriptors reaches the bottom.
    std::string strPlanted = tempdir.Join("planted");
    MakeDeepTree(strPlanted, 1000);
    // A call per level would put 1000 frames on 128 KiB, which leaves about 131 bytes for each.
    EXPECT_EQ(RunOnSmallStack([&] { return OsFileDelete(strPlanted.c_str(), OS_FILETYPE_DIRECTORY, true, false); }),
              OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists(strPlanted.c_str()));

    // A hundred levels: a call per level would need twice the thread's stack.
    std::string strSource = tempdir.Join("s");
    // A hundred levels add 200 characters, which keeps the paths within the 512 bytes that the
    // cases above run into.
    int iDepth = 100;
    std::string strBottom = MakeDeepTree(strSource, iDepth);
    std::string strTarget = tempdir.Join("t");
    EXPECT_EQ(RunOnSmallStack([&] {
                  return OsFileCopyDirectory(strSource.c_str(), strTarget.c_str(), true, nullptr, 0);
              }),
              OS_STS_SUCCESS);
    std::string strCopied = strTarget + strBottom.substr(strSource.size());
    EXPECT_TRUE(OsFileExists(strCopied.c_str())) << iDepth;
    EXPECT_EQ(RunOnSmallStack([&] { return OsFileSetAccess(strTarget.c_str(), OS_FILEACCESS_READ, true, 0); }),
              OS_STS_SUCCESS);
    // Read access takes the write bits from owner, group and others alike, down to the bottom
    // file.
    EXPECT_EQ(ModeOf(strCopied) & 0222, 0u);
    EXPECT_EQ(RunOnSmallStack([&] { return OsFileSetAccess(strTarget.c_str(), OS_FILEACCESS_READWRITE, true, 0); }),
              OS_STS_SUCCESS);
    // Write access comes back for the owner alone: 0644, the mode MakeDeepTree asked for.
    EXPECT_EQ(ModeOf(strCopied) & 0777, 0644u);
}
} // namespace
