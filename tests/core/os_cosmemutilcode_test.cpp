// URL-safe Base64 and percent coding: known values, limits of the
// destination, refusals, and agreement with python3's base64 and urllib.parse.
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
std::string Encode64(const std::string& a_str, int32_t a_i32Dst, EOSSTS* a_peossts = nullptr)
{
    // The eight extra bytes keep their mark unless the encoder writes past the size it was given.
    std::vector<char> v(static_cast<size_t>(a_i32Dst) + 8, 'X');
    // The start value -1 tells a call that never set the count from one that set it to 0. After a
    // failure the helper returns the count in angle brackets, which the Base64 alphabet does not
    // contain.
    int32_t i32Count = -1;
    EOSSTS eossts = COsMem::OsMemBase64Encode(v.data(), a_i32Dst, &i32Count, a_str.data(),
                                              static_cast<int32_t>(a_str.size()));
    if (a_peossts)
    {
        *a_peossts = eossts;
    }
    // This has to be an EXPECT, since the ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(v[static_cast<size_t>(a_i32Dst)], 'X'); // nothing past the destination
    return eossts == OS_STS_SUCCESS ? std::string(v.data(), static_cast<size_t>(i32Count)) : "<" + std::to_string(i32Count) + ">";
}

// Decodes into a destination of that size inside a larger marked buffer.
std::string Decode64(const std::string& a_str, int32_t a_i32Dst, EOSSTS* a_peossts = nullptr)
{
    std::vector<char> v(static_cast<size_t>(a_i32Dst) + 8, 'X');
    // As in Encode64, a result of "<-1>" means the call failed without touching the count.
    int32_t i32Count = -1;
    EOSSTS eossts = OsMemBase64Decode(v.data(), a_i32Dst, &i32Count, a_str.data(), static_cast<int32_t>(a_str.size()));
    if (a_peossts)
    {
        *a_peossts = eossts;
    }
    for (size_t sizet = static_cast<size_t>(a_i32Dst); sizet < v.size(); ++sizet)
    {
        EXPECT_EQ(v[sizet], 'X') << a_str; // nothing past the destination
    }
    return eossts == OS_STS_SUCCESS ? std::string(v.data(), static_cast<size_t>(i32Count)) : "<" + std::to_string(i32Count) + ">";
}

std::vector<std::string> RandomTexts(uint32_t a_u32Seed, const std::string& a_strAlphabet)
{
    std::mt19937 rng(a_u32Seed);
    std::vector<std::string> vstr;
    for (int i = 0; i < 200; ++i)
    {
        // The first hundred texts have 0 to 7 bytes, so empty texts and all remainders modulo 3
        // come up often; the others reach 69 bytes.
        std::string str(rng() % (i < 100 ? 8 : 70), '\0');
        for (char& ch : str)
        {
            // An empty alphabet stands for all 256 byte values, zero included, so the texts must
            // be handled by length and not as C strings.
            ch = a_strAlphabet.empty() ? static_cast<char>(rng()) : a_strAlphabet[rng() % a_strAlphabet.size()];
        }
        vstr.push_back(str);
    }
    return vstr;
}

TEST(OsMemBase64, KnownValuesAndTheDestinationLimit)
{
    TqvLogCapture capture;
    EXPECT_EQ(Encode64("abc", 5), "YWJj");
    // The 16 bits split into 111110, 111111 and 1111 filled up with two zeros: 62, 63 and 60,
    // which are "-", "_" and "8". The first two are where the URL-safe alphabet differs from the
    // standard one.
    EXPECT_EQ(Encode64("\xFB\xFF", 5), "-_8=");
    EXPECT_EQ(Encode64("a", 5), "YQ==");
    EXPECT_EQ(Encode64("", 1), "");
    // Every group, the padded last one too, needs room for a terminator.
    EOSSTS eossts;
    // Four characters and the terminator need 5 bytes. For "abcd" below, two groups need 8 + 1 =
    // 9, so 8 is refused.
    EXPECT_EQ(Encode64("abc", 4, &eossts), "<0>");
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("VE destination overflow...4 3")) << capture.Text();
    EXPECT_EQ(Encode64("abcd", 8, &eossts), "<0>");
    EXPECT_EQ(Encode64("abcd", 9), "YWJjZA==");

    EXPECT_EQ(Decode64("YQ==", 4), "a");
    // Unlike the encoder, the decoder asks for no terminator, so callers have to use the count to
    // find the end of the data.
    EXPECT_EQ(Decode64("YWJj", 3), "abc"); // exactly the decoded size
    EXPECT_EQ(Decode64("-_8=", 2), "\xFB\xFF");
    EXPECT_EQ(Decode64("", 1), "");
    EXPECT_EQ(Decode64("YQ==YWJj", 10), "a"); // a pad ends the text
    capture.Clear();
    EXPECT_EQ(Decode64("YWJj", 2, &eossts), "<0>");
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("VE destination overflow...2 4")) << capture.Text();
    // The leading bits of a byte behind the destination are never stored.
    EXPECT_EQ(Decode64("YWJjZA==", 3, &eossts), "<0>");
}

TEST(OsMemBase64, RefusesMalformedTexts)
{
    TqvLogCapture capture;
    EOSSTS eossts;
    // Five characters are not whole groups of four. The "-1" is the start value set in Decode64,
    // whereas the refusals below have already set the count to 0 when they meet the bad character.
    EXPECT_EQ(Decode64("YWJjY", 10, &eossts), "<-1>"); // refused before anything is written
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("VE a_iSrc is not a multiple of 3...5")) << capture.Text();
    EXPECT_EQ(Decode64("YW+j", 10, &eossts), "<0>");
    EXPECT_TRUE(capture.Contains("VE illegal character...Base64-43")) << capture.Text();
    EXPECT_EQ(Decode64("YW/j", 10, &eossts), "<0>");
    EXPECT_TRUE(capture.Contains("VE illegal character...Base64-47")) << capture.Text();
    // The log must show the byte as unsigned 233; where char is signed, printing it directly would
    // give -23.
    EXPECT_EQ(Decode64(std::string("YW\xE9j"), 10, &eossts), "<0>");
    EXPECT_TRUE(capture.Contains("VE illegal character...Base64-233")) << capture.Text();

    char sz[8];
    int32_t i32Count = 0;
    // Each call spoils exactly one argument, so each check is tested on its own.
    EXPECT_EQ(OsMemBase64Decode(nullptr, 8, &i32Count, "YQ==", 4), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Decode(sz, 0, &i32Count, "YQ==", 4), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Decode(sz, 8, nullptr, "YQ==", 4), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Decode(sz, 8, &i32Count, nullptr, 4), OS_STS_FAILURE);
    EXPECT_EQ(COsMem::OsMemBase64Encode(sz, 8, &i32Count, "a", -1), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("VE bad argument...")) << capture.Text();
}

TEST(OsMemBase64, AgreesWithPython)
{
    std::vector<std::string> vstrData = RandomTexts(17, "");
    std::vector<std::string> vstrHex;
    std::vector<std::string> vstrOurs;
    for (const std::string& str : vstrData)
    {
        // Bytes travel to and from python as hexadecimal text, because the data can hold zeros and
        // bytes that are not valid text.
        vstrHex.push_back(TqvHex(str.data(), str.size()));
        // The size is that of the whole groups, plus 4 for a padded one, plus 1 for the
        // terminator. Seven bytes give 2 * 4 + 5 = 13, exactly the 12 characters and the
        // terminator.
        vstrOurs.push_back(Encode64(str, static_cast<int32_t>(str.size() / 3 * 4 + 5)));
    }
    // Python's encoding of the same bytes, and its decoding of ours.
    std::vector<std::string> vstrTheirs =
        TqvPythonEach("base64.urlsafe_b64encode(bytes.fromhex(a)).decode()", vstrHex);
    std::vector<std::string> vstrBack = TqvPythonEach("base64.urlsafe_b64decode(a.encode()).hex()", vstrOurs);
    for (size_t sizet = 0; sizet < vstrData.size(); ++sizet)
    {
        EXPECT_EQ(vstrOurs[sizet], vstrTheirs[sizet]) << vstrHex[sizet];
        EXPECT_EQ(vstrBack[sizet], vstrHex[sizet]);
        // The added 1 keeps the size above zero for an empty text, since the decoder refuses a
        // destination of size 0.
        EXPECT_EQ(Decode64(vstrTheirs[sizet], static_cast<int32_t>(vstrData[sizet].size()) + 1), vstrData[sizet]);
    }
}

TEST(OsMemPercent, KnownValues)
{
    char sz[64];
    int32_t i32Count = -1;
    const char szSrc[] = "a-b.c_d~e";
    // Five letters stay and four marks grow to three characters each, 5 + 12 = 17. The count
    // leaves out the terminator, and the call below shows that the count pointer may be null.
    ASSERT_EQ(COsMem::OsMemPercentEncode(sz, sizeof(sz), &i32Count, szSrc, 9), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "a%2Db%2Ec%5Fd%7Ee");
    EXPECT_EQ(i32Count, 17);
    ASSERT_EQ(COsMem::OsMemPercentEncode(sz, sizeof(sz), nullptr, " \xFF", 2), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "%20%FF");

    ASSERT_EQ(COsMem::OsMemPercentDecode(sz, sizeof(sz), &i32Count, "%41%4a%4A", 9), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "AJJ");
    EXPECT_EQ(i32Count, 3);
    struct Case
    {
        const char* szSrc;
        const char* szExpect;
    };
    // A "%" without two hexadecimal digits behind it stays as it is and reading goes on at the
    // next character. In "%%41" the first "%" therefore stands and the second starts the escape
    // for "A". A plus sign is not turned into a blank.
    const Case acase[] = {
        {"%G1", "%G1"}, {"x%4", "x%4"}, {"%4", "%4"}, {"%%41", "%A"}, {"100%", "100%"}, {"a+b", "a+b"},
    };
    for (const Case& c : acase)
    {
        ASSERT_EQ(COsMem::OsMemPercentDecode(sz, sizeof(sz), nullptr, c.szSrc, static_cast<int32_t>(std::strlen(c.szSrc))),
                  OS_STS_SUCCESS);
        EXPECT_STREQ(sz, c.szExpect) << c.szSrc;
    }
}

TEST(OsMemPercent, DestinationLimitsAndBadArguments)
{
    TqvLogCapture capture;
    char sz[40];
    std::memset(sz, 'X', sizeof(sz));
    const char szTen[] = "0123456789";
    // The size test assumes the worst case, three characters for each byte and a terminator: 3 *
    // 10 + 1 = 31. Digits need no escape, yet 30 is refused although only 11 bytes would be
    // written.
    EXPECT_EQ(COsMem::OsMemPercentEncode(sz, 30, nullptr, szTen, 10), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(sz[0], 'X'); // tested before anything is written
    EXPECT_TRUE(capture.Contains("VE destination is too small...30 10")) << capture.Text();
    EXPECT_EQ(COsMem::OsMemPercentEncode(sz, 31, nullptr, szTen, 10), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, szTen);

    std::memset(sz, 'X', sizeof(sz));
    // Decoding never lengthens a text, so the source length is enough as the size. At exactly 10
    // there is no room for a terminator, which is why the result is compared by length.
    EXPECT_EQ(COsMem::OsMemPercentDecode(sz, 9, nullptr, szTen, 10), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(sz[0], 'X');
    EXPECT_EQ(COsMem::OsMemPercentDecode(sz, 10, nullptr, szTen, 10), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz, 10), szTen);

    EXPECT_EQ(COsMem::OsMemPercentDecode(nullptr, 10, nullptr, szTen, 10), OS_STS_BADARGUMENT);
    EXPECT_EQ(COsMem::OsMemPercentDecode(sz, 10, nullptr, nullptr, 10), OS_STS_BADARGUMENT);
    EXPECT_EQ(COsMem::OsMemPercentEncode(sz, 10, nullptr, szTen, -1), OS_STS_BADARGUMENT);
    // A length whose triple overflows 32 bits is simply too large.
    EXPECT_EQ(COsMem::OsMemPercentEncode(sz, 40, nullptr, szTen, 0x7FFFFFFF), OS_STS_BUFFERTOOSMALL);
}

TEST(OsMemPercent, AgreesWithPython)
{
    // Encoding: python quotes everything but the unreserved "-._~", which
    // this coding escapes too.
    std::vector<std::string> vstrData = RandomTexts(23, "");
    std::vector<std::string> vstrHex;
    std::vector<std::string> vstrOurs;
    for (const std::string& str : vstrData)
    {
        vstrHex.push_back(TqvHex(str.data(), str.size()));
        std::vector<char> v(str.size() * 3 + 1);
        EXPECT_EQ(COsMem::OsMemPercentEncode(v.data(), static_cast<int32_t>(v.size()), nullptr, str.data(),
                                             static_cast<int32_t>(str.size())),
                  OS_STS_SUCCESS);
        // Reading up to the terminator is enough here: a zero byte in the data is encoded as
        // "%00", so the encoded text contains no zero itself.
        vstrOurs.push_back(v.data());
    }
    // The empty safe list makes python quote "/" as well, which it would otherwise leave alone.
    std::vector<std::string> vstrTheirs = TqvPythonEach(
        "urllib.parse.quote(bytes.fromhex(a), safe='').replace('-', '%2D').replace('.', '%2E')"
        ".replace('_', '%5F').replace('~', '%7E')",
        vstrHex);
    for (size_t sizet = 0; sizet < vstrData.size(); ++sizet)
    {
        EXPECT_EQ(vstrOurs[sizet], vstrTheirs[sizet]) << vstrHex[sizet];
    }

    // Decoding texts rich in "%" and near-hexadecimal characters, valid
    // escapes or not, as python's unquote_to_bytes reads them.
    std::vector<std::string> vstrText = RandomTexts(29, "%%%%0aF4gG+x");
    std::vector<std::string> vstrTextHex;
    std::vector<std::string> vstrDecoded;
    for (const std::string& str : vstrText)
    {
        vstrTextHex.push_back(TqvHex(str.data(), str.size()));
        // The extra byte gives an empty text a real buffer; data() of an empty vector may be null,
        // which the decoder refuses as a bad argument.
        std::vector<char> v(str.size() + 1);
        int32_t i32Count = -1;
        EXPECT_EQ(COsMem::OsMemPercentDecode(v.data(), static_cast<int32_t>(v.size()), &i32Count, str.data(),
                                             static_cast<int32_t>(str.size())),
                  OS_STS_SUCCESS);
        // The count is needed here, because "%00" decodes to a zero byte that would cut a C string
        // short.
        vstrDecoded.push_back(TqvHex(v.data(), static_cast<size_t>(i32Count)));
    }
    std::vector<std::string> vstrUnquoted =
        TqvPythonEach("urllib.parse.unquote_to_bytes(bytes.fromhex(a)).hex()", vstrTextHex);
    for (size_t sizet = 0; sizet < vstrText.size(); ++sizet)
    {
        EXPECT_EQ(vstrDecoded[sizet], vstrUnquoted[sizet]) << vstrText[sizet];
    }
}
} // namespace
