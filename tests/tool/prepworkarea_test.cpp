// The tool run as a process against a private application-data folder.
#include "tqv_child.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace
{
TqvRunResult RunTool(const TqvTempDir& a_tempdir, const std::vector<std::string>& a_vstrArgs)
{
    return TqvRun(TQV_PREPWORKAREA_PATH, a_vstrArgs, {"TQV_APPDATADIR=" + a_tempdir.Path()});
}

TEST(Tool, ExitsZeroWithAndWithoutCompany)
{
    TqvTempDir tempdir;
    EXPECT_EQ(RunTool(tempdir, {}).iExitCode, 0);
    EXPECT_EQ(RunTool(tempdir, {"Acme"}).iExitCode, 0);
    // The tool's own folder never stays behind.
    for (const std::string& strPath : TqvListTree(tempdir.Path()))
    {
        EXPECT_EQ(strPath.find("prepworkarea"), std::string::npos) << strPath;
    }
}

mode_t ModeOf(const std::string& a_strPath)
{
    struct stat st;
    return lstat(a_strPath.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(Tool, LeavesTheCompanyFolderOpenToEveryUser)
{
    TqvTempDir tempdir;
    ASSERT_EQ(RunTool(tempdir, {"Acme"}).iExitCode, 0);
    EXPECT_EQ(TqvListTree(tempdir.Path()), (std::vector<std::string>{"Acme/", "Acme/common/"}));
    const std::string strRoot = tempdir.Join("Acme");
    EXPECT_EQ(ModeOf(strRoot) & 07777, 0777u);
    EXPECT_EQ(ModeOf(strRoot + "/common") & 0777, 0777u); // inherited, whatever the umask
    acl_t acl = acl_get_file(strRoot.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(acl, nullptr);
    char* szText = acl_to_any_text(acl, nullptr, ',', 0);
    EXPECT_STREQ(szText, "user::rwx,group::rwx,mask::rwx,other::rwx");
    acl_free(szText);
    acl_free(acl);

    ASSERT_EQ(RunTool(tempdir, {}).iExitCode, 0);
    EXPECT_EQ(TqvListTree(tempdir.Path()),
              (std::vector<std::string>{"Acme/", "Acme/common/", "tqv_tarvo/", "tqv_tarvo/common/"}));
}

// A company folder made before (closed, without the default list) is opened
// again, as a fresh one is made open.
TEST(Tool, ReopensACompanyFolderThatWasThereBefore)
{
    TqvTempDir tempdir;
    const std::string strRoot = tempdir.Join("Acme");
    ASSERT_EQ(mkdir(strRoot.c_str(), 0700), 0);
    ASSERT_EQ(chmod(strRoot.c_str(), 0700), 0);
    ASSERT_EQ(RunTool(tempdir, {"Acme"}).iExitCode, 0);
    EXPECT_EQ(ModeOf(strRoot) & 07777, 0777u);
    acl_t acl = acl_get_file(strRoot.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(acl, nullptr);
    char* szText = acl_to_any_text(acl, nullptr, ',', 0);
    EXPECT_STREQ(szText, "user::rwx,group::rwx,mask::rwx,other::rwx");
    acl_free(szText);
    acl_free(acl);
}

TEST(Tool, FilesCreatedInsideStayWritableForOtherUsers)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to act as two other users";
    }
    TqvTempDir tempdir;
    chmod(tempdir.Path().c_str(), 0755);
    ASSERT_EQ(RunTool(tempdir, {"Acme"}).iExitCode, 0);
    const std::string strFile = tempdir.Join("Acme/common/made-by-nobody.txt");
    const std::string strFolder = tempdir.Join("Acme/common/folder-by-nobody");
    EXPECT_EQ(TqvRunAs(TQV_UID_NOBODY, 077, [&] {
                  int iFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                  return (iFd >= 0 && close(iFd) == 0 && mkdir(strFolder.c_str(), 0777) == 0) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(ModeOf(strFile) & 0777, 0666u); // no execute bit on data files
    EXPECT_EQ(TqvRunAs(TQV_UID_NOBODY - 1, 077, [&] {
                  int iFd = open(strFile.c_str(), O_WRONLY | O_APPEND);
                  bool blWritten = iFd >= 0 && write(iFd, "x", 1) == 1;
                  int iInner = open((strFolder + "/inner").c_str(), O_WRONLY | O_CREAT, 0666);
                  return (blWritten && iInner >= 0 && unlink(strFile.c_str()) == 0) ? 0 : 1;
              }),
              0);
}

TEST(Tool, OverrideFileBesideTheProgramMovesTheRoot)
{
    TqvTempDir tempdir;
    TqvTempDir programdir;
    const std::string strProgram = programdir.Join("prepworkarea");
    std::filesystem::copy_file(TQV_PREPWORKAREA_PATH, strProgram);
    const std::string strOverride = programdir.Join("over");
    std::ofstream(programdir.Join("prepworkarea_override.ini")) << "[main]\r\nroot=" << strOverride << "\r\n";
    TqvRunResult result = TqvRun(strProgram, {"Acme"}, {"TQV_APPDATADIR=" + tempdir.Path()});
    EXPECT_EQ(result.iExitCode, 0);
    const std::string strRoot = strOverride + tempdir.Path() + "/Acme";
    EXPECT_EQ(ModeOf(strRoot) & 07777, 0777u);
    EXPECT_TRUE(S_ISDIR(ModeOf(strRoot + "/common")));
    EXPECT_FALSE(std::filesystem::exists(strRoot + "/prepworkarea"));
    EXPECT_TRUE(TqvListTree(tempdir.Path()).empty());
}

TEST(Tool, RefusesCompanyNamesThatAreNotOneComponent)
{
    // ":" would make the layout drop a "drive" ("C:.." naming the parent of the
    // application-data folder); the wildcards would make the run's folders stay.
    const std::string astrBad[] = {"../x", "a/b", "/etc", "a\\b", ".", "..", "-rf", "", "tab\there",
                                   std::string(128, 'n'), "C:..", "C:", "a:b", "*", "a*", "a?b"};
    for (const std::string& strBad : astrBad)
    {
        TqvTempDir tempdir;
        TqvRunResult result = RunTool(tempdir, {strBad});
        EXPECT_EQ(result.iExitCode, 0) << strBad;
        EXPECT_NE(result.strOutput.find("one plain folder name"), std::string::npos) << strBad;
        EXPECT_TRUE(TqvListTree(tempdir.Path()).empty()) << strBad;
    }
}

TEST(Tool, AcceptsTheLongestPlainName)
{
    TqvTempDir tempdir;
    TqvRunResult result = RunTool(tempdir, {std::string(127, 'n')});
    EXPECT_EQ(result.iExitCode, 0);
    EXPECT_EQ(result.strOutput.find("one plain folder name"), std::string::npos);
}
// Every file below the folder with its type, mode and owner (relative paths,
// sorted): what a run changed there shows as a difference.
std::vector<std::string> Snapshot(const std::string& a_strRoot)
{
    std::vector<std::string> vstr;
    for (const std::string& strPath : TqvListTree(a_strRoot))
    {
        struct stat st;
        if (lstat((a_strRoot + "/" + strPath).c_str(), &st) == 0)
        {
            vstr.push_back(strPath + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid));
        }
    }
    return vstr;
}

// Another user plants links, FIFOs, files and names in the open company
// folder that an earlier root run made; a second root run then creates and
// deletes nothing outside its own folders, reads nothing it should not, and
// leaves no privileged file behind.
TEST(Tool, HostileCompanyFolderTable)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to run the tool as root with another user (nobody) planting";
    }
    struct Case
    {
        const char* szWhat;
        std::string strCompany;                          // the tool's argument
        std::vector<std::pair<std::string, std::string>> vpairEnv; // extra variables; "@" stands for the application data
        std::function<int(const std::string&, const std::string&)> fnPlant; // (company folder, victim) as nobody
    };
    auto Link = [](const std::string& a_strTarget, const std::string& a_strLink) {
        return symlink(a_strTarget.c_str(), a_strLink.c_str()) == 0 ? 0 : 1;
    };
    auto Folders = [](const std::string& a_strPath) {
        std::error_code ec;
        std::filesystem::create_directories(a_strPath, ec);
        return ec ? 1 : 0;
    };
    const std::string strDebugIni = "[dsIdentity]\r\nDebug=0x7f\r\n";
    const Case acase[] = {
        {"user root is a link", "Acme", {}, [&](const std::string& a_strCompany, const std::string& a_strVictim) {
             return Link(a_strVictim, a_strCompany + "/prepworkarea");
         }},
        {"user root is a link, debugging on", "Acme", {{"TQV_DEBUG", "1"}},
         [&](const std::string& a_strCompany, const std::string& a_strVictim) {
             return Link(a_strVictim, a_strCompany + "/prepworkarea");
         }},
        {"root common folder is a link", "Acme", {}, [&](const std::string& a_strCompany, const std::string& a_strVictim) {
             // The earlier run made the folder: another user can take it away.
             return (rmdir((a_strCompany + "/common").c_str()) == 0 ? 0 : 1) |
                    Link(a_strVictim, a_strCompany + "/common");
         }},
        {"user folder is a link", "Acme", {{"TQV_DEBUG", "1"}},
         [&](const std::string& a_strCompany, const std::string& a_strVictim) {
             return Folders(a_strCompany + "/prepworkarea") |
                    Link(a_strVictim, a_strCompany + "/prepworkarea/prepworkarea");
         }},
        {"const.ini is a link to root's file", "Acme", {},
         [&](const std::string& a_strCompany, const std::string& a_strVictim) {
             return Folders(a_strCompany + "/prepworkarea/prepworkarea") |
                    Link(a_strVictim + "/root-only.ini", a_strCompany + "/prepworkarea/prepworkarea/const.ini");
         }},
        {"const.ini is a FIFO", "Acme", {}, [&](const std::string& a_strCompany, const std::string&) {
             return Folders(a_strCompany + "/prepworkarea/prepworkarea") |
                    (mkfifo((a_strCompany + "/prepworkarea/prepworkarea/const.ini").c_str(), 0666) == 0 ? 0 : 1);
         }},
        {"prepworkarea.ini is a FIFO", "Acme", {}, [&](const std::string& a_strCompany, const std::string&) {
             return Folders(a_strCompany + "/prepworkarea/prepworkarea") |
                    (mkfifo((a_strCompany + "/prepworkarea/prepworkarea/prepworkarea.ini").c_str(), 0666) == 0 ? 0
                                                                                                                : 1);
         }},
        {"const.ini of another user turns debugging on", "Acme", {},
         [&](const std::string& a_strCompany, const std::string&) {
             if (Folders(a_strCompany + "/prepworkarea/prepworkarea") != 0)
             {
                 return 1;
             }
             TqvWriteFile(a_strCompany + "/prepworkarea/prepworkarea/const.ini", strDebugIni);
             return 0;
         }},
        {"company name with a drive", "C:..", {}, nullptr},
        {"company name with a drive only", "C:", {}, nullptr},
        {"company name with a wildcard", "Ac*e", {}, nullptr},
        {"paths that do not fit", std::string(120, 'c'), {{"TQV_APPDATADIR", "@/" + std::string(200, 'x') + "/" + std::string(200, 'y')}}, nullptr},
        {"application data that is not absolute", "Acme", {{"TQV_APPDATADIR", "relative/appdata"}}, nullptr},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        // base/appdata is the application-data folder, base/victim a folder of
        // root's that nobody may touch, base/current the folder the tool starts
        // in, base/dumps where a configuration dump goes (TQV_OSCFGDIR), so that
        // it outlives the run's own folders.
        TqvTempDir base;
        chmod(base.Path().c_str(), 0755);
        const std::string strAppData = base.Join("appdata");
        const std::string strVictim = base.Join("victim");
        const std::string strCurrent = base.Join("current");
        const std::string strDumps = base.Join("dumps");
        for (const std::string& strFolder : {strAppData, strVictim, strCurrent, strDumps})
        {
            ASSERT_EQ(mkdir(strFolder.c_str(), 0755), 0);
        }
        TqvWriteFile(strVictim + "/root-only.ini", strDebugIni);
        chmod((strVictim + "/root-only.ini").c_str(), 0600);
        ASSERT_EQ(mkdir((strVictim + "/prepworkarea").c_str(), 0700), 0);
        TqvWriteFile(strVictim + "/prepworkarea/prepworkarea.ini", strDebugIni);

        // An earlier run made the open company folder; nobody plants in it.
        ASSERT_EQ(TqvRun(TQV_PREPWORKAREA_PATH, {"Acme"}, {"TQV_APPDATADIR=" + strAppData}).iExitCode, 0);
        const std::string strCompany = strAppData + "/Acme";
        if (c.fnPlant)
        {
            ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 022, [&] { return c.fnPlant(strCompany, strVictim); }), 0);
        }
        const std::vector<std::string> vstrVictim = Snapshot(strVictim);
        const mode_t modeBase = ModeOf(base.Path());
        const mode_t modeAppData = ModeOf(strAppData);
        const std::vector<std::string> vstrAppData = TqvListTree(strAppData);

        std::vector<std::string> vstrEnv = {"TQV_APPDATADIR=" + strAppData, "TQV_DEBUG=0", "TQV_OSCFGDIR=" + strDumps};
        for (const auto& pair : c.vpairEnv)
        {
            vstrEnv.push_back(pair.first + "=" +
                              (pair.second[0] == '@' ? strAppData + pair.second.substr(1) : pair.second));
        }
        const std::filesystem::path pathSaved = std::filesystem::current_path();
        std::filesystem::current_path(strCurrent);
        // A run that blocks (on a planted FIFO) is ended by timeout (exit 124).
        TqvRunResult result = TqvRun("/usr/bin/timeout", {"30", TQV_PREPWORKAREA_PATH, c.strCompany}, vstrEnv);
        std::filesystem::current_path(pathSaved);

        EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
        EXPECT_EQ(Snapshot(strVictim), vstrVictim) << "the run changed root's folder";
        EXPECT_TRUE(TqvListTree(strCurrent).empty()) << "the run wrote into the current folder";
        std::vector<std::string> vstrBase = TqvListTree(base.Path());
        EXPECT_TRUE(std::all_of(vstrBase.begin(), vstrBase.end(), [](const std::string& a_str) {
            return a_str.rfind("appdata/", 0) == 0 || a_str.rfind("victim/", 0) == 0 ||
                   a_str.rfind("dumps/", 0) == 0 || a_str == "current/";
        })) << "the run created something beside the application-data folder";
        EXPECT_EQ(ModeOf(base.Path()), modeBase) << "the parent of the application data was opened";
        EXPECT_EQ(ModeOf(strAppData), modeAppData) << "the application-data folder itself was opened";
        // The run leaves nothing new: its own folders go, planted ones may go too.
        for (const std::string& strPath : TqvListTree(strAppData))
        {
            EXPECT_NE(std::find(vstrAppData.begin(), vstrAppData.end(), strPath), vstrAppData.end())
                << strPath << ": left behind by the run";
        }
        for (const std::string& strPath : TqvListTree(strAppData))
        {
            struct stat st;
            ASSERT_EQ(lstat((strAppData + "/" + strPath).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 06000, 0u) << strPath << ": set-id bit";
            // The dump (the whole environment) is never left for other users to read.
            if (strPath.find("tqvoscfg") != std::string::npos)
            {
                EXPECT_EQ(st.st_mode & 0077, 0u) << strPath;
                EXPECT_EQ(st.st_uid, 0u) << strPath;
            }
        }
        // Settings from another user's or a linked file never reach a root run:
        // with debugging off no dump is written at all, and one asked for is
        // root's alone.
        const bool blDebug = !c.vpairEnv.empty() && c.vpairEnv[0].first == "TQV_DEBUG";
        for (const std::string& strPath : TqvListTree(strDumps))
        {
            EXPECT_TRUE(blDebug) << strPath << ": a dump although debugging is off";
            EXPECT_EQ(ModeOf(strDumps + "/" + strPath) & 0077, 0u) << strPath;
        }
    }
}

// Another user watches the program's user folder (inotify) and, the moment a
// run makes its "log.<stamp>" folder, renames it aside and puts a link to
// root's folder in its place. The run keeps writing into the folder it made
// (reached through its descriptor, never its name again): nothing lands in
// the link's target, in any of the runs.
TEST(Tool, ALogFolderSwappedForALinkIsNeverWrittenThrough)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to run the tool as root with another user (nobody) swapping the log folder";
    }
    TqvTempDir base;
    chmod(base.Path().c_str(), 0755);
    const std::string strAppData = base.Join("appdata");
    const std::string strVictim = base.Join("victim");
    ASSERT_EQ(mkdir(strAppData.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(strVictim.c_str(), 0755), 0);
    const std::vector<std::string> vstrEnv = {"TQV_APPDATADIR=" + strAppData, "TQV_DEBUG=1"};
    // A first run makes the open company folder.
    ASSERT_EQ(TqvRun(TQV_PREPWORKAREA_PATH, {"Acme"}, vstrEnv).iExitCode, 0);
    const std::string strUser = strAppData + "/Acme/prepworkarea/prepworkarea";
    // The swapper (nobody): at each "arm" line makes the user folder, watches
    // it ("watching <n>") and swaps the first "log." folder made in it.
    const char* szSwapper = R"(
import ctypes, os, select, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
folder, target = sys.argv[1], sys.argv[2]
IN_CREATE, IN_ISDIR = 0x100, 0x40000000
fd = libc.inotify_init()
armed = 0
for command in sys.stdin:
    os.makedirs(folder, mode=0o777, exist_ok=True)
    os.chmod(folder, 0o777)
    wd = libc.inotify_add_watch(fd, folder.encode(), IN_CREATE)
    armed += 1
    print('watching %d' % armed, flush=True)
    done = False
    while not done:
        # The run removes its user folder again, and the watch with it: a
        # run whose folder this never saw is told as missed, never waited on.
        if not select.select([fd], [], [], 20)[0]:
            print('missed no event', flush=True)
            break
        data = os.read(fd, 65536)
        at = 0
        while at < len(data) and not done:
            w, mask, cookie, length = struct.unpack_from('iIII', data, at)
            name = data[at + 16:at + 16 + length].rstrip(b'\0').decode()
            at += 16 + length
            if w == wd and mask & IN_CREATE and mask & IN_ISDIR and name.startswith('log.'):
                done = True
                try:
                    os.rename(os.path.join(folder, name), os.path.join(folder, 'aside.' + name))
                    os.symlink(target, os.path.join(folder, name))
                    print('swapped', flush=True)
                except OSError as error:
                    print('missed %s' % error, flush=True)
    libc.inotify_rm_watch(fd, wd)
)";
    TqvChild child("/usr/bin/setpriv",
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", szSwapper, strUser,
                    strVictim},
                   {}, true);
    auto Count = [](const std::string& a_strText, const std::string& a_strWord) {
        size_t sizetCount = 0;
        for (size_t sizet = a_strText.find(a_strWord); sizet != std::string::npos;
             sizet = a_strText.find(a_strWord, sizet + 1))
        {
            ++sizetCount;
        }
        return sizetCount;
    };
    const int iRuns = 10;
    for (int iRun = 1; iRun <= iRuns; ++iRun)
    {
        SCOPED_TRACE(iRun);
        ASSERT_TRUE(child.Send("arm"));
        ASSERT_TRUE(child.WaitFor("watching " + std::to_string(iRun), 30)) << child.Output();
        EXPECT_EQ(TqvRun(TQV_PREPWORKAREA_PATH, {"Acme"}, vstrEnv).iExitCode, 0);
        EXPECT_TRUE(TqvListTree(strVictim).empty()) << "the run wrote through the link";
        // The run made one log folder, which the swapper took (or missed).
        ASSERT_TRUE(child.WaitUntil([&](const std::string& a_str) {
            return Count(a_str, "swapped") + Count(a_str, "missed") >= static_cast<size_t>(iRun);
        }, 30)) << child.Output();
    }
    // The attack really ran: the log folders were swapped for links.
    EXPECT_GE(Count(child.Output(), "swapped"), static_cast<size_t>(iRuns / 2)) << child.Output();
    EXPECT_TRUE(TqvListTree(strVictim).empty());
}
} // namespace
