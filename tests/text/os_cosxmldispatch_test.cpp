// Templates and the walk: callbacks exported by this test program and found
// by their decorated names, a trace table of (template, document) ->
// callbacks in order, binding refusals and the walk's limits.
#include "os_cosxml.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// The callbacks: static members exported under the compiler's names, as the
// classes of the device layer export theirs.
class CTest
{
public:
    std::vector<std::string> vstrTrace;
    std::string strStopAt; // "enter:name" that answers 4
    std::vector<uintptr_t> vuintptrUser;
    void* pvArgSeen = nullptr;

    // Defined out of the class: an inline member that nothing calls is never emitted.
    static EOSSTS CTest_Enter(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CTest_Exit(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CTest_Unknown(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CTest_Unordered(OsXmlCallback* a_posxmlcallback);

private:
    static EOSSTS Record(OsXmlCallback* a_posxmlcallback, const char* a_szEvent)
    {
        auto ptest = static_cast<CTest*>(a_posxmlcallback->pvObject);
        std::string strEvent = std::string(a_szEvent) + ":" + a_posxmlcallback->szName;
        std::string strEntry = strEvent + "@" + std::to_string(a_posxmlcallback->lDepth);
        if (a_posxmlcallback->szData[0])
        {
            strEntry += "=" + std::string(a_posxmlcallback->szData);
        }
        // The cursor stands on the element during the call.
        char szName[64] = "";
        a_posxmlcallback->posxml->NodeGetName(szName, sizeof(szName));
        if (std::string(szName) != a_posxmlcallback->szName)
        {
            strEntry += " (cursor on " + std::string(szName) + ")";
        }
        ptest->vstrTrace.push_back(strEntry);
        ptest->vuintptrUser.push_back(a_posxmlcallback->pvNameArg);
        ptest->pvArgSeen = a_posxmlcallback->pvArg;
        return strEvent == ptest->strStopAt ? OS_STS_BUSY : OS_STS_SUCCESS;
    }
};

EOSSTS CTest::CTest_Enter(OsXmlCallback* a_posxmlcallback)
{
    return Record(a_posxmlcallback, "enter");
}

EOSSTS CTest::CTest_Exit(OsXmlCallback* a_posxmlcallback)
{
    return Record(a_posxmlcallback, "exit");
}

EOSSTS CTest::CTest_Unknown(OsXmlCallback* a_posxmlcallback)
{
    return Record(a_posxmlcallback, "unknown");
}

EOSSTS CTest::CTest_Unordered(OsXmlCallback* a_posxmlcallback)
{
    return Record(a_posxmlcallback, "unordered");
}

namespace tqvtest
{
class CNsTest
{
public:
    int iCalls = 0;
    static EOSSTS CNsTest_Enter(OsXmlCallback* a_posxmlcallback);
};

EOSSTS CNsTest::CNsTest_Enter(OsXmlCallback* a_posxmlcallback)
{
    ++static_cast<CNsTest*>(a_posxmlcallback->pvObject)->iCalls;
    return OS_STS_SUCCESS;
}
} // namespace tqvtest

namespace
{
std::string Join(const std::vector<std::string>& a_vstr)
{
    std::string str;
    for (const std::string& strItem : a_vstr)
    {
        str += (str.empty() ? "" : " ") + strItem;
    }
    return str;
}

const char s_szAll[] = "enter='this.Enter' exit='this.Exit'";

std::string TemplateRab()
{
    return std::string("<r ") + s_szAll + " unknown='this.Unknown' unordered='this.Unordered'><a " + s_szAll +
           "/><b " + s_szAll + "/></r>";
}

TEST(XmlDispatch, TraceTable)
{
    TqvLogCapture capture;
    struct Case
    {
        std::string strTemplate;
        const char* szDocument;
        const char* szTrace;
    };
    const std::string strDeep = std::string("<r unknown='this.Unknown'><a><b ") + s_szAll + "/></a><c " + s_szAll + "/></r>";
    const Case acase[] = {
        {TemplateRab(), "<r><a>1</a><b>2</b></r>", "enter:r@0=<a>1</a><b>2</b> enter:a@1=1 exit:a@1=1 enter:b@1=2 exit:b@1=2 exit:r@0=<a>1</a><b>2</b>"},
        // Reversed children: unordered then enter, then the wrap-around matches at once.
        {TemplateRab(), "<r><b/><a/></r>", "enter:r@0=<b/><a/> unordered:b@1 enter:b@1 exit:b@1 enter:a@1 exit:a@1 exit:r@0=<b/><a/>"},
        // Repeats match the same element again, unordered first: the expected
        // element has moved on (and wrapped round) since the first one.
        {TemplateRab(), "<r><a/><a/><b/><b/></r>",
         "enter:r@0=<a/><a/><b/><b/> enter:a@1 exit:a@1 unordered:a@1 enter:a@1 exit:a@1 enter:b@1 exit:b@1 "
         "unordered:b@1 enter:b@1 exit:b@1 exit:r@0=<a/><a/><b/><b/>"},
        // A repeat of an only child matches at once.
        {std::string("<r><a ") + s_szAll + "/></r>", "<r><a/><a/></r>", "enter:a@1 exit:a@1 enter:a@1 exit:a@1"},
        // An unknown element gets the parent's unknown; its children are skipped, no exit runs.
        {TemplateRab(), "<r><x><a/></x><b/></r>", "enter:r@0=<x><a/></x><b/> unknown:x@1=<a/> enter:b@1 exit:b@1 exit:r@0=<x><a/></x><b/>"},
        // After an unknown element the expected element moves on too.
        {TemplateRab(), "<r><x/><a/></r>", "enter:r@0=<x/><a/> unknown:x@1 unordered:a@1 enter:a@1 exit:a@1 exit:r@0=<x/><a/>"},
        // A first element that is not the template's gets the template element's own unknown.
        {TemplateRab(), "<q><a/></q>", "unknown:q@0=<a/>"},
        // "unknown" is inherited down the tree.
        {strDeep, "<r><a><z/><b/></a><y/></r>", "unknown:z@2 enter:b@2 exit:b@2 unknown:y@1"},
        // A template element without children hands each child (not deeper) to its unknown.
        {strDeep, "<r><c><p><deep/></p><q/></c></r>", "enter:c@1=<p><deep/></p><q/> unknown:p@2=<deep/> unknown:q@2 exit:c@1=<p><deep/></p><q/>"},
        // "unordered" is inherited as well.
        {"<r unordered='this.Unordered'><a><x enter='this.Enter'/><y enter='this.Enter'/></a></r>",
         "<r><a><y/><x/></a></r>", "unordered:y@2 enter:y@2 enter:x@2"},
        // A value written as CDATA split at its "]]>" reaches the callbacks whole,
        // and the parent's text stays the document's markup.
        {TemplateRab(), "<r><a><![CDATA[x]]]]><![CDATA[>y]]></a><b><![CDATA[</b>]]></b></r>",
         "enter:r@0=<a><![CDATA[x]]]]><![CDATA[>y]]></a><b><![CDATA[</b>]]></b> enter:a@1=x]]>y exit:a@1=x]]>y "
         "enter:b@1=</b> exit:b@1=</b> exit:r@0=<a><![CDATA[x]]]]><![CDATA[>y]]></a><b><![CDATA[</b>]]></b>"},
        // Callbacks without a binding are simply not called.
        {"<r><a enter='this.Enter'/></r>", "<r><a/><zz/></r>", "enter:a@1"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strTemplate + " / " + c.szDocument);
        CTest test;
        COsXml osxml;
        ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.DispatchLoad(c.strTemplate.c_str()), OS_STS_SUCCESS) << capture.Text();
        int iArg = 0;
        EXPECT_EQ(osxml.DocumentLoadAndDispatch(c.szDocument, &iArg), OS_STS_SUCCESS);
        EXPECT_EQ(Join(test.vstrTrace), c.szTrace);
        if (!test.vstrTrace.empty())
        {
            EXPECT_EQ(test.pvArgSeen, &iArg);
        }
        // The walk puts the cursor back and leaves the document intact for another walk.
        test.vstrTrace.clear();
        EXPECT_EQ(osxml.Dispatch(&iArg), OS_STS_SUCCESS);
        EXPECT_EQ(Join(test.vstrTrace), c.szTrace);
    }
}

TEST(XmlDispatch, CallbackStatusStopsTheWalk)
{
    CTest test;
    test.strStopAt = "enter:b";
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoadLength(TemplateRab().c_str(), static_cast<int32_t>(TemplateRab().size())),
              OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadDispatch("<r><a/><b/><a/></r>", nullptr), OS_STS_BUSY);
    EXPECT_EQ(Join(test.vstrTrace), "enter:r@0=<a/><b/><a/> enter:a@1 exit:a@1 enter:b@1");
}

TEST(XmlDispatch, UserValuesLiteralBindingsAndPrefixNames)
{
    TqvLogCapture capture;
    CTest test;
    char szTemplate[512];
    std::snprintf(szTemplate, sizeof(szTemplate),
                  "<r enter='th.Enter' user='0X1234'><a enter='0x%llx.0x%llx' user='CTest_Exit'/></r>",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&test)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&CTest::CTest_Unknown)));
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoad(szTemplate), OS_STS_SUCCESS) << capture.Text();
    ASSERT_EQ(osxml.DocumentLoadAndDispatch("<r><a/></r>", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Join(test.vstrTrace), "enter:r@0=<a/> unknown:a@1");
    ASSERT_EQ(test.vuintptrUser.size(), 2u);
    EXPECT_EQ(test.vuintptrUser[0], 0x1234u);
    EXPECT_EQ(test.vuintptrUser[1], reinterpret_cast<uintptr_t>(&CTest::CTest_Exit));
}

TEST(XmlDispatch, NamespacedClassesAndManyObjects)
{
    tqvtest::CNsTest nstest;
    COsXml osxml;
    // More objects than the first map holds: the map grows and keeps them in order.
    std::vector<std::string> vstrNames;
    for (int ii = 0; ii < 300; ++ii)
    {
        vstrNames.push_back("obj" + std::to_string(ii) + "x");
    }
    for (const std::string& strName : vstrNames)
    {
        ASSERT_EQ(osxml.DispatchAddObject(strName.c_str(), "tqvtest::CNsTest", &nstest), OS_STS_SUCCESS);
    }
    ASSERT_EQ(osxml.DispatchLoad("<r enter='obj299x.Enter'><a enter='obj0x.Enter'/></r>"), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DocumentLoadAndDispatch("<r><a/><a/></r>", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(nstest.iCalls, 3);
}

TEST(XmlDispatch, BindingRefusals)
{
    CTest test;
    struct Case
    {
        const char* szTemplate;
        const char* szMessage;
    };
    const Case acase[] = {
        {"<r enter='Enter'/>xxxx", "callback property must be 'object.function'..."},
        {"<r enter='that.Enter'/>", "could not find <that> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()"},
        {"<r enter='this.Nope'/>", "callback function <CTest_Nope> evaluates to NULL"},
        {"<r enter='0x0.Enter'/>", "object <0x0> evaluates to NULL "},
        {"<r enter='this.0x0'/>", "callback function <> evaluates to NULL"},
        {"<r/><s/>", "a template must have exactly one top-level element"},
        {"<r><unclosed></r>", "DocumentLoad failed..."},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szTemplate);
        TqvLogCapture capture;
        COsXml osxml;
        ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
        EXPECT_EQ(osxml.DispatchLoad(c.szTemplate), OS_STS_FAILURE);
        EXPECT_TRUE(capture.Contains(c.szMessage)) << capture.Text();
        // A refused template walks nothing.
        ASSERT_EQ(osxml.DocumentLoad("<r><x/></r>"), OS_STS_SUCCESS);
        if (std::string(c.szMessage).find("one top-level") != std::string::npos ||
            std::string(c.szMessage).find("DocumentLoad") != std::string::npos)
        {
            EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE);
            EXPECT_TRUE(capture.Contains("Must call DispatchLoad first..."));
        }
    }
    TqvLogCapture capture;
    COsXml osxml;
    EXPECT_EQ(osxml.DispatchLoad("<r enter='this.Enter'/>"), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("Must call DispatchAddObject first (null list)..."));
    EXPECT_EQ(osxml.DispatchAddObject("", "CTest", &test), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_szObjectName is null or empty..."));
    EXPECT_EQ(osxml.DispatchAddObject("this", nullptr, &test), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_szClassName is null or empty..."));
    EXPECT_EQ(osxml.DispatchAddObject("this", "CTest", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_pvDispatchObj is null..."));
    EXPECT_EQ(osxml.DispatchLoad(static_cast<const char*>(nullptr)), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_szTemplate is null..."));
}

TEST(XmlDispatch, WalkChecksAndUnload)
{
    TqvLogCapture capture;
    CTest test;
    COsXml osxml;
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("Must call DispatchLoad first..."));
    ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoad(TemplateRab().c_str()), OS_STS_SUCCESS);
    capture.Clear();
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE); // no document
    EXPECT_TRUE(capture.Contains("Must call DispatchLoad first..."));
    ASSERT_EQ(osxml.DocumentLoad("<r><a/></r>"), OS_STS_SUCCESS);
    osxml.SetSkip();
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE); // only a loaded state walks
    // A failed load leaves nothing to walk.
    EXPECT_EQ(osxml.DocumentLoadAndDispatch("<r><a></r>", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(test.vstrTrace.empty());
    // Unloading the binding keeps the reader usable for plain reads.
    EXPECT_EQ(osxml.DispatchUnload(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DocumentLoad("<r><a/></r>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE);
    testing::internal::CaptureStdout();
    osxml.Dump();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pCallbacks=null"), std::string::npos);
}

TEST(XmlDispatch, DeepDocumentsEndWithTheCursorStatus)
{
    TqvLogCapture capture;
    CTest test;
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
    // A template as deep as the document, so that the walk descends all the way.
    std::string strTemplate;
    std::string strDocument;
    for (int ii = 0; ii < 64; ++ii)
    {
        strTemplate += "<n" + std::to_string(ii) + " enter='this.Enter'>";
        strDocument += "<n" + std::to_string(ii) + ">";
    }
    for (int ii = 63; ii >= 0; --ii)
    {
        strTemplate += "</n" + std::to_string(ii) + ">";
        strDocument += "</n" + std::to_string(ii) + ">";
    }
    ASSERT_EQ(osxml.DispatchLoad(strTemplate.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(strDocument.c_str(), nullptr), OS_STS_BUFFERTOOSMALL);
    EXPECT_TRUE(capture.Contains("XML error...2"));
    EXPECT_EQ(osxml.NodeGetDepth(), 0); // the cursor is back where the walk began
}

TEST(XmlDispatch, CallbacksAreExportedByThisProgram)
{
    // The lookup relies on exported symbols (ENABLE_EXPORTS); without them
    // templates fail only at run time, so check the peer's view too.
    char szSelf[4096] = "";
    ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
    TqvRunResult run = TqvRun("/usr/bin/nm", {"-D", "--defined-only", szSelf}, {});
    ASSERT_EQ(run.iExitCode, 0);
    EXPECT_NE(run.strOutput.find("_ZN5CTest11CTest_EnterEP13OsXmlCallback"), std::string::npos);
    CTest test;
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CTest", &test), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DispatchLoad(TemplateRab().c_str()), OS_STS_SUCCESS);
}
} // namespace
