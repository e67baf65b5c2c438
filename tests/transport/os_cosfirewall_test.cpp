// OsFirewallRulesAdd: its decisions over an emulated policy (one table of
// switch, profiles and existing rules against the rules added), and the
// nftables back end inside a network namespace of the test's own.
#include "os_cosfirewall.h"
#include "os_cossocket.h"

#include "os_coscfg.h"
#include "os_platnft.h"
#include "tqv_logcapture.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace
{
// The policy as the firewall keeps it: rules, the profiles in force, and a
// port refused on a rule for every protocol, as the real one does. A field
// or an add can be made to fail.
class CPolicyEmulation : public COsFirewallPolicy
{
public:
    // Counts the calls, so that a test can show that a refused or switched-off request ended
    // before it reached the policy.
    uint32_t Open() override
    {
        ++m_iOpened;
        return OS_FIREWALL_OK;
    }
    uint32_t Rules(std::vector<OsFirewallRule>* a_pvrule) override
    {
        *a_pvrule = m_vrule;
        return OS_FIREWALL_OK;
    }
    uint32_t CurrentProfiles(int32_t* a_pi32Profiles) override
    {
        *a_pi32Profiles = m_i32Current;
        return OS_FIREWALL_OK;
    }
    // Besides the field picked by m_iRefuseField, the local ports are refused while the rule's
    // protocol is still ANY. The code under test therefore has to put UDP into the rule before it
    // has the ports checked.
    uint32_t CheckField(const OsFirewallRule& a_rule, eosfirewallfield a_efield) override
    {
        if (a_efield == m_iRefuseField ||
            (a_efield == OS_FIREWALL_FIELD_LOCALPORTS && a_rule.i32Protocol == OS_FIREWALL_PROTOCOL_ANY))
        {
            return OS_FIREWALL_E_INVALIDARG;
        }
        return OS_FIREWALL_OK;
    }
    uint32_t RuleAdd(const OsFirewallRule& a_rule) override
    {
        // The count goes up on a failing attempt too, and it is compared before it is raised:
        // m_iFailAdd 0 fails the first add, 1 the second. The default -1 matches no attempt, as
        // the count starts at 0.
        if (m_iAdds++ == m_iFailAdd)
        {
            return OS_FIREWALL_E_FAIL;
        }
        // New rules go behind those planted by the test, which is why the checks can index them
        // from the number of existing rules on.
        m_vrule.push_back(a_rule);
        return OS_FIREWALL_OK;
    }

    std::vector<OsFirewallRule> m_vrule;
    int32_t m_i32Current = OS_FIREWALL_PROFILE_PRIVATE;
    int m_iRefuseField = -1;
    int m_iFailAdd = -1;
    int m_iOpened = 0;
    int m_iAdds = 0;
};

// Puts an emulated policy in place for one scope. The destructor sets null and not the policy that
// was there before, so scopes must not be nested. Only the pointer is handed over: declare the
// policy first, so that it is destroyed after this object has withdrawn it.
class ScopedPolicy
{
public:
    explicit ScopedPolicy(COsFirewallPolicy* a_pospolicy) { OsFirewallPolicySetForTest(a_pospolicy); }
    ~ScopedPolicy() { OsFirewallPolicySetForTest(nullptr); }
    ScopedPolicy(const ScopedPolicy&) = delete;
    ScopedPolicy& operator=(const ScopedPolicy&) = delete;
};

// Does the same for the nft program path; leaving the scope sets null, so later steps of a test no
// longer get the path given here.
class ScopedNftProgram
{
public:
    explicit ScopedNftProgram(const char* a_szProgram) { OsPlatNftSetProgramForTest(a_szProgram); }
    ~ScopedNftProgram() { OsPlatNftSetProgramForTest(nullptr); }
    ScopedNftProgram(const ScopedNftProgram&) = delete;
    ScopedNftProgram& operator=(const ScopedNftProgram&) = delete;
};

// Fills just the four fields that the table varies; the others keep the defaults of
// OsFirewallRule.
OsFirewallRule Existing(const std::string& a_strName, const std::string& a_strApplication, int32_t a_i32Action,
                        bool a_blEnabled)
{
    OsFirewallRule rule;
    rule.strName = a_strName;
    rule.strApplication = a_strApplication;
    rule.i32Action = a_i32Action;
    rule.blEnabled = a_blEnabled;
    return rule;
}

// Works on its own copy, so the caller's path keeps its case. The lambda takes unsigned char
// because toupper is undefined for a negative char, which a path byte above 0x7F can be.
std::string Upper(std::string a_str)
{
    std::transform(a_str.begin(), a_str.end(), a_str.begin(), [](unsigned char uch) { return std::toupper(uch); });
    return a_str;
}

// The services with a scratch application-data folder, so that the items
// can be set.
class Firewall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // The program is reached through a link: the rules name the file itself.
        TqvWriteFile(m_tempdir.Join("scanservice"), "");
        ASSERT_EQ(symlink(m_tempdir.Join("scanservice").c_str(), m_tempdir.Join("link").c_str()), 0);
        char szReal[PATH_MAX];
        // The expected path is resolved as well, since the temporary folder may itself lie behind
        // a link; comparing with the joined path would then fail.
        ASSERT_NE(realpath(m_tempdir.Join("scanservice").c_str(), szReal), nullptr);
        m_strProgram = szReal;
    }
    // Runs before the members are destroyed, so the services stop while the folder and the
    // environment variable still exist.
    void TearDown() override { OsServicesStop(); }

    TqvTempDir m_tempdir;
    // Must stay below m_tempdir, whose path it reads while it is being initialised. As a member it
    // is set before SetUp starts the services.
    TqvScopedEnv m_env{"TQV_APPDATADIR", m_tempdir.Path().c_str()};
    std::string m_strProgram;
};
} // namespace

TEST_F(Firewall, DecisionsOverTheEmulatedPolicy)
{
    struct Case
    {
        const char* szWhat;
        const char* szEnv;           // TQV_FORCEFIREWALL, null: unset
        const char* szItem;          // ForceFirewall
        const char* szProfileItem;   // ForceFirewallProfile
        // A bit mask, as the rows show: 1 domain, 2 private, 4 public. With 6 in force the rules
        // are expected for 2, with 5 for 1, while 4 alone stays 4.
        int32_t i32Current;
        std::vector<OsFirewallRule> vruleExisting;
        int iRefuseField;
        int iFailAdd;
        bool blExpected;
        // Counts the rules that reach the policy, whatever the call returns: the last row expects
        // false and still one rule, because the inbound add went through before the outbound one
        // failed.
        size_t sizetAdded;
        int32_t i32Profiles;
        const char* szLog;
    };
    const std::string strOther = "/usr/bin/other";
    const Case acase[] = {
        {"off by the environment", "0", "1", "0", 2, {}, -1, -1, false, 0, 0, nullptr},
        {"off by the item", nullptr, "0", "0", 2, {}, -1, -1, false, 0, 0, nullptr},
        {"the environment before the item", "1", "0", "0", 2, {}, -1, -1, true, 2, 2, nullptr},
        {"private and public: private only", nullptr, "1", "0", 6, {}, -1, -1, true, 2, 2, nullptr},
        {"public alone stays", nullptr, "1", "0", 4, {}, -1, -1, true, 2, 4, nullptr},
        {"domain and public: domain only", nullptr, "1", "0", 5, {}, -1, -1, true, 2, 1, nullptr},
        {"forced profiles", nullptr, "1", "7", 2, {}, -1, -1, true, 2, 7, nullptr},
        {"a rule names the program in other case", nullptr, "1", "0", 2,
         {Existing("Admin's", Upper(m_strProgram), OS_FIREWALL_ACTION_ALLOW, true)}, -1, -1, true, 0, 0,
         "in rule <Admin's>"},
        {"a disabled block rule counts too", nullptr, "1", "0", 2,
         {Existing("Blocked", m_strProgram, OS_FIREWALL_ACTION_BLOCK, false)}, -1, -1, true, 0, 0,
         "in rule <Blocked>"},
        {"rules of other programs do not", nullptr, "1", "0", 2,
         {Existing("Other", strOther, OS_FIREWALL_ACTION_ALLOW, true)}, -1, -1, true, 2, 2, nullptr},
        {"a refused port is a failure", nullptr, "1", "0", 2, {}, OS_FIREWALL_FIELD_LOCALPORTS, -1, false, 0, 0,
         "usbpnp>>> firewall put_LocalPorts failed: 0x80070057"},
        {"a failed outbound add keeps the inbound rule", nullptr, "1", "0", 2, {}, -1, 1, false, 1, 2,
         "usbpnp>>> firewall Rule Add failed: 0x80004005"},
    };
    // Both items are written anew and the policy is built afresh for each row, so no row depends
    // on the one before it.
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        TqvScopedEnv env("TQV_FORCEFIREWALL", c.szEnv);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEFIREWALL, c.szItem);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEFIREWALLPROFILE, c.szProfileItem);
        CPolicyEmulation policy;
        policy.m_vrule = c.vruleExisting;
        policy.m_i32Current = c.i32Current;
        policy.m_iRefuseField = c.iRefuseField;
        policy.m_iFailAdd = c.iFailAdd;
        // Declared after policy, and so withdrawn before policy is destroyed at the end of the
        // row.
        ScopedPolicy scopedpolicy(&policy);
        TqvLogCapture capture(1);
        // The link is passed in, yet the rules are expected to carry m_strProgram. The rows with
        // an existing rule name the real file too, so they match only if the link is resolved
        // before the comparison.
        EXPECT_EQ(OsFirewallRulesAdd(m_tempdir.Join("link").c_str(), "Scan", "Discovery", "Group", nullptr),
                  c.blExpected);
        if (c.szLog)
        {
            EXPECT_TRUE(capture.Contains(c.szLog)) << capture.Text();
        }
        // An ASSERT, because the loop below indexes by these counts and would read past the end if
        // a rule were missing.
        ASSERT_EQ(policy.m_vrule.size(), c.vruleExisting.size() + c.sizetAdded);
        // True for a szWhat that starts with "off by". The wording of the row selects this check,
        // so renaming such a row drops it silently.
        if (std::string(c.szWhat).rfind("off by", 0) == 0)
        {
            EXPECT_EQ(policy.m_iOpened, 0) << "switched off: the policy is not even opened";
        }
        // The order is fixed: inbound first, then outbound. With sizetAdded 1 only the inbound
        // rule is checked, with 0 nothing is.
        for (size_t ii = 0; ii < c.sizetAdded; ++ii)
        {
            const OsFirewallRule& rule = policy.m_vrule[c.vruleExisting.size() + ii];
            const char* szSide = ii == 0 ? " (in)" : " (out)";
            EXPECT_EQ(rule.strName, std::string("Scan") + szSide);
            EXPECT_EQ(rule.strDescription, std::string("Discovery") + szSide);
            EXPECT_EQ(rule.strApplication, m_strProgram);
            EXPECT_EQ(rule.i32Protocol, OS_FIREWALL_PROTOCOL_UDP);
            EXPECT_EQ(rule.i32Direction, ii == 0 ? OS_FIREWALL_DIRECTION_IN : OS_FIREWALL_DIRECTION_OUT);
            EXPECT_EQ(rule.strLocalAddresses, "*");
            EXPECT_EQ(rule.strLocalPorts, "5353");
            EXPECT_EQ(rule.strGrouping, "Group");
            EXPECT_EQ(rule.i32Profiles, c.i32Profiles);
            EXPECT_EQ(rule.i32Action, OS_FIREWALL_ACTION_ALLOW);
            EXPECT_EQ(rule.strInterfaceTypes, "LAN");
            EXPECT_TRUE(rule.blEnabled);
        }
    }
}

TEST_F(Firewall, ProgramDefaultsToThisOne)
{
    CPolicyEmulation policy;
    ScopedPolicy scopedpolicy(&policy);
    ASSERT_TRUE(OsFirewallRulesAdd(nullptr, "Self", "", "", nullptr));
    ASSERT_EQ(policy.m_vrule.size(), 2u);
    char szSelf[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", szSelf), nullptr);
    // The null program is expected to become the resolved path of the running test binary.
    EXPECT_EQ(policy.m_vrule[0].strApplication, szSelf);
    // A second call finds the first one's rules.
    ASSERT_TRUE(OsFirewallRulesAdd(nullptr, "Self", "", "", nullptr));
    EXPECT_EQ(policy.m_vrule.size(), 2u);
}

TEST_F(Firewall, AProgramPathTooLongIsRefused)
{
    // Cut to fit, the path would name another program: nothing is added.
    TqvScopedEnv env("TQV_FORCEFIREWALL", "1");
    CPolicyEmulation policy;
    ScopedPolicy scopedpolicy(&policy);
    TqvLogCapture capture;
    // The suffix alone has PATH_MAX characters, so the whole is too long for a PATH_MAX buffer
    // however short the temporary path is.
    const std::string strLong = m_strProgram + "/" + std::string(PATH_MAX, 'x');
    EXPECT_FALSE(OsFirewallRulesAdd(strLong.c_str(), "Scan", "", "", nullptr));
    EXPECT_TRUE(policy.m_vrule.empty());
    // The refusal has to come before the policy is opened, not merely before a rule is added.
    EXPECT_EQ(policy.m_iOpened, 0);
    EXPECT_TRUE(capture.Contains("usbpnp>>> firewall program path too long...")) << capture.Text();
}

// No emulated policy is set here, so the calls go to the nftables back end. The missing program is
// tested first because that part needs neither root nor nft; the skips below leave out only the
// second part.
TEST_F(Firewall, WithoutNftOrRootNothingIsAdded)
{
    {
        ScopedNftProgram scopednft("/nonexistent/nft");
        TqvLogCapture capture;
        EXPECT_FALSE(OsFirewallRulesAdd(m_strProgram.c_str(), "Scan", "", "", nullptr));
        EXPECT_TRUE(capture.Contains("usbpnp>>> firewall nft not found")) << capture.Text();
    }
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the unprivileged case needs root to become another user";
    }
    std::string strPath;
    if (!OsPlatNftResolve(&strPath))
    {
        GTEST_SKIP() << "nft is not installed (scripts/setup.sh installs it)";
    }
    const std::string strProgram = m_strProgram;
    // The lambda gives 1 if the rules were added, so the expected 0 means that the call was
    // refused for the unprivileged user.
    EXPECT_EQ(TqvRunAs(TQV_UID_NOBODY, 022, [&strProgram] {
                  return OsFirewallRulesAdd(strProgram.c_str(), "Scan", "", "", nullptr) ? 1 : 0;
              }),
              0);
}

TEST_F(Firewall, NftRulesInANamespaceOfTheTest)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    }
    std::string strPath;
    if (!OsPlatNftResolve(&strPath))
    {
        GTEST_SKIP() << "nft is not installed (scripts/setup.sh installs it)";
    }
    // The namespace lives as long as the child that made it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit on every path. Returning would run the fixture's teardown
    // and destructors a second time and remove the folder the parent still uses. It reports by
    // exit code because a failed expectation in the child would not reach the parent's results.
    if (pid == 0)
    {
        if (unshare(CLONE_NEWNET) != 0)
        {
            // 100 and 101 lie above 31, the sum of the five bits below, so a failed set-up can't
            // be mistaken for a failed check.
            _exit(100);
        }
        int iBits = 0;
        iBits |= OsFirewallRulesAdd(m_strProgram.c_str(), "Scan", "Discovery", "Group", nullptr) ? 0 : 1;
        // The same call again must succeed without adding anything. If it added two more rules,
        // the listing would hold four and the child would exit with 4.
        iBits |= OsFirewallRulesAdd(m_strProgram.c_str(), "Scan", "Discovery", "Group", nullptr) ? 0 : 2;
        int iExit = -1;
        std::string strOutput;
        if (!OsPlatNftRun({"list", "table", "inet", "tqv_firewall"}, &iExit, &strOutput) || iExit != 0)
        {
            _exit(101);
        }
        const std::vector<OsPlatNftRule> vrule = OsPlatNftParseListing(strOutput);
        iBits |= vrule.size() == 2 ? 0 : 4;
        if (vrule.size() == 2)
        {
            iBits |= vrule[0].strChain == "input" &&
                             vrule[0].strText == "udp dport 5353 accept comment \"" + m_strProgram + "|Scan (in)\""
                         ? 0
                         : 8;
            // Port 5353 is the local port on both sides: the destination of an incoming packet,
            // the source of an outgoing one. Hence sport here and dport above.
            iBits |= vrule[1].strChain == "output" &&
                             vrule[1].strText == "udp sport 5353 accept comment \"" + m_strProgram + "|Scan (out)\""
                         ? 0
                         : 16;
        }
        _exit(iBits);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "1/2: first/second call failed, 4: not two rules, 8/16: in/out rule wrong";
    // The machine's own rules were never touched.
    int iExit = -1;
    std::string strOutput;
    // The run itself has to succeed while nft reports an error: the parent never left its own
    // namespace, so the table must not exist there.
    ASSERT_TRUE(OsPlatNftRun({"list", "table", "inet", "tqv_firewall"}, &iExit, &strOutput));
    EXPECT_NE(iExit, 0) << strOutput;
}
