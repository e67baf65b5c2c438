// The tool run as a process against a private application-data folder.
#include "tqv_testenv.h"

#include <gtest/gtest.h>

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

TEST(Tool, RefusesCompanyNamesThatAreNotOneComponent)
{
    const std::string astrBad[] = {"../x", "a/b", "/etc", "a\\b", ".", "..", "-rf", "", "tab\there",
                                   std::string(128, 'n')};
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
