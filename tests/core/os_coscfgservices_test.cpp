// Start and stop of the services, the arguments text and its variables.
#include "os_coscfg.h"
#include "os_coscfgservicesstate.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_platenv.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

namespace
{
// The arguments text without the time stamp of the run's log folder.
std::string WithoutTimeStamp(std::string a_str)
{
    // A match needs "log." followed by at least 20 digits, so log.01234567890123456789 turns into
    // log.<time>, while a name with fewer digits keeps them. Without this, two starts would differ
    // in the log path alone.
    return std::regex_replace(a_str, std::regex("log\\.[0-9]{20}"), "log.<time>");
}

// Sorting by name and then value makes two snapshots comparable with one equality check, even if
// variables were removed and added again in another order in between.
std::vector<std::pair<std::string, std::string>> SortedEnvironment()
{
    auto list = OsPlatEnvList();
    std::sort(list.begin(), list.end());
    return list;
}

// The null checks at the top are a precondition: nothing may have started the services in this
// process before. The same slots are checked again after the stop, so a slot that start fills and
// stop forgets shows up here.
TEST(Services, SlotsAreFilledByStartAndEmptiedByStop)
{
    EXPECT_EQ(g_poslog, nullptr);
    EXPECT_EQ(g_posmem, nullptr);
    EXPECT_EQ(g_poscfg, nullptr);
    EXPECT_EQ(g_poslocale, nullptr);
    EXPECT_EQ(g_pu8OsServicesMarker, nullptr);
    OsServicesStart(nullptr);
    EXPECT_NE(g_pu8OsServicesMarker, nullptr);
    EXPECT_NE(g_poslog, nullptr);
    EXPECT_NE(g_posmem, nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    EXPECT_NE(g_poslocale, nullptr);
    EXPECT_STREQ(OsServicesUniqueName(), "tqvtest");
    // Started with no task text, the process counts as owner of the arguments text. Stop removes
    // the exported plain variables for an owner only, so the flag has to be set by start and
    // cleared again by stop.
    EXPECT_TRUE(g_osservicesstate.blArgumentsOwner);
    OsServicesStop();
    EXPECT_EQ(g_poslog, nullptr);
    EXPECT_EQ(g_posmem, nullptr);
    EXPECT_EQ(g_poscfg, nullptr);
    EXPECT_EQ(g_poslocale, nullptr);
    EXPECT_EQ(g_pu8OsServicesMarker, nullptr);
    EXPECT_STREQ(OsServicesUniqueName(), "");
    EXPECT_FALSE(g_osservicesstate.blArgumentsOwner);
    EXPECT_STREQ(OsServicesArgumentsGet(), "");
}

// The state after the first stop is the reference, not the state before the first start, because
// the first stop also removes TQV_OVERRIDEINI. From then on another start and stop must leave the
// environment and the folder tree exactly as they were.
TEST(Services, SecondStartBehavesLikeTheFirst)
{
    TqvTempDir tempdir;
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    TqvScopedEnv override("TQV_OVERRIDEINI", "leftover");

    OsServicesStart(nullptr);
    // Both values are copied into strings before the stop. Stop empties the arguments text and
    // nulls g_poscfg, so a kept pointer would have nothing valid to compare with after the second
    // start.
    std::string strFirstArguments = WithoutTimeStamp(OsServicesArgumentsGet());
    std::string strFirstRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTPATH);
    OsServicesStop();
    auto envFirst = SortedEnvironment();
    auto treeFirst = TqvListTree(tempdir.Path());

    OsServicesStart(nullptr);
    EXPECT_EQ(strFirstArguments, WithoutTimeStamp(OsServicesArgumentsGet()));
    EXPECT_EQ(strFirstRoot, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTPATH));
    OsServicesStop();
    EXPECT_EQ(envFirst, SortedEnvironment());
    EXPECT_EQ(treeFirst, TqvListTree(tempdir.Path()));
    EXPECT_FALSE(OsPlatEnvGet("TQV_OVERRIDEINI", nullptr)); // removed by a stop with a configuration
}

TEST(Services, StopWithoutStartOnlyCleansUp)
{
    TqvScopedEnv plain("TQV_OSSERVICESARGUMENTS", "<arguments></arguments>");
    TqvScopedEnv overrideini("TQV_OVERRIDEINI", "kept");
    // No start ran, so g_poscfg is null and the owner flag is 0. Stop must cope with both: it may
    // not reach through the null configuration, and it has to leave variables alone that this
    // process did not create.
    OsServicesStop();
    EXPECT_EQ(g_poslog, nullptr);
    // Without a configuration the override variable stays; the plain argument
    // variables belong to an owner only.
    EXPECT_TRUE(OsPlatEnvGet("TQV_OVERRIDEINI", nullptr));
    EXPECT_TRUE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTS", nullptr));
}

TEST(Services, StopRemovesEveryArgumentsVariable)
{
    // A lower-case name with number parts that no export in this test produced. It shows that stop
    // finds the variables by their common beginning, whatever the case, and not by remembering the
    // names it exported itself.
    TqvScopedEnv foreign("tqv_osservicesarguments_1_2", "x");
    TqvScopedEnv other("TQV_OTHER", "kept");
    OsServicesStart(nullptr);
    // Exporting with true publishes the text and takes the lock, and exporting with false only
    // gives the lock back. The variable therefore outlives the release, which the next check
    // relies on, and it is left to stop to remove it.
    OsServicesArgumentsExport(true);
    OsServicesArgumentsExport(false);
    EXPECT_TRUE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTS", nullptr));
    OsServicesStop();
    for (const auto& pair : OsPlatEnvList())
    {
        // 23 is the length of TQV_OSSERVICESARGUMENTS, so the comparison, blind to case, covers
        // the plain name and every longer name that begins with it. A result of 0 means that such
        // a variable was left behind.
        EXPECT_NE(strncasecmp(pair.first.c_str(), "TQV_OSSERVICESARGUMENTS", 23), 0) << pair.first;
    }
    EXPECT_TRUE(OsPlatEnvGet("TQV_OTHER", nullptr));
}

// Unwrapping strips the _T("...") shell and turns a lone 0 or the word null, in any mix of cases,
// into an empty text. The value must match as a whole: "00" stays as it is, and so does a plain
// path.
TEST(Services, WrapperRule)
{
    struct Case
    {
        const char* szIn;
        const char* szOut;
    };
    const Case acase[] = {
        {"_T(\"c:\\logs\\a.log\")", "c:\\logs\\a.log"},
        {"0", ""},
        {"NULL", ""},
        {"null", ""},
        {"NuLl", ""},
        {"00", "00"},
        {"/var/log/x.log", "/var/log/x.log"},
        {"_T(\"\")", ""},
    };
    for (const Case& c : acase)
    {
        char szValue[512];
        // The value is edited in place, so every case needs a writable copy; passing the literal
        // itself would write to read-only memory.
        std::strcpy(szValue, c.szIn);
        OsServicesUnwrapValue(szValue);
        EXPECT_STREQ(szValue, c.szOut) << c.szIn;
    }
}

// The comparison respects case and folds nothing: "dll" is known, "DLL" is not. An unknown or
// empty keyword gives the undefined entity instead of falling back to one of the real ones.
TEST(Services, EntityKeywordsAreExact)
{
    EXPECT_EQ(OsServicesEntityFromKeyword("application"), OS_CFGENTITY_APPLICATION);
    EXPECT_EQ(OsServicesEntityFromKeyword("driver"), OS_CFGENTITY_DRIVER);
    EXPECT_EQ(OsServicesEntityFromKeyword("utility"), OS_CFGENTITY_UTILITY);
    EXPECT_EQ(OsServicesEntityFromKeyword("apputility"), OS_CFGENTITY_APPUTILITY);
    EXPECT_EQ(OsServicesEntityFromKeyword("dll"), OS_CFGENTITY_DLL);
    EXPECT_EQ(OsServicesEntityFromKeyword("Application"), OS_CFGENTITY_UNDEFINED);
    EXPECT_EQ(OsServicesEntityFromKeyword("DLL"), OS_CFGENTITY_UNDEFINED);
    EXPECT_EQ(OsServicesEntityFromKeyword(""), OS_CFGENTITY_UNDEFINED);
}

// Null inputs are not all treated alike. A null model drops the logmodel element altogether, a
// null root leaves an empty rootpath element, and a null level is written as 0. The texts are
// compared whole, so a change to the order of elements, the tabs or the line breaks also fails
// here.
TEST(ServicesArguments, BuildWithoutConfigurationOrModel)
{
    OsServicesArgumentsBuild("/l", nullptr, "5", nullptr, "/r", false, true);
    EXPECT_STREQ(OsServicesArgumentsGet(),
                 "<arguments>\n\t<rootpath>/r</rootpath>\n\t<logpath>/l</logpath>\n\t<loglevel>5</loglevel>\n\t"
                 "<callersuniquename></callersuniquename>\n\t<frominterfaceopen>false</frominterfaceopen>\n\t"
                 "<forcesetaccess>true</forcesetaccess>\n\t<app><![CDATA[(null oscfg)]]></app>\n</arguments>");
    OsServicesArgumentsBuild("/l", "scan", nullptr, nullptr, nullptr, true, false);
    EXPECT_STREQ(OsServicesArgumentsGet(),
                 "<arguments>\n\t<rootpath></rootpath>\n\t<logpath>/l</logpath>\n\t<logmodel>scan</logmodel>\n\t"
                 "<loglevel>0</loglevel>\n\t<callersuniquename></callersuniquename>\n\t"
                 "<frominterfaceopen>true</frominterfaceopen>\n\t<forcesetaccess>false</forcesetaccess>\n\t"
                 "<app><![CDATA[]]></app>\n</arguments>");
    // The build writes into the process-wide state and no stop follows, so the test empties the
    // buffer by hand to leave it as it found it.
    std::memset(g_osservicesstate.szArguments, 0, sizeof(g_osservicesstate.szArguments));
}

TEST(ServicesArguments, ExportAndImportRoundTrip)
{
    OsServicesArgumentsBuild("/l", nullptr, "1", nullptr, "/r", false, false);
    std::string strText = OsServicesArgumentsGet();
    OsServicesArgumentsExport(true);
    // The lock stays taken between the two export calls, so that no other thread can replace the
    // variables while the holder still needs them, for example while it loads something that reads
    // them.
    EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_BUSY); // held until released
    OsServicesArgumentsExport(false);
    // A successful try takes the lock, so it has to be given back straight away; otherwise the
    // next export would find it busy.
    EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_SUCCESS);
    OsSpinUnlock(&g_osservicesstate.u32ArgumentsLock);
    char szPerThread[64];
    // The name depends on the calling thread, so it must be asked for on the same thread that
    // exported. The text is published twice, under this name and under the plain one.
    OsServicesPerThreadVariable(szPerThread, sizeof(szPerThread));
    std::string strValue;
    EXPECT_TRUE(OsPlatEnvGet(szPerThread, &strValue));
    EXPECT_EQ(strValue, strText);
    char szImported[2048];
    OsServicesArgumentsImport(szImported, sizeof(szImported));
    EXPECT_EQ(std::string(szImported), strText);
    // No start ran here, so the owner flag is set by hand to let the clear remove the variables,
    // and then put back to 0 so that the state does not claim an ownership that no start has
    // given.
    g_osservicesstate.blArgumentsOwner = 1;
    OsServicesArgumentsClear();
    g_osservicesstate.blArgumentsOwner = 0;
    EXPECT_FALSE(OsPlatEnvGet(szPerThread, nullptr));
    EXPECT_FALSE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTS", nullptr));
    // The buffer still holds the text of the first import. With no variable left the import has to
    // write an empty text over it and not leave the old one standing.
    OsServicesArgumentsImport(szImported, sizeof(szImported));
    EXPECT_STREQ(szImported, "");
}

// A text counts only when it is complete. The plain variable lacks its closing tag and is passed
// over, so the result comes from the UNICODE variable.
TEST(ServicesArguments, ImportSkipsIncompleteTextsAndHonoursDisabled)
{
    TqvScopedEnv plain("TQV_OSSERVICESARGUMENTS", "<arguments> cut");
    TqvScopedEnv unicode("TQV_OSSERVICESARGUMENTSUNICODE", "<arguments>u</arguments>");
    char szImported[2048];
    OsServicesArgumentsImport(szImported, sizeof(szImported));
    EXPECT_STREQ(szImported, "<arguments>u</arguments>");

    // Created only now so that the first import runs without it. The marker works once: the import
    // returns an empty text and removes the marker together with both text variables, so a later
    // import finds neither.
    TqvScopedEnv disabled("TQV_OSSERVICESARGUMENTSDISABLED", "1");
    OsServicesArgumentsImport(szImported, sizeof(szImported));
    EXPECT_STREQ(szImported, "");
    EXPECT_FALSE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTSDISABLED", nullptr));
    EXPECT_FALSE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTS", nullptr));
    EXPECT_FALSE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTSUNICODE", nullptr));
}

// A task without an interfaceopen element is turned down before anything happens. The complete
// text in the plain variable is the bait: had the call imported it, the arguments text would no
// longer be empty.
TEST(ServicesInterfaceOpen, WithoutTaskMarkerChangesNothing)
{
    TqvScopedEnv plain("TQV_OSSERVICESARGUMENTS", "<arguments>kept</arguments>");
    auto envBefore = SortedEnvironment();
    EXPECT_NE(OsServicesInterfaceOpen("<task><other/></task>", false), OS_STS_SUCCESS);
    EXPECT_EQ(envBefore, SortedEnvironment());
    EXPECT_STREQ(OsServicesArgumentsGet(), "");
}

// An empty interfaceopen element is enough for the call to succeed. The inherited text is then
// taken over unchanged, and its variable stays in the environment for whoever else reads it.
TEST(ServicesInterfaceOpen, InheritedArgumentsStayWithoutInheritElement)
{
    TqvScopedEnv plain("TQV_OSSERVICESARGUMENTS", "<arguments>kept</arguments>");
    EXPECT_EQ(OsServicesInterfaceOpen("<task><interfaceopen></interfaceopen></task>", false), OS_STS_SUCCESS);
    EXPECT_STREQ(OsServicesArgumentsGet(), "<arguments>kept</arguments>");
    std::string strValue;
    EXPECT_TRUE(OsPlatEnvGet("TQV_OSSERVICESARGUMENTS", &strValue));
    EXPECT_EQ(strValue, "<arguments>kept</arguments>");
}

TEST(Services, NamedGlobalsAreCreatedLast)
{
    TqvTempDir tempdir;
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    TqvScopedEnv debug("TQV_DEBUG", "4");
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    // Copied while the configuration exists, since the log is read only after the stop, when
    // g_poscfg is null again.
    const std::string strLog = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_TQVLOG);
    OsServicesStop();
    // The start's last logged step (the rebuilt arguments) comes before the list.
    const std::string strText = TqvReadFile(strLog);
    const size_t posArguments = strText.find("TQV_OSSERVICESARGUMENTS after...");
    const size_t posGlobals = strText.find("new COsLnk");
    // Both searches must succeed before the positions are compared. npos is the largest size_t
    // value, so a missing "new COsLnk" would otherwise pass the less-than check.
    ASSERT_NE(posArguments, std::string::npos) << strText.substr(0, 2000);
    ASSERT_NE(posGlobals, std::string::npos) << strText.substr(0, 2000);
    EXPECT_LT(posArguments, posGlobals);
}

// A name with a path separator or a parent step could lead out of the folder it is meant for.
// "../x" is refused as a bad argument, and the unique name stays empty, so nothing of the refused
// name is kept.
TEST(ServicesInterfaceOpen, CallerNameMustBeOneComponent)
{
    TqvScopedEnv plain("TQV_OSSERVICESARGUMENTS", nullptr);
    EXPECT_EQ(OsServicesInterfaceOpen("<task><interfaceopen><callername>../x</callername></interfaceopen></task>", false),
              OS_STS_BADARGUMENT);
    EXPECT_STREQ(OsServicesUniqueName(), "");
}
} // namespace

namespace
{
TEST(ServicesArguments, ValuesThatWouldBreakTheTextAreRefused)
{
    // A good text comes first so that a refusal can be told from an emptied buffer: each bad value
    // must leave this earlier text in place, down to the last character.
    OsServicesArgumentsBuild("/l", nullptr, "1", nullptr, "/r", false, false);
    const std::string strGood = OsServicesArgumentsGet();
    struct Case
    {
        const char* szLogPath;
        const char* szModel;
        const char* szRoot;
    };
    const Case acase[] = {
        {"/l/</logpath>x", nullptr, "/r"},
        {"/l", "m<odel", "/r"},
        {"/l", nullptr, "/r/<rootpath>"},
    };
    for (const Case& c : acase)
    {
        OsServicesArgumentsBuild(c.szLogPath, c.szModel, "1", nullptr, c.szRoot, false, false);
        EXPECT_EQ(std::string(OsServicesArgumentsGet()), strGood) << c.szLogPath << c.szRoot;
    }
    // Characters that only look odd stay.
    OsServicesArgumentsBuild("/l/a&b>c]]", nullptr, "1", nullptr, "/r", false, false);
    // Values go into the text unescaped, so an opening angle bracket is what could be taken for a
    // tag. An ampersand, a closing bracket or "]]" cannot start one and is passed through
    // literally.
    EXPECT_NE(std::string(OsServicesArgumentsGet()).find("<logpath>/l/a&b>c]]</logpath>"), std::string::npos);
    std::memset(g_osservicesstate.szArguments, 0, sizeof(g_osservicesstate.szArguments));
}

// The lock knows its holder. That lets a second request on the same thread fail at once, where
// waiting would never end, and it keeps any other thread from releasing what it does not hold.
TEST(ServicesArguments, ExportIsRefusedToItsHolderAndTheGuardReleases)
{
    {
        COsServicesArgumentsExport osservicesargumentsexport;
        ASSERT_TRUE(osservicesargumentsexport.IsHeld());
        // The same thread again: refused at once instead of waiting for itself.
        EXPECT_EQ(OsServicesArgumentsExport(true), OS_STS_BUSY);
        // The nested guard got nothing, so it may release nothing. Both guards end at the same
        // brace, the nested one first, and the lock must still be held by the outer guard until
        // its own destructor runs.
        COsServicesArgumentsExport osservicesargumentsexportNested;
        EXPECT_FALSE(osservicesargumentsexportNested.IsHeld());
        // Another thread waits until the guard releases, and cannot release it.
        EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_BUSY);
        EOSSTS eosstsOther = OS_STS_SUCCESS;
        // Joining before the result is read makes the access to eosstsOther free of a race. The
        // release attempt from the other thread reports a failure, and the try that follows shows
        // the lock is still taken.
        std::thread([&eosstsOther] { eosstsOther = OsServicesArgumentsExport(false); }).join();
        EXPECT_EQ(eosstsOther, OS_STS_FAILURE);
        EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_BUSY);
    }
    EXPECT_EQ(OsServicesArgumentsExport(false), OS_STS_FAILURE); // released already
    // A full round after the refused calls proves that they left the holder record and the lock
    // usable.
    EXPECT_EQ(OsServicesArgumentsExport(true), OS_STS_SUCCESS);
    EXPECT_EQ(OsServicesArgumentsExport(false), OS_STS_SUCCESS);
    EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_SUCCESS);
    OsSpinUnlock(&g_osservicesstate.u32ArgumentsLock);
}
} // namespace
