// The checked number reader: every field width at its bounds and one past
// them, the wrapped forms strtoul would take (4294967297, 0x100000000, -1),
// junk before, inside and after the digits, the bases, the end pointer, and
// the log line and untouched field of a refusal.
#include "os_cosstring.h"
#include "os_platnumber.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace
{
// One read into a field of type T preset to a marker: the field after the
// read, and whether it was taken.
template <typename T>
std::pair<bool, T> Read(const char* a_szText, int a_iBase, T a_tMin, T a_tMax)
{
    // 0x5a is 90, which fits even an int8_t, and no accepted row expects it, so finding it
    // afterwards shows that the read stored nothing.
    T tValue = static_cast<T>(0x5a);
    bool blRead = SStrToNumber<T>(a_szText, a_iBase, a_tMin, a_tMax, "field", &tValue);
    return {blRead, tValue};
}

// One row of input and outcome, shared by the unsigned, signed and junk tables. Refused rows carry
// 0 as the value, but the loops then compare the field with the 0x5a marker instead.
struct Case
{
    const char* szText;
    // Base 0 lets the prefix of the text choose the base.
    int iBase;
    bool blRead;
    int64_t i64Value; // the value read (unsigned cases: its bits)
};

// Every row is read into a uint64_t with the width's maximum passed as the upper bound, so the
// explicit range is what refuses. The calls after the loops leave the range out and let the type
// of the field supply it.
TEST(SStrToNumber, UnsignedFieldsAtTheirBoundsOneOverAndWrapped)
{
    struct Width
    {
        const char* szName;
        uint64_t u64Max;
        std::vector<Case> vcase;
    };
    // Several refused rows would look valid if the value were cut to the width: 65791 is 65536 +
    // 255 and would leave 255 in 8 bits, 0x1FFFF would leave 0xFFFF in 16, and -4294967295 would
    // wrap to 1 in 32. In the 64-bit rows the expected -1 stands for all bits set, since the
    // column is signed.
    const Width awidth[] = {
        {"8 bits", UINT8_MAX, {{"255", 10, true, 255}, {"256", 10, false, 0}, {"0xff", 16, true, 255},
                                {"0x100", 16, false, 0}, {"-1", 10, false, 0}, {"65791", 10, false, 0}}},
        {"16 bits", UINT16_MAX, {{"65535", 10, true, 65535}, {"65536", 10, false, 0}, {"0xFFFF", 16, true, 0xffff},
                                  {"0x1FFFF", 16, false, 0}, {"FFFF", 16, true, 0xffff}, {"0x10000", 16, false, 0},
                                  {"-65535", 10, false, 0}, {"0x123456789", 16, false, 0}}},
        {"32 bits", UINT32_MAX, {{"4294967295", 10, true, 4294967295}, {"4294967296", 10, false, 0},
                                  {"4294967297", 10, false, 0}, {"0xffffffff", 16, true, 0xffffffff},
                                  {"0x100000000", 16, false, 0}, {"-1", 10, false, 0},
                                  {"-4294967295", 10, false, 0}, {"0", 10, true, 0}}},
        {"64 bits", UINT64_MAX, {{"18446744073709551615", 10, true, -1}, {"18446744073709551616", 10, false, 0},
                                  {"0xffffffffffffffff", 16, true, -1}, {"0x10000000000000000", 16, false, 0},
                                  {"99999999999999999999999999", 10, false, 0}, {"-1", 10, false, 0}}},
    };
    for (const Width& width : awidth)
    {
        for (const Case& c : width.vcase)
        {
            SCOPED_TRACE(std::string(width.szName) + " <" + c.szText + ">");
            auto [blRead, u64Value] = Read<uint64_t>(c.szText, c.iBase, 0, width.u64Max);
            EXPECT_EQ(blRead, c.blRead);
            // The cast turns an expected -1 back into 18446744073709551615.
            EXPECT_EQ(u64Value, c.blRead ? static_cast<uint64_t>(c.i64Value) : 0x5au) << "a refusal leaves the field";
        }
    }
    // Typed fields take their own width as the range.
    uint16_t u16 = 7;
    // Cut to 16 bits this would be 0xFFFF, the very value accepted two lines below, so only a
    // check before narrowing tells them apart.
    EXPECT_FALSE(SStrToNumber("0x1FFFF", 16, "pid", &u16));
    EXPECT_EQ(u16, 7u);
    EXPECT_TRUE(SStrToNumber("0xFFFF", 16, "pid", &u16));
    EXPECT_EQ(u16, 0xffffu);
    uint32_t u32 = 7;
    // 4294967297 is 2^32 + 1 and 0x100000000 is 2^32; their low 32 bits are the 1 and 0 named in
    // the messages.
    EXPECT_FALSE(SStrToNumber("4294967297", 10, "eosusbpipe", &u32)) << "never 1";
    EXPECT_FALSE(SStrToNumber("0x100000000", 16, "eosusbpipe", &u32)) << "never 0";
    EXPECT_EQ(u32, 7u);
    // A lower bound of the field.
    EXPECT_EQ(Read<uint32_t>("0", 10, 1, 15), std::make_pair(false, uint32_t{0x5a}));
    // Both ends of the range belong to it: 1 and 15 are taken, while 0 and 16 leave the marker.
    EXPECT_EQ(Read<uint32_t>("1", 10, 1, 15), std::make_pair(true, uint32_t{1}));
    EXPECT_EQ(Read<uint32_t>("15", 10, 1, 15), std::make_pair(true, uint32_t{15}));
    EXPECT_EQ(Read<uint32_t>("16", 10, 1, 15), std::make_pair(false, uint32_t{0x5a}));
}

// Signed counterpart of the test above, read through int64_t. The 64-bit rows have no wider type
// to be compared in, so the overflow has to be noticed while the digits are read.
TEST(SStrToNumber, SignedFieldsAtTheirBoundsOneOverAndWrapped)
{
    struct Width
    {
        const char* szName;
        int64_t i64Min;
        int64_t i64Max;
        std::vector<Case> vcase;
    };
    // The sign decides, not the bit pattern: 0x80000000 is 2147483648 and one too large for 32
    // bits, while -0x80000000 is exactly INT32_MIN, with the prefix behind the minus.
    // 18446744073709551617 is 2^64 + 1 and would wrap to 1. In the last group -1 is refused by the
    // lower bound of 0.
    const Width awidth[] = {
        {"32 bits", INT32_MIN, INT32_MAX,
         {{"2147483647", 10, true, INT32_MAX}, {"2147483648", 10, false, 0}, {"-2147483648", 10, true, INT32_MIN},
          {"-2147483649", 10, false, 0}, {"4294967295", 10, false, 0}, {"4294967297", 10, false, 0},
          {"0x7fffffff", 16, true, INT32_MAX}, {"0x80000000", 16, false, 0}, {"-0x80000000", 16, true, INT32_MIN}}},
        {"64 bits", INT64_MIN, INT64_MAX,
         {{"9223372036854775807", 10, true, INT64_MAX}, {"9223372036854775808", 10, false, 0},
          {"-9223372036854775808", 10, true, INT64_MIN}, {"-9223372036854775809", 10, false, 0},
          {"18446744073709551617", 10, false, 0}}},
        {"seconds up to 9999", 0, 253402300799LL,
         {{"253402300799", 10, true, 253402300799LL}, {"253402300800", 10, false, 0}, {"-1", 10, false, 0}}},
    };
    for (const Width& width : awidth)
    {
        for (const Case& c : width.vcase)
        {
            SCOPED_TRACE(std::string(width.szName) + " <" + c.szText + ">");
            auto [blRead, i64Value] = Read<int64_t>(c.szText, c.iBase, width.i64Min, width.i64Max);
            EXPECT_EQ(blRead, c.blRead);
            EXPECT_EQ(i64Value, c.blRead ? c.i64Value : 0x5a);
        }
    }
    // With no range given, int8_t allows -128 to 127, and the text is read as a number although
    // the type is a character type.
    int8_t i8 = 1;
    EXPECT_TRUE(SStrToNumber("-128", 10, "i8", &i8));
    EXPECT_EQ(i8, -128);
    EXPECT_FALSE(SStrToNumber("128", 10, "i8", &i8));
    EXPECT_EQ(i8, -128);
}

// Text around the digits, the bases, and where an end pointer lets a tail be.
TEST(SStrToNumber, JunkBasesAndTheEnd)
{
    // Blanks and a plus sign, which strtol would accept in front, are refused here. Under base 0,
    // "0x1f" is 31, "017" is octal 15 and "17" stays decimal; "018" fails because 8 is no octal
    // digit. Under base 10 leading zeros mean nothing, so "0012" is 12. Base 7 is refused although
    // "12" has valid digits for it.
    const Case acase[] = {
        {"", 10, false, 0},       {" 12", 10, false, 0},    {"12 ", 10, false, 0},   {"+12", 10, false, 0},
        {"1 2", 10, false, 0},    {"12abc", 10, false, 0},  {"abc12", 10, false, 0}, {"0x", 16, false, 0},
        {"0x12", 10, false, 0},   {"x12", 16, false, 0},    {"--1", 10, false, 0},   {"-", 10, false, 0},
        {"\t7", 10, false, 0},    {"7\n", 10, false, 0},    {"0012", 10, true, 12},  {"0X1f", 16, true, 31},
        {"1f", 16, true, 31},     {"0x1f", 0, true, 31},    {"017", 0, true, 15},    {"17", 0, true, 17},
        {"018", 0, false, 0},     {"0", 0, true, 0},        {"777", 8, true, 511},   {"8", 8, false, 0},
        {"12", 7, false, 0},      {"1e3", 10, false, 0},    {"١٢", 10, false, 0},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string("<") + c.szText + "> base " + std::to_string(c.iBase));
        // The full int64_t range is allowed, so a refusal here comes from the text or the base,
        // not from a bound.
        auto [blRead, i64Value] = Read<int64_t>(c.szText, c.iBase, INT64_MIN, INT64_MAX);
        EXPECT_EQ(blRead, c.blRead);
        EXPECT_EQ(i64Value, c.blRead ? c.i64Value : 0x5a);
    }
    uint32_t u32 = 0;
    EXPECT_FALSE(SStrToNumber(nullptr, 10, "null", &u32));

    // With an end pointer the digits may be followed by the rest of a line.
    const char* szEnd = nullptr;
    // A named array, so that the end pointer can be compared with a position inside it.
    const char szLine[] = "200 OK";
    ASSERT_TRUE(SStrToNumber(szLine, 10, 0, 999, "Status", &u32, &szEnd));
    EXPECT_EQ(u32, 200u);
    // The end is the blank right behind the three digits.
    EXPECT_EQ(szEnd, szLine + 3);
    // Pointing the end at a known place first shows that a refusal does not move it.
    const char* szUntouched = szLine;
    szEnd = szUntouched;
    EXPECT_FALSE(SStrToNumber("1000 OK", 10, 0, 999, "Status", &u32, &szEnd)) << "the range counts with a tail too";
    EXPECT_EQ(szEnd, szUntouched);
    EXPECT_FALSE(SStrToNumber(" OK", 10, 0, 999, "Status", &u32, &szEnd)) << "digits come first";
    int64_t i64 = 0;
    // The parser called directly returns a status instead of a bool. Base 16 needs no prefix, and
    // reading stops at the colon.
    EXPECT_EQ(OsPlatNumberReadSigned("04a9:1905", 16, 0, 0xffff, &i64, &szEnd), OS_PLATNUMBER_OK);
    EXPECT_EQ(i64, 0x4a9);
    EXPECT_STREQ(szEnd, ":1905");
}

// The reasons of the parser, and the one log line of a refusal (the text cut
// at 32 characters), none for a value taken.
TEST(SStrToNumber, ARefusalIsLoggedWithTheFieldAndItsReason)
{
    uint64_t u64 = 0;
    EXPECT_EQ(OsPlatNumberReadUnsigned("", 10, 0, 9, &u64), OS_PLATNUMBER_EMPTY);
    EXPECT_EQ(OsPlatNumberReadUnsigned(nullptr, 10, 0, 9, &u64), OS_PLATNUMBER_EMPTY);
    EXPECT_EQ(OsPlatNumberReadUnsigned("1x", 10, 0, 9, &u64), OS_PLATNUMBER_NOTNUMBER);
    EXPECT_EQ(OsPlatNumberReadUnsigned("10", 10, 0, 9, &u64), OS_PLATNUMBER_RANGE);
    // A minus before digits is a well-formed number outside the range, even for -0; a minus before
    // anything else is no number at all.
    EXPECT_EQ(OsPlatNumberReadUnsigned("-1", 10, 0, 9, &u64), OS_PLATNUMBER_RANGE);
    EXPECT_EQ(OsPlatNumberReadUnsigned("-0", 10, 0, 9, &u64), OS_PLATNUMBER_RANGE) << "no sign in an unsigned field";
    EXPECT_EQ(OsPlatNumberReadUnsigned("-x", 10, 0, 9, &u64), OS_PLATNUMBER_NOTNUMBER);
    const char* szEnd = nullptr;
    // The end pointer permits the ":2" behind the digits, so the sign alone causes the refusal.
    EXPECT_EQ(OsPlatNumberReadUnsigned("-1:2", 16, 0, 9, &u64, &szEnd), OS_PLATNUMBER_RANGE);
    EXPECT_EQ(szEnd, nullptr) << "the end is set only for a value taken";

    // The capture collects the lines of all calls below, so each refusal uses its own field name
    // and cannot be matched by an earlier line.
    TqvLogCapture capture;
    uint32_t u32 = 0;
    EXPECT_TRUE(SStrToNumber("0x04a9", 16, 0, 0xffff, "vid", &u32));
    EXPECT_EQ(capture.Text().find("number refused"), std::string::npos) << capture.Text();
    // The log shows the text as it was passed in, prefix included, rather than a converted value.
    EXPECT_FALSE(SStrToNumber("0x123456789", 16, 0, 0xffff, "Vid", &u32));
    EXPECT_TRUE(capture.Contains("number refused...<Vid> <0x123456789> out of range")) << capture.Text();
    EXPECT_FALSE(SStrToNumber("12ab", 10, "lockid", &u32));
    EXPECT_TRUE(capture.Contains("number refused...<lockid> <12ab> not a number")) << capture.Text();
    EXPECT_FALSE(SStrToNumber("", 10, "slot", &u32));
    EXPECT_TRUE(capture.Contains("number refused...<slot> <> empty")) << capture.Text();
    // 41 characters, the number 10^40, far beyond 64 bits. The expected line closes the bracket
    // after the 1 and 31 zeros, which proves the cut, and the reason is still the range.
    const std::string strLong = "1" + std::string(40, '0');
    EXPECT_FALSE(SStrToNumber(strLong.c_str(), 10, "long", &u32));
    EXPECT_TRUE(capture.Contains("number refused...<long> <" + strLong.substr(0, 32) + "> out of range"))
        << capture.Text();
}
} // namespace
