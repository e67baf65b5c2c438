// The JSON edit list: the exact text it is written back as, which loads
// again with the same values, its life across loads, the bounds on names and
// on the written text, and the look-up of EditAdd that changes nothing.
#include "os_cosjson.h"
#include "os_coslocale.h"
#include "os_cosmem.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// One UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair makes four out of two
// units), so three bytes a unit are enough, and the extra byte keeps the buffer non-empty for an
// empty text. A negative result fails the test and must not be used as a size.
std::string Utf8(const char16_t* a_szw)
{
    std::u16string wstr(a_szw);
    std::string str(wstr.size() * 3 + 1, '\0');
    int64_t i64 = OsUtf16ToUtf8(wstr.data(), wstr.size(), str.data(), str.size());
    EXPECT_GE(i64, 0);
    str.resize(i64 < 0 ? 0 : static_cast<size_t>(i64));
    return str;
}

// The edit list of the text as written by EditMakeString, or "<failed>".
std::string EditText(COsJson* a_posjson)
{
    // EditMakeString appends to the buffer it is handed, so the pointer starts as null to get just
    // this list. The caller owns the text afterwards; after a refusal the pointer has to be null
    // still, so that path has nothing to free.
    char16_t* szw = nullptr;
    if (!a_posjson->EditMakeString(&szw))
    {
        EXPECT_EQ(szw, nullptr);
        return "<failed>";
    }
    std::string str = Utf8(szw);
    OS_MEM_FREE(szw);
    return str;
}

// The third argument of Load asks for the edit list. ASSERT needs a function returning void, so a
// text that does not load goes on from here and comes back as "<failed>".
std::string EditTextOf(const std::string& a_strJson)
{
    COsJson osjson;
    EXPECT_TRUE(osjson.Load(a_strJson.c_str(), nullptr, 1)) << a_strJson;
    return EditText(&osjson);
}
} // namespace

TEST(OsJsonEdit, ListIsWrittenWithCrlfAndFourSpacesAndArrayElementsBare)
{
    // Names come double-quoted, bare and with escaped quotes, and one value is single-quoted. The
    // list keeps these spellings and the form of -2.5e3; what changes is the blanks and line ends
    // between the parts.
    const std::string strJson = "{\"name\": 'scan', count: 3, \"list\": [1, \"two\", {\"x\": null}, []], "
                                "\"obj\": {}, \\\"esc\\\": -2.5e3, \"flag\": true}";
    const std::string strExpected = "{\r\n"
                                    "    \"name\": 'scan',\r\n"
                                    "    count: 3,\r\n"
                                    "    \"list\": [\r\n"
                                    "        1,\r\n"
                                    "        \"two\",\r\n"
                                    "        {\r\n"
                                    "            \"x\": null\r\n"
                                    "        },\r\n"
                                    "        [\r\n"
                                    "        ]\r\n"
                                    "    ],\r\n"
                                    "    \"obj\": {\r\n"
                                    "    },\r\n"
                                    "    \\\"esc\\\": -2.5e3,\r\n"
                                    "    \"flag\": true\r\n"
                                    "}\r\n";
    EXPECT_EQ(EditTextOf(strJson), strExpected);
    EXPECT_EQ(EditTextOf("[[], 7, [\"a\"]]"), "[\r\n    [\r\n    ],\r\n    7,\r\n    [\r\n        \"a\"\r\n    ]\r\n]\r\n");
}

// What the list writes loads again and answers every key as the original.
TEST(OsJsonEdit, WrittenTextLoadsAgainWithTheSameValues)
{
    // 300 letters are more than a name may have, so this also shows that the bound on names does
    // not apply to values.
    const std::string strLong(300, 'L');
    const std::string strJson = "{\"device\": {\"serial\": \"SN-0042\", \"ports\": [80, 443], \"up\": false},"
                                " 'note': '" + strLong + "', \"units\": [{\"id\": 1}, {\"id\": \"\\u00e9\\n\"}],"
                                " \"none\": null}";
    COsJson osjsonFirst;
    ASSERT_TRUE(osjsonFirst.Load(strJson.c_str(), nullptr, 1));
    std::string strWritten = EditText(&osjsonFirst);
    COsJson osjsonAgain;
    ASSERT_TRUE(osjsonAgain.Load(strWritten.c_str(), nullptr, 1)) << strWritten;
    for (const char* szKey : {"device.serial", "device.ports", "device.ports[1]", "device.up", "note", "units[0].id",
                              "units[1].id", "none", "device"})
    {
        char szFirst[1024];
        char szAgain[1024];
        eosjsontype eosjsontypeFirst = OS_JSONTYPE_NONE;
        eosjsontype eosjsontypeAgain = OS_JSONTYPE_NONE;
        ASSERT_TRUE(osjsonFirst.GetCheck(szKey, szFirst, sizeof(szFirst), &eosjsontypeFirst)) << szKey;
        ASSERT_TRUE(osjsonAgain.GetCheck(szKey, szAgain, sizeof(szAgain), &eosjsontypeAgain)) << szKey;
        EXPECT_EQ(eosjsontypeFirst, eosjsontypeAgain) << szKey;
        // Arrays and objects are compared by type alone: the list lays out their insides on new
        // lines, so their text need not match the compact original.
        if (eosjsontypeFirst != OS_JSONTYPE_ARRAY && eosjsontypeFirst != OS_JSONTYPE_OBJECT)
        {
            EXPECT_STREQ(szFirst, szAgain) << szKey;
        }
    }
    // Written again, the text is the same: nothing is lost on the way.
    EXPECT_EQ(EditText(&osjsonAgain), strWritten);
}

TEST(OsJsonEdit, ListLivesFromALoadWithTheFlagUntilClearedOrReplaced)
{
    COsJson osjson;
    EXPECT_EQ(EditText(&osjson), "<failed>");
    ASSERT_TRUE(osjson.Load("{\"a\": 1}"));
    EXPECT_EQ(EditText(&osjson), "<failed>");
    ASSERT_TRUE(osjson.Load("{\"a\": 1}", nullptr, 1));
    EXPECT_EQ(EditText(&osjson), "{\r\n    \"a\": 1\r\n}\r\n");
    ASSERT_TRUE(osjson.Load("{\"b\": 2}", nullptr, 1));
    EXPECT_EQ(EditText(&osjson), "{\r\n    \"b\": 2\r\n}\r\n");
    // EditClear drops the list and keeps the document: "b" still gets its answer below.
    osjson.EditClear();
    EXPECT_EQ(EditText(&osjson), "<failed>");
    char szValue[8];
    EXPECT_TRUE(osjson.GetCheck("b", szValue, sizeof(szValue)));
    ASSERT_TRUE(osjson.Load("{\"c\": 3}", nullptr, 1));
    // A failed load also takes away the list of the good load before it, and so does a successful
    // load without the flag further down.
    EXPECT_FALSE(osjson.Load("{\"c\": }", nullptr, 1));
    EXPECT_EQ(EditText(&osjson), "<failed>");
    ASSERT_TRUE(osjson.Load("{\"c\": 3}", nullptr, 1));
    ASSERT_TRUE(osjson.Load("{\"d\": 4}"));
    EXPECT_EQ(EditText(&osjson), "<failed>");
}

TEST(OsJsonEdit, NamesLongerThanTheFieldAreRefused)
{
    // 125 letters and two quotes fill the 127 units of a name.
    std::string strFits = "{\"" + std::string(125, 'n') + "\": 1}";
    EXPECT_EQ(EditTextOf(strFits), "{\r\n    \"" + std::string(125, 'n') + "\": 1\r\n}\r\n");
    // 126 letters and two quotes make 128 units, one more than fits.
    std::string strLong = "{\"ok\": {\"" + std::string(126, 'n') + "\": 1}}";
    COsJson osjson;
    TqvLogCapture logcapture;
    EXPECT_FALSE(osjson.Load(strLong.c_str(), nullptr, 1));
    EXPECT_TRUE(logcapture.Contains("json>>> EditList: name of 128 units is too long..."));
    EXPECT_EQ(EditText(&osjson), "<failed>");
    char szValue[8];
    // The whole load is refused, so even the outer name, which fits, is not found.
    EXPECT_FALSE(osjson.GetCheck("ok", szValue, sizeof(szValue)));
    // Without the list the same text loads.
    EXPECT_TRUE(osjson.Load(strLong.c_str()));
}

TEST(OsJsonEdit, TextAppendsToTheCallersBufferAndNeverPassesItsSize)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("[1]", nullptr, 1));
    char16_t* szw = nullptr;
    ASSERT_TRUE(osjson.EditMakeString(&szw));
    ASSERT_TRUE(osjson.EditMakeString(&szw));
    EXPECT_EQ(Utf8(szw), "[\r\n    1\r\n]\r\n[\r\n    1\r\n]\r\n");

    // A text longer than the buffer: refused, the caller's text kept as it was.
    std::string strBig = "[";
    // A written element takes 11 units: four spaces, four digits, a comma, CR and LF. 6,000 of
    // them come to about 66,000 units, more than the buffer holds.
    for (int ii = 0; ii < 6000; ++ii)
    {
        strBig += ii ? ",1234" : "1234";
    }
    strBig += "]";
    COsJson osjsonBig;
    ASSERT_TRUE(osjsonBig.Load(strBig.c_str(), nullptr, 1));
    EXPECT_FALSE(osjsonBig.EditMakeString(&szw));
    EXPECT_EQ(Utf8(szw), "[\r\n    1\r\n]\r\n[\r\n    1\r\n]\r\n");
    OS_MEM_FREE(szw);
    // Starting from null is refused too, so the list's own length is too much, not the text
    // already in the buffer.
    EXPECT_EQ(EditText(&osjsonBig), "<failed>");
    // 5,900 elements of 11 units each fit.
    strBig = "[";
    for (int ii = 0; ii < 5900; ++ii)
    {
        strBig += ii ? ",1234" : "1234";
    }
    strBig += "]";
    ASSERT_TRUE(osjsonBig.Load(strBig.c_str(), nullptr, 1));
    // The opening bracket with its line end is 3 units, the last element has no comma, and the
    // closing bracket with its line end is 3 more: 64,905 in all. The text is plain ASCII, so
    // bytes and units count the same.
    EXPECT_EQ(EditText(&osjsonBig).size(), 3 + 5900 * 11 - 1 + 3u);
}

TEST(OsJsonEdit, DeepLevelsAreIndentedAtMost149Spaces)
{
    std::string strJson;
    for (int ii = 0; ii < 40; ++ii)
    {
        strJson += "[";
    }
    strJson += "7";
    for (int ii = 0; ii < 40; ++ii)
    {
        strJson += "]";
    }
    std::string str = EditTextOf(strJson);
    // A level adds four spaces: the bracket inside 37 others gets 37 * 4 = 148. The next would
    // need 152 and is cut to 149, as is the 7, which would need 160. The line end in front makes
    // the search match the exact count.
    EXPECT_NE(str.find("\r\n" + std::string(148, ' ') + "[\r\n"), std::string::npos);
    EXPECT_NE(str.find("\r\n" + std::string(149, ' ') + "7\r\n"), std::string::npos);
    EXPECT_EQ(str.find(std::string(150, ' ')), std::string::npos);
    COsJson osjson;
    EXPECT_TRUE(osjson.Load(str.c_str()));
}

TEST(OsJsonEdit, EditAddLooksPathsUpAndChangesNothing)
{
    COsJson osjson;
    EXPECT_FALSE(osjson.EditAdd("a"));
    ASSERT_TRUE(osjson.Load("{\"a\": {'b': {c: 1}, \"arr\": [{\"d\": 2}]}, \"e\": 3}", nullptr, 1));
    std::string strBefore = EditText(&osjson);
    struct Row
    {
        const char* szPath;
        bool blFound;
    };
    // Names are matched without regard to how the text quotes them. A path does not enter array
    // elements ("a.arr.d"), go below a plain value ("e.x") or start at an inner name ("b"). An
    // empty path, an empty last part and a byte that is not UTF-8 are refused.
    const Row arow[] = {{"a", true},         {"a.b", true},     {"a.b.c", true}, {"e", true},
                        {"a.arr", true},     {"a.arr.d", false}, {"e.x", false},  {"b", false},
                        {"a.b.c.d", false},  {"", false},        {"a.", false},   {"\xff", false}};
    for (const Row& row : arow)
    {
        EXPECT_EQ(osjson.EditAdd(row.szPath), row.blFound) << row.szPath;
    }
    EXPECT_EQ(EditText(&osjson), strBefore);
}

TEST(OsJsonEdit, EditAddRefusesPathsLongerThanAKey)
{
    // Three levels of 120-letter names: two parts make a 241-byte path, all
    // three a 362-byte one that names items too but passes the 255 bytes.
    const std::string strName(120, 'n');
    COsJson osjson;
    // With its quotes a name is 122 units, within the 127 of the name field, so the load succeeds
    // and the limit met below is that of the path.
    ASSERT_TRUE(osjson.Load(("{\"" + strName + "\": {\"" + strName + "\": {\"" + strName + "\": 1}}}").c_str(),
                            nullptr, 1));
    EXPECT_TRUE(osjson.EditAdd((strName + "." + strName).c_str()));
    EXPECT_FALSE(osjson.EditAdd((strName + "." + strName + "." + strName).c_str()));
}
