// The tool run as a process against a private application-data folder.
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the function in a child process under another user and umask; the
// child's exit code is the function's result.
int RunAs(uid_t a_uid, mode_t a_modeUmask, const std::function<int()>& a_fn)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        umask(a_modeUmask);
        if (setgid(a_uid) != 0 || setuid(a_uid) != 0)
        {
            _exit(100);
        }
        _exit(a_fn());
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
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
    EXPECT_EQ(RunAs(65534, 077, [&] {
                  int iFd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                  return (iFd >= 0 && close(iFd) == 0 && mkdir(strFolder.c_str(), 0777) == 0) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(ModeOf(strFile) & 0777, 0666u); // no execute bit on data files
    EXPECT_EQ(RunAs(65533, 077, [&] {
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
} // namespace
