// The JSON reader: documents accepted and refused (with the message that
// names the fault), key-path queries, strict escapes, bounds on nesting, the
// dump and the XML form; strict documents are checked against python3's json
// module.
#include "os_cosjson.h"
#include "os_cosmem.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
// One row of the tables that the first two tests pass to ExpectLoads. A null szMessage skips the
// log check altogether; it does not demand that nothing was logged, so accepted texts use it as
// well as refusals whose wording is left open, such as "[01]".
struct LoadCase
{
    const char* szText;
    bool bAccepted;
    const char* szMessage; // a line the refusal logs (null: any)
};

// Each text loads or is refused as the case says, with its message logged.
void ExpectLoads(const std::vector<LoadCase>& a_vloadcase)
{
    for (const LoadCase& loadcase : a_vloadcase)
    {
        // The capture and the reader are new for each row, so a message logged for an earlier text
        // cannot satisfy a later one, and no state carries over from a load that succeeded.
        TqvLogCapture logcapture;
        COsJson osjson;
        // Expectations rather than assertions let the remaining rows run after a mismatch; the
        // text is printed because the rows have no other name.
        EXPECT_EQ(osjson.Load(loadcase.szText), loadcase.bAccepted) << loadcase.szText;
        if (loadcase.szMessage)
        {
            EXPECT_TRUE(logcapture.Contains(loadcase.szMessage)) << loadcase.szText << "\n" << logcapture.Text();
        }
    }
}

// Looks up one key path and returns a fixed marker when GetCheck fails, so a hit and a miss can be
// compared in the same way. A value that does not fit the 4096 bytes also comes back as the
// marker, so tests using this helper must keep their expected values shorter than that.
std::string Value(COsJson* a_posjson, const char* a_szKey, eosjsontype* a_peosjsontype = nullptr)
{
    char szBuffer[4096];
    if (!a_posjson->GetCheck(a_szKey, szBuffer, sizeof(szBuffer), a_peosjsontype))
    {
        return "<miss>";
    }
    return szBuffer;
}

// Two lowercase digits per byte, the same form python's bytes.hex() gives, so both sides can be
// compared as text. The loop variable must be unsigned: byte 0xc3 gives indexes 12 and 3, hence
// "c3", while a signed char would give a negative index.
std::string ToHex(const std::string& a_str)
{
    static const char s_szDigits[] = "0123456789abcdef";
    std::string str;
    for (unsigned char uch : a_str)
    {
        str += s_szDigits[uch >> 4];
        str += s_szDigits[uch & 15];
    }
    return str;
}

// Splits at newlines and drops them. Text that ends in a newline yields no extra empty element,
// but an empty line in the middle is kept, so positions in the result match the printed lines.
std::vector<std::string> Lines(const std::string& a_str)
{
    std::vector<std::string> vstr;
    std::istringstream stream(a_str);
    for (std::string strLine; std::getline(stream, strLine);)
    {
        vstr.push_back(strLine);
    }
    return vstr;
}

// Runs the script with -c, so the further arguments reach it as sys.argv[1:]. A failing exit code
// is only an expectation, because gtest's fatal assertions cannot be used in a function that
// returns a value; callers must therefore cope with fewer lines than they hoped for.
std::vector<std::string> Python(const std::string& a_strScript, const std::vector<std::string>& a_vstrArgs)
{
    std::vector<std::string> vstrArgs = {"-c", a_strScript};
    vstrArgs.insert(vstrArgs.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    TqvRunResult result = TqvRun("/usr/bin/python3", vstrArgs, {});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    return Lines(result.strOutput);
}
} // namespace

TEST(OsJson, LoadAcceptsAndRefusesWithTheFaultNamed)
{
    const std::vector<LoadCase> vloadcase = {
        {"{}", true, nullptr},
        {"[]", true, nullptr},
        {" \t\r\n{ } \n", true, nullptr},
        {"{name: 'value', _x$1: \"y\"}", true, nullptr},
        {"{'a': 'b'}", true, nullptr},
        {"{\\\"a\\\": \\'b\\'}", true, nullptr},
        {"[true, false, null, \"\", {}, []]", true, nullptr},
        {"", false, "json>>> Deserialize: null argument..."},
        {"   ", false, "json>>> Deserialize: we ran out of data..."},
        {"5", false, "json>>> Deserialize: bad token..."},
        {"\"text\"", false, "json>>> Deserialize: bad token..."},
        {"{} x", false, "json>>> Deserialize: found trailing cruft..."},
        {"{}{}", false, "json>>> Deserialize: found trailing cruft..."},
        {"{\"a\":1,}", false, "json>>> ParseString: expected a valid property name..."},
        {"[1,]", false, "json>>> ParseValue: unexpected token at (3)...<]>"},
        {"{\"a\" 1}", false, "json>>> ParseObject: expected a colon..."},
        {"{\"a\":1 \"b\":2}", false, "json>>> ParseObject: expected a closing curly..."},
        {"[1 2]", false, "json>>> ParseArray: expected a closing square bracket..."},
        {"[\"a\" \"b\"]", false, "json>>> ParseArray: expected a closing square bracket..."},
        {"{", false, "json>>> ParseObject: we ran out of data..."},
        {"[", false, "json>>> ParseArray: we ran out of data..."},
        {"{\"a\":", false, "json>>> ParseObject: we ran out of data..."},
        {"[\"abc", false, "json>>> ParseString: expected a closing quote or something..."},
        {"[\"a\\\"]", false, "json>>> ParseString: expected a closing quote or something..."},
        {"[\"a\tb\"]", false, "json>>> ParseString: detected a control character..."},
        {"[\"\\x\"]", false, "json>>> ParseString: bad escape character at (3)...<x>"},
        {"[\"\\'\"]", false, "json>>> ParseString: bad escape character at (3)...<'>"},
        {"[\"\\u12G4\"]", false, "json>>> ParseString: it ain't a \\uxxXx"},
        {"[\"\\uX234\"]", false, "json>>> ParseString: it ain't a \\uXxxx"},
        {"[abc]", false, "json>>> ParseValue: unexpected token at (1)...<a>"},
        {"[tru,]", false, "json>>> ParseValue: it ain't truE..."},
        {"[tx]", false, "json>>> ParseValue: it ain't tRue..."},
        {"[fals]", false, "json>>> ParseValue: it ain't falsE..."},
        {"[nul]", false, "json>>> ParseValue: it ain't nulL..."},
        {"{a-b: 1}", false, "json>>> ParseObject: expected a colon..."},
        {"{-a: 1}", false, "json>>> ParseString: expected a valid property name..."},
        {"{\\\"a b\\\": 1}", false, "json>>> ParseString: expected a closing quote or something..."},
        {"{\"a\": 'x}", false, "json>>> ParseString: expected a closing quote or something..."},
    };
    ExpectLoads(vloadcase);
}

TEST(OsJson, NumbersFollowTheirGrammar)
{
    // The grammar is strict JSON's except that a decimal point may end the number, as in "[1.,2]".
    // Exponents may have leading zeros, the integer part may not. A number cut off by the end of
    // the text, "[1", is reported as a bad number token and not as running out of data, unlike a
    // bare "[".
    const std::vector<LoadCase> vloadcase = {
        {"[0]", true, nullptr},
        {"[-0]", true, nullptr},
        {"[0.05]", true, nullptr},
        {"[10]", true, nullptr},
        {"[1e5]", true, nullptr},
        {"[1E+5]", true, nullptr},
        {"[1.5e-007]", true, nullptr},
        {"[1.,2]", true, nullptr},
        {"[00]", false, "json>>> ParseNumber: found a leading zero..."},
        {"[01]", false, nullptr},
        {"[-01]", false, nullptr},
        {"[-]", false, "json>>> ParseNumber: problem with how minus is being used..."},
        {"[--1]", false, "json>>> ParseNumber: problem with how minus is being used..."},
        {"[1-2]", false, "json>>> ParseNumber: problem with how minus is being used..."},
        {"[1e]", false, "json>>> ParseNumber: bad exponent..."},
        {"[1e+]", false, "json>>> ParseNumber: bad exponent..."},
        {"[1e5e5]", false, "json>>> ParseNumber: bad exponent..."},
        {"[1e+-5]", false, "json>>> ParseNumber: bad exponent..."},
        {"[-.5]", false, "json>>> ParseNumber: bad decimal point..."},
        {"[1.2.3]", false, "json>>> ParseNumber: bad decimal point..."},
        {"[1e5.0]", false, "json>>> ParseNumber: bad decimal point..."},
        {"[12a]", false, "json>>> ParseNumber: not a valid token in a number..."},
        {"[1", false, "json>>> ParseNumber: not a valid token in a number..."},
    };
    ExpectLoads(vloadcase);
}

TEST(OsJson, FailedLoadReportsItsPositionAndEmptiesTheReader)
{
    COsJson osjson;
    // A good text goes in first, so the lookups after the failed load can tell an emptied reader
    // from one that still holds the previous document.
    ASSERT_TRUE(osjson.Load("{\"a\": 1}"));
    int32_t i32Position = -1;
    // The position counts UTF-16 units: "é" is one, the emoji two.
    EXPECT_FALSE(osjson.Load("{\"é😀\": tx}", &i32Position));
    // Counting from 0: the brace is 0, the quote 1, é 2, the emoji 3 and 4, the closing quote 5,
    // the colon 6, the space 7, t 8 and the offending x 9. Counting bytes would give 12, counting
    // code points 8.
    EXPECT_EQ(i32Position, 9);
    char szBuffer[16];
    EXPECT_FALSE(osjson.GetCheck("a", szBuffer, sizeof(szBuffer)));
    // The empty key normally names the whole text, so its failure shows that not even the root is
    // left.
    EXPECT_FALSE(osjson.GetCheck("", szBuffer, sizeof(szBuffer)));
    // Invalid UTF-8 is refused before parsing.
    EXPECT_FALSE(osjson.Load("{\"a\": \"\xc3\x28\"}"));
    // A null text empties the reader and succeeds.
    ASSERT_TRUE(osjson.Load("[1]"));
    // Null is the way to clear a reader on purpose: it reports success, yet afterwards even the
    // empty key finds nothing.
    EXPECT_TRUE(osjson.Load(nullptr));
    EXPECT_FALSE(osjson.GetCheck("", szBuffer, sizeof(szBuffer)));
}

TEST(OsJson, KeyPathsWalkObjectsAndIndexedArrays)
{
    COsJson osjson;
    // The uneven spacing and quoting matter, because objects and arrays are returned as their
    // source text and the expectations below repeat it exactly.
    const char* szText = "{\"A\": {\"B\": [{\"C\": 1}, {\"C\": \"two\", \"D\": [5, {\"E\": null}]}]},"
                         " F: true, 'G': 'x', H: [], I: {}}";
    ASSERT_TRUE(osjson.Load(szText));
    eosjsontype eosjsontypeKind = OS_JSONTYPE_NONE;
    EXPECT_EQ(Value(&osjson, "A.B[1].C", &eosjsontypeKind), "two");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_STRING);
    EXPECT_EQ(Value(&osjson, "A.B[0].C", &eosjsontypeKind), "1");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_NUMBER);
    // A container comes back as the untouched stretch of the source, inner quotes and spaces
    // included, whereas a string such as "two" comes back without its quotes.
    EXPECT_EQ(Value(&osjson, "A.B", &eosjsontypeKind), "[{\"C\": 1}, {\"C\": \"two\", \"D\": [5, {\"E\": null}]}]");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_ARRAY);
    EXPECT_EQ(Value(&osjson, "A", &eosjsontypeKind).substr(0, 6), "{\"B\": ");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_OBJECT);
    EXPECT_EQ(Value(&osjson, "A.B[1].D[1].E", &eosjsontypeKind), "null");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_NULL);
    EXPECT_EQ(Value(&osjson, "F", &eosjsontypeKind), "true");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_BOOL);
    EXPECT_EQ(Value(&osjson, "G"), "x");
    EXPECT_EQ(Value(&osjson, "H", &eosjsontypeKind), "[]");
    EXPECT_EQ(Value(&osjson, "I", &eosjsontypeKind), "{}");
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_OBJECT);
    // The empty key selects the root and returns the loaded text from its first to its last
    // character.
    EXPECT_EQ(Value(&osjson, "", &eosjsontypeKind), szText);
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_OBJECT);

    // These cover an array entered without an index, indexes past the end or negative, an unclosed
    // or empty bracket, an index into an empty array, a step into a scalar, wrong case ("a" for
    // "A") and an empty name between two dots.
    for (const char* szMiss : {"A.B.C", "A.B[2].C", "A.B[-1].C", "A.B[1", "A.B[]", "H[0]", "F.x", "A.X", "a",
                               "A.B[1].D[0].E", "A.B[0].C.D", "A..B"})
    {
        EXPECT_EQ(Value(&osjson, szMiss), "<miss>") << szMiss;
    }
    // Misses are logged only when asked.
    TqvLogCapture logcapture;
    char szBuffer[64];
    EXPECT_FALSE(osjson.GetCheck("A.X", szBuffer, sizeof(szBuffer)));
    // This check has to come before the logging call below, since one capture spans both and the
    // message would then be present.
    EXPECT_FALSE(logcapture.Contains("key not found"));
    EXPECT_FALSE(osjson.GetCheck("A.X", szBuffer, sizeof(szBuffer), nullptr, 1));
    EXPECT_TRUE(logcapture.Contains("json>>> GetCheck: key not found...A.X"));
    // A null key is a misuse and not a miss, so it is logged even though this call does not ask
    // for logging.
    EXPECT_FALSE(osjson.GetCheck(nullptr, szBuffer, sizeof(szBuffer)));
    EXPECT_TRUE(logcapture.Contains("json>>> GetCheck: null argument..."));
}

// Arrays long enough to be indexed answer every index as short ones do,
// also when their elements hold further long arrays (indexed while the outer
// one is still open) and at the edges of the index.
TEST(OsJson, LongArraysFindEveryElement)
{
    std::string strText = "{";
    // The lengths step across 16 one at a time and then go well beyond it; the inner arrays of 20
    // elements are probed on both sides of the same length.
    for (int iLength : {15, 16, 17, 40})
    {
        strText += "\"a" + std::to_string(iLength) + "\": [";
        for (int i = 0; i < iLength; ++i)
        {
            strText += i ? ", " : "";
            strText += "{\"i\": " + std::to_string(i) + ", \"in\": [";
            for (int j = 0; j < 20; ++j)
            {
                // The number encodes where it stands: array length 17, element 2, inner element 3
                // gives 17000 + 40 + 3 = 17043. The ranges of the four arrays do not overlap (the
                // last starts at 40000, the third ends at 17339), so a value fetched from the
                // wrong place cannot pass by chance.
                strText += (j ? ", " : "") + std::to_string(iLength * 1000 + i * 20 + j);
            }
            strText += "]}";
        }
        strText += "], ";
    }
    // The closing member also absorbs the comma left by the loop, which the reader would refuse
    // before a closing brace.
    strText += "\"z\": [0]}";
    COsJson osjson;
    ASSERT_TRUE(osjson.Load(strText.c_str()));
    int iChecked = 0;
    for (int iLength : {15, 16, 17, 40})
    {
        std::string strArray = "a" + std::to_string(iLength);
        for (int i = 0; i < iLength; ++i)
        {
            std::string strElement = strArray + "[" + std::to_string(i) + "]";
            // An assertion here stops at the first wrong element, as one broken index would
            // otherwise produce hundreds of failures.
            ASSERT_EQ(Value(&osjson, (strElement + ".i").c_str()), std::to_string(i)) << strElement;
            for (int j : {0, 15, 16, 19})
            {
                std::string strInner = strElement + ".in[" + std::to_string(j) + "]";
                ASSERT_EQ(Value(&osjson, strInner.c_str()), std::to_string(iLength * 1000 + i * 20 + j)) << strInner;
                ++iChecked;
            }
        }
        // The first index is one past the end. The two 20-digit numbers exceed 64 bits, so an
        // index that wrapped or was cut while being converted could land on an existing element;
        // they must miss instead.
        for (const std::string& strIndex : {std::to_string(iLength), std::string("-1"), std::string("99999999999999999999"),
                                            std::string("-99999999999999999999")})
        {
            std::string strMiss = strArray + "[" + strIndex + "].i";
            EXPECT_EQ(Value(&osjson, strMiss.c_str()), "<miss>") << strMiss;
        }
        EXPECT_EQ(Value(&osjson, (strArray + "[0].in[20]").c_str()), "<miss>");
    }
    // Four inner probes for each of 88 elements make 352; the count proves that the nested loops
    // really ran over everything that was built.
    EXPECT_EQ(iChecked, 4 * (15 + 16 + 17 + 40));
    EXPECT_EQ(Value(&osjson, "z[0]"), "0");
    // A new text replaces the index with its own.
    ASSERT_TRUE(osjson.Load("{\"a40\": [7, 8, 9]}"));
    EXPECT_EQ(Value(&osjson, "a40[2]"), "9");
    // The previous text had 40 elements under this same name, so an index left over from it would
    // still find element 3.
    EXPECT_EQ(Value(&osjson, "a40[3]"), "<miss>");
    EXPECT_EQ(Value(&osjson, "a16[0].i"), "<miss>");
}

// Objects long enough to be indexed find every member as short ones do:
// quoted, unquoted and backslash-quoted names, names written with escapes,
// the first of two members with one name, and no member for a near miss.
TEST(OsJson, LongObjectsFindEveryMember)
{
    // The text ends in ten fixed members, so the fills give objects of 10, 20 and 50 members. The
    // same questions must get the same answers at each size, however the member is looked up.
    for (int iFill : {0, 10, 40})
    {
        SCOPED_TRACE(iFill);
        std::string strText = "{";
        for (int i = 0; i < iFill; ++i)
        {
            strText += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        }
        strText += "\"dup\": 1, plain: 2, \\\"bq\\\": 3, 'sq': 4, \"k\\u0031\": 5, \"caf\\u00e9\": 6,"
                   " \"t\\tab\": 7, \"dup\": 8, \"\xe2\x82\xac\": 9, \"o\": {\"dup\": 10}}";
        COsJson osjson;
        ASSERT_TRUE(osjson.Load(strText.c_str()));
        for (int i = 0; i < iFill; ++i)
        {
            std::string strKey = "m" + std::to_string(i);
            EXPECT_EQ(Value(&osjson, strKey.c_str()), std::to_string(i)) << strKey;
        }
        struct Case
        {
            const char* szKey;
            const char* szValue;
        };
        // Keys are compared with decoded names and are not decoded themselves, so the escaped
        // spelling of k1 misses. The other misses are prefixes of real names, one cut in the
        // middle of a UTF-8 character, an empty name after a dot, and a member that exists only in
        // the outer object.
        const Case acase[] = {
            {"dup", "1"}, {"plain", "2"}, {"bq", "3"}, {"sq", "4"}, {"k1", "5"}, {"caf\xc3\xa9", "6"},
            {"t\tab", "7"}, {"\xe2\x82\xac", "9"}, {"o.dup", "10"}, {"k\\u0031", "<miss>"}, {"caf", "<miss>"},
            {"m", "<miss>"}, {"o.", "<miss>"}, {"\xe2\x82", "<miss>"}, {"o.plain", "<miss>"},
        };
        for (const Case& c : acase)
        {
            EXPECT_EQ(Value(&osjson, c.szKey), c.szValue) << c.szKey;
        }
    }
}

// One reader loading texts of different sizes in turn (its buffers and node
// chunks are kept from one text to the next) answers each from its own text.
TEST(OsJson, ReloadsAnswerFromTheLastText)
{
    // Builds an object whose "n" array holds the given number of elements, with "v" counting up
    // from the base. Different bases let a value betray which text it came from: element 2 is 102
    // in the second step but 2 in the first.
    auto Items = [](int a_iCount, int a_iBase) {
        std::string str = "{\"n\": [";
        for (int i = 0; i < a_iCount; ++i)
        {
            str += (i ? ", {\"v\": " : "{\"v\": ") + std::to_string(a_iBase + i) + ", \"w\": [1, 2]}";
        }
        return str + "]}";
    };
    struct Step
    {
        std::string strText;
        bool bLoads;
        int iCount; // elements of "n" the text holds
        int iBase;  // value of the first "v"
    };
    // The order is the test: large, small, larger, refused, medium, tiny, all on one reader.
    // Removing the first character takes away the opening brace, which turns the fourth text into
    // one that must be refused.
    const Step astep[] = {
        {Items(3000, 0), true, 3000, 0},        // several node chunks
        {Items(5, 100), true, 5, 100},          // far fewer: the spare chunks go
        {Items(4000, 7), true, 4000, 7},        // more than before
        {Items(4000, 9).substr(1), false, 0, 0}, // refused: nothing answers
        {Items(2000, 11), true, 2000, 11},
        {"[1]", true, 0, 0},
    };
    COsJson osjson;
    for (const Step& step : astep)
    {
        SCOPED_TRACE(step.strText.substr(0, 40));
        EXPECT_EQ(osjson.Load(step.strText.c_str()), step.bLoads);
        // First, middle and last element. With a count of 0 the last would be -1, so the check
        // inside skips texts that have no "n"; only the misses below apply to them.
        for (int i : {0, step.iCount / 2, step.iCount - 1})
        {
            if (step.iCount)
            {
                std::string strKey = "n[" + std::to_string(i) + "].v";
                EXPECT_EQ(Value(&osjson, strKey.c_str()), std::to_string(step.iBase + i)) << strKey;
            }
        }
        // One past the end. After the shrink from 3000 elements to 5 this asks for n[5], which a
        // leftover from the earlier text would still answer; for the refused text it asks for
        // n[0].
        std::string strPast = "n[" + std::to_string(step.iCount) + "].v";
        EXPECT_EQ(Value(&osjson, strPast.c_str()), "<miss>");
        EXPECT_EQ(Value(&osjson, "n[1].w[1]"), step.iCount > 1 ? "2" : "<miss>");
    }
    EXPECT_EQ(Value(&osjson, ""), "[1]");
    // Clearing and then loading again shows that a reader emptied with null remains usable.
    EXPECT_TRUE(osjson.Load(nullptr));
    EXPECT_EQ(Value(&osjson, ""), "<miss>");
    EXPECT_TRUE(osjson.Load("{\"a\": 2}"));
    EXPECT_EQ(Value(&osjson, "a"), "2");
}

// Large documents live in whole pages that one reader leaves to the next
// with their contents: each reader answers from its own text alone.
TEST(OsJson, FreshReadersOfLargeTextsAnswerFromTheirOwnText)
{
    // Takes the member name and the list text as parameters, so successive documents can differ in
    // names and node count while keeping nearly the same layout in memory.
    auto Items = [](const char* a_szName, const char* a_szList, int a_iBase) {
        std::string str = "{\"n\": [";
        for (int i = 0; i < 60000; ++i)
        {
            str += std::string(i ? ", {\"" : "{\"") + a_szName + "\": " + std::to_string(a_iBase + i) + ", \"w\": " +
                   a_szList + "}";
        }
        return str + "]}";
    };
    // About 2 MB of text and 240,000 nodes: the text buffer and the later node
    // chunks are pages; the second text has as many bytes but fewer nodes.
    const std::string astr[] = {Items("v", "[1, 2]", 0), Items("u", "[ 3  ]", 5), Items("v", "[1, 2]", 9)};
    for (int i = 0; i < 3; ++i)
    {
        // The reader lives inside the loop body, so it is destroyed before the next one is
        // constructed. Declared outside, it would test reloading, which the test above already
        // does.
        COsJson osjson;
        ASSERT_TRUE(osjson.Load(astr[i].c_str()));
        int iBase = i == 0 ? 0 : i == 1 ? 5 : 9;
        const char* szName = i == 1 ? "u" : "v";
        const char* szOther = i == 1 ? "v" : "u";
        for (int iItem : {0, 31000, 59999})
        {
            std::string strItem = "n[" + std::to_string(iItem) + "].";
            EXPECT_EQ(Value(&osjson, (strItem + szName).c_str()), std::to_string(iBase + iItem)) << i;
            // The name used by the neighbouring text must not be found; together with the
            // differing base values and list contents this exposes anything read from what the
            // last reader left behind.
            EXPECT_EQ(Value(&osjson, (strItem + szOther).c_str()), "<miss>") << i;
            EXPECT_EQ(Value(&osjson, (strItem + "w[0]").c_str()), i == 1 ? "3" : "1") << i;
            EXPECT_EQ(Value(&osjson, (strItem + "w[1]").c_str()), i == 1 ? "<miss>" : "2") << i;
        }
        EXPECT_EQ(Value(&osjson, "n[60000]"), "<miss>");
    }
}

TEST(OsJson, KeysAreBoundedInLengthAndDepth)
{
    COsJson osjson;
    std::string strText;
    std::string strKey;
    // Builds 33 objects, one inside the other, and a key of 33 names joined by dots. Both grow in
    // step, so the key is right for the document and only its depth can make it fail.
    for (int i = 0; i < 33; ++i)
    {
        strText += "{\"k\":";
        strKey += i ? ".k" : "k";
    }
    strText += "1" + std::string(33, '}');
    ASSERT_TRUE(osjson.Load(strText.c_str()));
    // Cutting the last two characters removes one ".k" and leaves 32 names, the deepest key that
    // is answered; its value is the innermost object.
    std::string strKey32 = strKey.substr(0, strKey.size() - 2);
    EXPECT_EQ(Value(&osjson, strKey32.c_str()), "{\"k\":1}");
    TqvLogCapture logcapture;
    EXPECT_EQ(Value(&osjson, strKey.c_str()), "<miss>");
    EXPECT_TRUE(logcapture.Contains("json>>> GetCheck: key goes too deep..."));

    // A name of 300 characters may be loaded but cannot be asked for. The value is a single digit,
    // so the miss comes from the key and not from the size of the helper's buffer.
    std::string strLong(300, 'n');
    std::string strLongText = "{\"" + strLong + "\": 1}";
    ASSERT_TRUE(osjson.Load(strLongText.c_str()));
    EXPECT_EQ(Value(&osjson, strLong.c_str()), "<miss>");
}

TEST(OsJson, BuffersBoundEveryCopy)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{\"s\": \"abcdef\", \"n\": 12345, \"e\": \"\\u00e9\\u00e9\"}"));
    // The string's span is 8 with its quotes: 7 bytes hold it with its terminator.
    char szBuffer[16];
    int32_t i32Length = -1;
    EXPECT_TRUE(osjson.GetCheck("s", szBuffer, 7, nullptr, 0, &i32Length));
    EXPECT_STREQ(szBuffer, "abcdef");
    // On success the length is that of the decoded bytes without the terminator; on failure it is
    // an upper estimate of the room needed, as the next call shows.
    EXPECT_EQ(i32Length, 6);
    // The filler makes an overrun visible: a byte past the size passed in must still be X
    // afterwards, while the first byte must have become the terminator.
    std::memset(szBuffer, 'X', sizeof(szBuffer));
    EXPECT_FALSE(osjson.GetCheck("s", szBuffer, 6, nullptr, 0, &i32Length));
    EXPECT_EQ(szBuffer[0], 0);
    EXPECT_EQ(szBuffer[6], 'X'); // nothing written beyond the given size
    EXPECT_EQ(i32Length, 24);    // three bytes per unit of the span
    // A number needs its span plus a terminator.
    EXPECT_TRUE(osjson.GetCheck("n", szBuffer, 6, nullptr, 0, &i32Length));
    EXPECT_STREQ(szBuffer, "12345");
    // Five digits without quotes have a span of 5 and need 6 bytes; the failure reports 3 * 5 =
    // 15.
    EXPECT_FALSE(osjson.GetCheck("n", szBuffer, 5, nullptr, 0, &i32Length));
    EXPECT_EQ(i32Length, 15);
    // Escapes decode into fewer bytes than their span.
    EXPECT_TRUE(osjson.GetCheck("e", szBuffer, 13, nullptr, 0, &i32Length));
    // The two escapes take 12 units plus 2 quotes, a span of 14, so 13 bytes are accepted by the
    // same rule as above although only 4 bytes and a terminator are written.
    EXPECT_STREQ(szBuffer, "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(i32Length, 4);
    // Raw "ééé" spans five units but needs seven bytes with the terminator.
    ASSERT_TRUE(osjson.Load("{\"r\": \"\xc3\xa9\xc3\xa9\xc3\xa9\"}"));
    std::memset(szBuffer, 'X', sizeof(szBuffer));
    // Six bytes exceed the span of 5 but hold only the three two-byte characters, leaving no room
    // for the terminator. A check made on the span alone would let this through and write past the
    // end.
    EXPECT_FALSE(osjson.GetCheck("r", szBuffer, 6, nullptr, 0, &i32Length));
    EXPECT_EQ(szBuffer[6], 'X');
    EXPECT_TRUE(osjson.GetCheck("r", szBuffer, 7, nullptr, 0, &i32Length));
    EXPECT_EQ(i32Length, 6);
    ASSERT_TRUE(osjson.Load("{\"s\": \"abcdef\", \"n\": 12345}"));
    std::memset(szBuffer, 'X', sizeof(szBuffer));
    // The whole text does not fit: a failure with the root's kind and the
    // size that always suffices (three bytes per UTF-16 unit).
    eosjsontype eosjsontypeKind = OS_JSONTYPE_NONE;
    // The text is 27 units long, so the reported size is 81. The kind is delivered even though the
    // copy fails, which lets a caller allocate and ask again.
    EXPECT_FALSE(osjson.GetCheck("", szBuffer, 10, &eosjsontypeKind, 0, &i32Length));
    EXPECT_EQ(szBuffer[0], 0);
    EXPECT_EQ(szBuffer[10], 'X');
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_OBJECT);
    EXPECT_EQ(i32Length, 3 * 27);
    // Without a buffer the key asks for kind and size only.
    eosjsontypeKind = OS_JSONTYPE_NONE;
    EXPECT_TRUE(osjson.GetCheck("", nullptr, 0, &eosjsontypeKind, 0, &i32Length));
    EXPECT_EQ(eosjsontypeKind, OS_JSONTYPE_OBJECT);
    EXPECT_EQ(i32Length, 3 * 27);
    // Exactly the 27 bytes of the text and its terminator; after a successful copy the length is
    // the true 27 and no longer the estimate of 81.
    char szWhole[28];
    EXPECT_TRUE(osjson.GetCheck("", szWhole, sizeof(szWhole), &eosjsontypeKind, 0, &i32Length));
    EXPECT_STREQ(szWhole, "{\"s\": \"abcdef\", \"n\": 12345}");
    EXPECT_EQ(i32Length, 27);
}

TEST(OsJson, EscapesDecodeStrictly)
{
    struct EscapeCase
    {
        const char* szText;
        const char* szValue; // null: refused
    };
    // A surrogate pair must combine: d83d and de00 give 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600,
    // four bytes in UTF-8, and dbff with dfff gives the highest code point, U+10FFFF. A half that
    // stands alone, is followed by something else or comes in the wrong order is refused.
    const std::vector<EscapeCase> vescapecase = {
        {"{\"v\": \"a\\\"b\\\\c\\/d\"}", "a\"b\\c/d"},
        {"{\"v\": \"\\b\\f\\n\\r\\t\"}", "\b\f\n\r\t"},
        {"{\"v\": \"\\u0041\\u00e9\\u20AC\"}", "A\xc3\xa9\xe2\x82\xac"},
        {"{\"v\": \"\\ud83d\\ude00\"}", "\xf0\x9f\x98\x80"},
        {"{\"v\": \"\\uDBFF\\uDFFF\"}", "\xf4\x8f\xbf\xbf"},
        {"{\"v\": \"\xf0\x9f\x98\x80 raw\"}", "\xf0\x9f\x98\x80 raw"},
        {"{\"v\": '\"'}", "\""},
        {"{\"v\": \\\"it's\\\"}", "it's"},
        {"{\"v\": \"\\ud83d\"}", nullptr},
        {"{\"v\": \"\\ud83dx\"}", nullptr},
        {"{\"v\": \"\\ud83d\\u0041\"}", nullptr},
        {"{\"v\": \"\\ud83d\\ud83d\"}", nullptr},
        {"{\"v\": \"\\ude00\"}", nullptr},
        {"{\"v\": \"\\ude00\\ud83d\"}", nullptr},
        {"{\"v\": \"\\u00\"}", nullptr},
    };
    for (const EscapeCase& escapecase : vescapecase)
    {
        COsJson osjson;
        // A bad escape already fails the load, so a null expected value means there is no document
        // to query.
        ASSERT_EQ(osjson.Load(escapecase.szText), escapecase.szValue != nullptr) << escapecase.szText;
        if (escapecase.szValue)
        {
            EXPECT_EQ(Value(&osjson, "v"), escapecase.szValue) << escapecase.szText;
        }
    }
    // Names decode the same way and are matched as UTF-8.
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{\"caf\\u00e9\": 1, \\\"x\\\": 2, caf\xc3\xa9s: 3}"));
    EXPECT_EQ(Value(&osjson, "caf\xc3\xa9"), "1");
    EXPECT_EQ(Value(&osjson, "x"), "2");
    EXPECT_EQ(Value(&osjson, "caf\xc3\xa9s"), "3");
}

TEST(OsJson, NestingIsBounded)
{
    COsJson osjson;
    // Exactly as many brackets as are allowed. The conversion to XML is tried at this depth too,
    // because it must handle whatever the reader accepts.
    std::string strOk = std::string(OS_JSON_MAXDEPTH, '[') + std::string(OS_JSON_MAXDEPTH, ']');
    EXPECT_TRUE(osjson.Load(strOk.c_str()));
    char* szXml = nullptr;
    ASSERT_TRUE(osjson.ToXml(&szXml));
    OS_MEM_FREE(szXml);
    std::string strDeep = "[" + strOk + "]";
    int32_t i32Position = 0;
    EXPECT_FALSE(osjson.Load(strDeep.c_str(), &i32Position));
    // Brackets 0 to OS_JSON_MAXDEPTH - 1 are within the limit, so the first one too many stands at
    // index OS_JSON_MAXDEPTH. The same position for a million brackets shows that parsing stops
    // there.
    EXPECT_EQ(i32Position, OS_JSON_MAXDEPTH);
    // Far deeper hostile input is refused at the same depth, without recursion to match.
    std::string strHostile(1000000, '[');
    EXPECT_FALSE(osjson.Load(strHostile.c_str(), &i32Position));
    EXPECT_EQ(i32Position, OS_JSON_MAXDEPTH);
    std::string strObjects;
    for (int i = 0; i < 100000; ++i)
    {
        strObjects += "{a:";
    }
    // Nesting through objects is held to a bound as well, not only nesting through arrays.
    EXPECT_FALSE(osjson.Load(strObjects.c_str()));
    // So is a text whose offsets would not fit the node's 32-bit fields.
    std::string strHuge = "[" + std::string(OS_JSON_MAXTEXT, ' ') + "]";
    TqvLogCapture logcapture;
    // Only spaces stand between the brackets, so the text would be a valid empty array; its
    // length, two over OS_JSON_MAXTEXT, is the sole reason to refuse it.
    EXPECT_FALSE(osjson.Load(strHuge.c_str()));
    EXPECT_TRUE(logcapture.Contains("json>>> Load: text of"));
}

TEST(OsJson, ToXmlTypesEveryElement)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{\"s\": \"t\\u00e9xt\", n: -1.5, b: false, u: null, a: [1, \"x\", [], {}],"
                            " o: {i: 2}, e: {}}"));
    char* szXml = nullptr;
    ASSERT_TRUE(osjson.ToXml(&szXml));
    ASSERT_NE(szXml, nullptr);
    // Members carry their kind as a prefix and their name after it. Array elements have no name:
    // scalars become z whatever their kind, so 1 and "x" look alike, and containers become a or o.
    // Empty containers keep their JSON text as content.
    EXPECT_STREQ(szXml, "<o><s:s>t\xc3\xa9xt</s:s><n:n>-1.5</n:n><b:b>false</b:b><u:u>null</u:u>"
                        "<a:a><z>1</z><z>x</z><a>[]</a><o>{}</o></a:a><o:o><n:i>2</n:i></o:o><o:e>{}</o:e></o>");
    // The text ToXml hands out belongs to the caller and has to be released with OS_MEM_FREE.
    OS_MEM_FREE(szXml);

    // Markup in a value goes into CDATA, with "]]>" split.
    ASSERT_TRUE(osjson.Load("{\"v\": \"a<b>]]>&c\", w: \"it's\"}"));
    ASSERT_TRUE(osjson.ToXml(&szXml));
    // The first section ends after the two brackets and the next one begins with the greater-than
    // sign, so the terminator never appears inside the data. An apostrophe is enough to put a
    // value into CDATA.
    EXPECT_STREQ(szXml, "<o><s:v><![CDATA[a<b>]]]]><![CDATA[>&c]]></s:v><s:w><![CDATA[it's]]></s:w></o>");
    OS_MEM_FREE(szXml);

    // A bare empty array: the text as value (more than four times its length).
    ASSERT_TRUE(osjson.Load("[]"));
    ASSERT_TRUE(osjson.ToXml(&szXml));
    EXPECT_STREQ(szXml, "<a>[]</a>");
    OS_MEM_FREE(szXml);

    // A name that would break the tag is refused.
    for (const char* szText : {"{\"a b\": 1}", "{\"a>\": 1}", "{\"a/\": 1}", "{'a\"': 1}"})
    {
        // The names are fine as JSON, so loading succeeds and the refusal has to come from the
        // conversion.
        ASSERT_TRUE(osjson.Load(szText)) << szText;
        // A non-null start value proves that a failed conversion sets the pointer to null itself,
        // so a caller that frees it afterwards does not free garbage.
        szXml = reinterpret_cast<char*>(1);
        EXPECT_FALSE(osjson.ToXml(&szXml)) << szText;
        EXPECT_EQ(szXml, nullptr);
    }
    ASSERT_TRUE(osjson.Load(nullptr));
    // An emptied reader has no root, so there is nothing to convert and the call fails.
    EXPECT_FALSE(osjson.ToXml(&szXml));
}

// Every XML text ToXml gives is a document xmllint reads (its only remarks
// are the undeclared kind prefixes); what cannot be carried is refused:
// characters XML does not allow and names that are no XML names.
TEST(OsJson, ToXmlGivesWellFormedXmlOrRefuses)
{
    struct Case
    {
        const char* szText;
        const char* szXml; // null: refused
    };
    // A name may begin with a digit, as the kind prefix stands before it in the tag. The refused
    // values load without trouble, because JSON permits control characters and NUL when written as
    // escapes. The last row puts the bad name one level down, so checking the top level alone
    // would not do.
    const Case acase[] = {
        {"{\"caf\\u00e9\": 1, _a: 2, \"a.b-c\": 3, \"1\": 4, \"x\\u00b7\\u0301\": 5}",
         "<o><n:caf\xc3\xa9>1</n:caf\xc3\xa9><n:_a>2</n:_a><n:a.b-c>3</n:a.b-c><n:1>4</n:1>"
         "<n:x\xc2\xb7\xcc\x81>5</n:x\xc2\xb7\xcc\x81></o>"},
        {"{\"v\": \"a\\tb\\nc\\rd\"}", "<o><s:v>a\tb\nc\rd</s:v></o>"},
        {"{\"v\": \"\\ud83d\\ude00 \\ufffd\"}", "<o><s:v>\xf0\x9f\x98\x80 \xef\xbf\xbd</s:v></o>"},
        {"[\"<&>\"]", "<a><z><![CDATA[<&>]]></z></a>"},
        // Control characters from escapes, the two non-characters XML leaves out, and a NUL.
        {"{\"v\": \"a\\u0001b\"}", nullptr},
        {"{\"v\": \"\\u001f\"}", nullptr},
        {"{\"v\": \"\\b\\f\"}", nullptr},
        {"{\"v\": \"<\\u000b>\"}", nullptr},
        {"{\"v\": \"\\ufffe\"}", nullptr},
        {"{\"v\": \"\\uffff\"}", nullptr},
        {"{\"v\": \"a\\u0000b\"}", nullptr},
        {"[\"\\u0002\"]", nullptr},
        // Names: "$" and ":" are no name characters, nor is U+00D7; an empty name makes no tag.
        {"{\"$ref\": 1}", nullptr},
        {"{\"a:b\": 1}", nullptr},
        {"{\"\\u00d7\": 1}", nullptr},
        {"{\"\": 1}", nullptr},
        {"{\"a\\u0001\": 1}", nullptr},
        {"{\"a\\u0000b\": 1}", nullptr},
        {"{o: {\"$ref\": 1}}", nullptr},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szText);
        COsJson osjson;
        ASSERT_TRUE(osjson.Load(c.szText));
        char* szXml = reinterpret_cast<char*>(1);
        bool bConverted = osjson.ToXml(&szXml);
        EXPECT_EQ(bConverted, c.szXml != nullptr);
        // A refused row ends here, after checking that the pointer was cleared; the comparison and
        // xmllint need a document.
        if (!bConverted)
        {
            EXPECT_EQ(szXml, nullptr);
            continue;
        }
        std::string strXml(szXml);
        OS_MEM_FREE(szXml);
        // The expectation above does not stop the test, so a text that was converted although it
        // should be refused arrives here with a null szXml; the substitute keeps a null pointer
        // out of the comparison.
        EXPECT_EQ(strXml, c.szXml ? c.szXml : "(refused)");
        std::pair<bool, std::string> pairLint = TqvXmllint(strXml);
        EXPECT_TRUE(pairLint.first) << strXml << "\n" << pairLint.second;
    }
}

TEST(OsJson, DumpPrintsOneLinePerNode)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{\"name\": \"two\\nlines\\t!\", list: [1, {x: true}]}"));
    TqvLogCapture logcapture;
    // gtest allows one stdout capture at a time, so each one must be fetched before the next is
    // started.
    testing::internal::CaptureStdout();
    osjson.Dump(1);
    std::string strOutput = testing::internal::GetCapturedStdout();
    // Strings are printed decoded, with the newline shown as a dollar sign and the tab dropped, so
    // one node stays on one line. Containers are printed as source text, which is why the root
    // still shows its escapes. Each level indents by four spaces, and array elements are labelled
    // with their index.
    EXPECT_EQ(strOutput, "root: {\"name\": \"two\\nlines\\t!\", list: [1, {x: true}]}\r\n"
                         "    name: two$lines!\r\n"
                         "    list: [1, {x: true}]\r\n"
                         "        0: 1\r\n"
                         "        1: {x: true}\r\n"
                         "            x: true\r\n");
    // The dump goes to the log as well as to stdout, so both are checked.
    EXPECT_TRUE(logcapture.Contains("    name: two$lines!\r\n"));
    EXPECT_TRUE(logcapture.Contains("            x: true\r\n"));

    // A value beyond the print limit is cut rather than ending the dump.
    std::string strBig = "[\"" + std::string(100000, 'z') + "\", 7]";
    ASSERT_TRUE(osjson.Load(strBig.c_str()));
    testing::internal::CaptureStdout();
    osjson.Dump(1);
    strOutput = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOutput.find("...\r\n"), std::string::npos);
    // The element after the oversized one must still appear, which shows that the cut ended only
    // that line.
    EXPECT_NE(strOutput.find("    1: 7\r\n"), std::string::npos);
    EXPECT_EQ(strOutput.find("error>>>"), std::string::npos);
}

// Strict documents: python3's json module and this reader agree on which to
// accept, and on every scalar value reachable by a key path.
TEST(OsJson, AgreesWithPythonOnStrictDocuments)
{
    // The rows carry no verdict, because python supplies it. Forms that only this reader accepts,
    // such as unquoted names or "1.", must stay out of the list, since python would refuse them
    // and the two would disagree.
    const std::vector<std::string> vstrDocs = {
        "{\"a\": 1, \"b\": [true, false, null, -0, 0.5e-3, 12345678901234567890, 1E400],"
        " \"c\": {\"d\": \"\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"e\": []}}",
        "{\"list\": [{\"x\": 1}, {\"x\": 2.25, \"y\": [\"p\", \"q\"]}, {}], \"\xe2\x82\xac\": \"\xf0\x9f\x98\x80\"}",
        "[1, 2, {\"a\": \"b\"}]",
        " {\"ws\" : \t[ 1 ,\r\n 2 ] } ",
        "{\"big\": -1.7976931348623157e308, \"tiny\": 5e-324, \"z\": 0.0, \"neg\": -12.5E+2}",
        "{\"a\": [1,]}",
        "{\"a\": 01}",
        "{\"a\": 1,}",
        "{\"a\": \"\\x\"}",
        "{\"a\": \"tab\there\"}",
        "{\"a\": .5}",
        "{\"a\": 1.5.5}",
        "{\"a\": [}",
        "{\"a\": tru}",
        "{\"a\": 1} 2",
        "{\"a\": \"\\u12\"}",
        "{\"a\" 1}",
        "{\"a\": --1}",
    };
    std::vector<std::string> vstrHex;
    for (const std::string& str : vstrDocs)
    {
        // As hex a document travels on the command line in plain ASCII, so quotes, line breaks and
        // multi-byte characters reach python unchanged.
        vstrHex.push_back(ToHex(str));
    }
    // One block per document: "OK" or "ERR", then "path<TAB>kind<TAB>value"
    // lines (strings as UTF-8 hex, numbers as python reads them), then "END".
    const char* szScript = R"PY(
import json, sys
def walk(v, path, out):
    if isinstance(v, dict):
        for k, x in v.items():
            if '.' in k or '[' in k or not k:
                continue
            p = path + '.' + k if path else k
            emit(x, p, out)
    return out
def emit(x, p, out):
    if isinstance(x, bool):
        out.append((p, 4, 'true' if x else 'false'))
    elif x is None:
        out.append((p, 6, 'null'))
    elif isinstance(x, (int, float)):
        out.append((p, 5, repr(float(x))))
    elif isinstance(x, str):
        out.append((p, 3, x.encode('utf-8').hex()))
    elif isinstance(x, list):
        out.append((p, 1, ''))
        for i, e in enumerate(x):
            if isinstance(e, list):
                continue
            emit(e, '%s[%d]' % (p, i), out)
    else:
        out.append((p, 2, ''))
        walk(x, p, out)
for h in sys.argv[1:]:
    try:
        doc = json.loads(bytes.fromhex(h).decode('utf-8'))
    except Exception:
        print('ERR'); print('END'); continue
    if not isinstance(doc, (dict, list)):
        print('ERR'); print('END'); continue
    print('OK')
    for p, k, v in walk(doc, '', []):
        print('%s\t%d\t%s' % (p, k, v))
    print('END')
)PY";
    // One run handles the whole list and prints its blocks in the order of the arguments. The
    // script walks members of objects only, so a document whose root is an array yields its
    // verdict and no values, and lists directly inside lists are left out.
    std::vector<std::string> vstrLines = Python(szScript, vstrHex);
    size_t sizetLine = 0;
    int iCompared = 0;
    for (const std::string& strDoc : vstrDocs)
    {
        // Without this stop a failed python run, which returns too few lines, would lead to
        // reading past the end of the vector.
        ASSERT_LT(sizetLine, vstrLines.size());
        bool bPythonOk = vstrLines[sizetLine++] == "OK";
        COsJson osjson;
        EXPECT_EQ(osjson.Load(strDoc.c_str()), bPythonOk) << strDoc;
        // Consumes the value lines of this document's block. For a refused document END follows at
        // once and the loop does nothing, so both kinds of block leave the position on END.
        for (; sizetLine < vstrLines.size() && vstrLines[sizetLine] != "END"; ++sizetLine)
        {
            std::istringstream stream(vstrLines[sizetLine]);
            std::string strPath, strKind, strExpected;
            std::getline(stream, strPath, '\t');
            std::getline(stream, strKind, '\t');
            // The last field takes the rest of the line and is empty for arrays and objects, whose
            // content is checked through their elements and not here.
            std::getline(stream, strExpected);
            char szBuffer[1024];
            eosjsontype eosjsontypeKind = OS_JSONTYPE_NONE;
            ASSERT_TRUE(osjson.GetCheck(strPath.c_str(), szBuffer, sizeof(szBuffer), &eosjsontypeKind)) << strPath;
            // The script writes the kinds as plain numbers (1 array, 2 object, 3 string, 4 bool, 5
            // number, 6 null), so it has to change together with eosjsontype.
            EXPECT_EQ(eosjsontypeKind, std::stoi(strKind)) << strPath;
            if (eosjsontypeKind == OS_JSONTYPE_STRING)
            {
                // Strings are compared as hex because decoded ones may contain tabs and line
                // breaks, which would break up the script's lines.
                EXPECT_EQ(ToHex(szBuffer), strExpected) << strPath;
            }
            else if (eosjsontypeKind == OS_JSONTYPE_NUMBER)
            {
                // Both spellings are turned into doubles, since python prints its own form. 1E400
                // becomes infinity on both sides, and -0, which python reads as the integer 0,
                // compares equal to 0.0.
                EXPECT_EQ(std::strtod(szBuffer, nullptr), std::strtod(strExpected.c_str(), nullptr)) << strPath;
            }
            else if (eosjsontypeKind == OS_JSONTYPE_BOOL || eosjsontypeKind == OS_JSONTYPE_NULL)
            {
                EXPECT_EQ(szBuffer, strExpected) << strPath;
            }
            ++iCompared;
        }
        ++sizetLine; // "END"
    }
    // The documents give 29 values at present: 12, 10, 0, 3 and 4 from the accepted ones. The
    // lower bound keeps the test from passing when hardly anything was compared.
    EXPECT_GT(iCompared, 20);
}
