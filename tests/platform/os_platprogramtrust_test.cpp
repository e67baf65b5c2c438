// The program trust check against access-control lists: an entry that lets
// an ordinary user or group write the program, or a folder on its path,
// makes it untrusted, as far as the list's mask lets that write through; the
// owner's own entries, root's and a mask that takes the write away do not.
#include "os_platprogramtrust.h"
#include "tqv_acl.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
class PlatProgramTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "needs root: the programs lie in a folder chain only root may write (/run)";
        }
        // Every folder from / down to the programs is root's and closed to
        // others, as a build tree below /tmp is not.
        char szBase[] = "/run/tqvtrust.XXXXXX";
        if (!mkdtemp(szBase))
        {
            GTEST_SKIP() << "no folder of root's own to put programs in (/run)";
        }
        m_strBase = szBase;
        ASSERT_EQ(chmod(m_strBase.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (!m_strBase.empty())
        {
            std::error_code ec;
            std::filesystem::remove_all(m_strBase, ec);
        }
    }
    // A fresh folder of root's holding an executable "program" of root's, 0755.
    std::string Program(const std::string& a_strCase)
    {
        const std::string strFolder = m_strBase + "/" + a_strCase;
        EXPECT_EQ(mkdir(strFolder.c_str(), 0755), 0);
        EXPECT_EQ(chmod(strFolder.c_str(), 0755), 0);
        const std::string strProgram = strFolder + "/program";
        TqvWriteFile(strProgram, "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(chmod(strProgram.c_str(), 0755), 0);
        return strProgram;
    }
    std::string m_strBase;
};

TEST_F(PlatProgramTrust, AnAccessControlEntryThatLetsAnOrdinaryAccountWriteMakesItUntrusted)
{
    constexpr gid_t NOGROUP = 65534; // user and group 65534 stand for any ordinary account
    struct Case
    {
        const char* szName;
        const char* szAcl;      // setfacl text, null for none
        bool blOnFolder;        // the list is put on the program's folder, not on the program
        gid_t gidOwner;         // the program's (or folder's) owning group
        const char* szWhy;      // null: trusted
    };
    const Case acase[] = {
        {"clean program", nullptr, false, 0, nullptr},
        {"named user may write the program", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", false, 0,
         "file writable by other users through its access-control list"},
        {"named user may write a folder on the path", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", true, 0,
         "folder writable by other users through its access-control list: "},
        {"named group may write the program", "u::rwx,g::r-x,o::r-x,g:65534:rw-,m::rwx", false, 0,
         "file writable by other users through its access-control list"},
        {"owning group (not root) may write through the mask", "u::rwx,g::rwx,o::r-x,u:0:rwx,m::rwx", false, NOGROUP,
         "file writable by other users through its access-control list"},
        {"the mask takes a named user's write away", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x", false, 0, nullptr},
        {"the mask takes a folder entry's write away", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x", true, 0, nullptr},
        {"the mask takes the owning group's write away", "u::rwx,g::rwx,o::r-x,g:0:rwx,m::r-x", false, NOGROUP,
         nullptr},
        {"root's entries write, the owning group (not root) only reads", "u::rwx,g::r-x,o::r-x,u:0:rwx,g:0:rwx,m::rwx",
         false, NOGROUP, nullptr},
    };
    int iCase = 0;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strProgram = Program("case" + std::to_string(iCase++));
        const std::string strTarget = c.blOnFolder ? std::filesystem::path(strProgram).parent_path().string()
                                                   : strProgram;
        ASSERT_EQ(chown(strTarget.c_str(), 0, c.gidOwner), 0);
        if (c.szAcl)
        {
            ASSERT_TRUE(TqvSetAcl(strTarget, c.szAcl));
        }
        std::string strWhy;
        const bool blTrusted = OsPlatProgramIsTrusted(strProgram.c_str(), &strWhy);
        if (!c.szWhy)
        {
            EXPECT_TRUE(blTrusted) << strWhy;
            continue;
        }
        EXPECT_FALSE(blTrusted);
        const std::string strExpected = std::string(c.szWhy) + (c.blOnFolder ? strTarget : "");
        EXPECT_EQ(strWhy, strExpected);
    }
}
} // namespace
