// Reading a descriptor to its end, and as fixed-size records.
#include "os_platfileread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
// A temporary file holding the text (closed by the caller), its position at a_offPosition.
FILE* TempFile(const std::string& a_strText, off_t a_offPosition)
{
    FILE* pfile = std::tmpfile();
    EXPECT_NE(pfile, nullptr);
    EXPECT_EQ(std::fwrite(a_strText.data(), 1, a_strText.size(), pfile), a_strText.size());
    std::fflush(pfile);
    EXPECT_EQ(lseek(fileno(pfile), a_offPosition, SEEK_SET), a_offPosition);
    return pfile;
}

// A file holding the text, read from its start: reads come in pieces.
std::string ReadFile(const std::string& a_strText, size_t a_sizetMax, bool* a_pblFits)
{
    FILE* pfile = TempFile(a_strText, 0);
    int iFd = fileno(pfile);
    std::string str = "kept:";
    *a_pblFits = OsPlatReadToEnd(iFd, &str, a_sizetMax);
    std::fclose(pfile);
    return str;
}

TEST(PlatFileRead, ReadsEverythingAfterWhatWasThere)
{
    std::string strText;
    for (int i = 0; i < 3000; ++i)
    {
        strText += static_cast<char>('a' + i % 26);
        strText += std::to_string(i);
    }
    ASSERT_GT(strText.size(), 3 * 4096u);
    bool blFits = false;
    EXPECT_EQ(ReadFile(strText, SIZE_MAX, &blFits), "kept:" + strText);
    EXPECT_TRUE(blFits);
}

TEST(PlatFileRead, EmptyInputFits)
{
    bool blFits = false;
    EXPECT_EQ(ReadFile(std::string(), 5, &blFits), "kept:");
    EXPECT_TRUE(blFits);
}

TEST(PlatFileRead, TextPastTheLimitIsRefused)
{
    bool blFits = true;
    std::string strRead = ReadFile(std::string(20000, 'x'), 10000, &blFits);
    EXPECT_FALSE(blFits);
    EXPECT_GT(strRead.size(), 10000u);
    EXPECT_LT(strRead.size(), 20005u);

    // Exactly at the limit still fits.
    EXPECT_EQ(ReadFile(std::string(10000 - 5, 'y'), 10000, &blFits).size(), 10000u);
    EXPECT_TRUE(blFits);
}
// Records of a 3-byte head and a data part; each byte tells its record
// (its index modulo 251) and its place, so a record read into the wrong
// place or with its head shows.
std::string Records(size_t a_sizetRecords, size_t a_sizetStride)
{
    std::string str;
    for (size_t sizetRecord = 0; sizetRecord < a_sizetRecords; ++sizetRecord)
    {
        for (size_t sizetByte = 0; sizetByte < a_sizetStride; ++sizetByte)
        {
            str += sizetByte < 3 ? '#' : static_cast<char>(sizetRecord % 251 + sizetByte);
        }
    }
    return str;
}

// The data parts of the records in a_strFile from a_sizetFirst on, as a
// reader should place them.
std::string DataParts(const std::string& a_strFile, size_t a_sizetFirst, size_t a_sizetStride, size_t a_sizetSkip)
{
    std::string str;
    for (size_t sizet = a_sizetFirst * a_sizetStride; sizet < a_strFile.size(); ++sizet)
    {
        if (sizet % a_sizetStride >= a_sizetSkip)
        {
            str += a_strFile[sizet];
        }
    }
    return str;
}

TEST(PlatFileRead, RecordsLandWithoutTheirHeadsAcrossCalls)
{
    constexpr size_t STRIDE = 11;
    struct Case
    {
        const char* szName;
        size_t sizetFileRecords; // whole records in the file
        size_t sizetTail;        // bytes of one more record after them
        size_t sizetSkip;
        uint32_t u32First;
        uint32_t u32Asked;
    };
    const Case acase[] = {
        {"one record", 1, 0, 3, 0, 1},
        {"more records than one call takes", 1500, 0, 3, 0, 1500},
        {"from a later record", 1500, 0, 3, 700, 800},
        {"end inside a head, past the first call", 600, 2, 3, 0, 700},
        {"end inside the data", 600, 7, 3, 0, 700},
        {"nothing skipped", 1100, 5, 0, 0, 1200},
        {"starting past the end", 10, 0, 3, 20, 5},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::string strFile = Records(c.sizetFileRecords + 1, STRIDE);
        strFile.resize(c.sizetFileRecords * STRIDE + c.sizetTail);
        FILE* pfile = TempFile(strFile, 5);
        int iFd = fileno(pfile);
        const size_t sizetData = STRIDE - c.sizetSkip;
        std::vector<char> vchData(c.u32Asked * sizetData + 1, '?'); // one byte more, never written
        int64_t i64Placed =
            OsPlatReadRecords(iFd, c.u32First * STRIDE, STRIDE, c.sizetSkip, c.u32Asked, vchData.data());
        std::string strExpected = DataParts(strFile, c.u32First, STRIDE, c.sizetSkip);
        ASSERT_EQ(i64Placed, static_cast<int64_t>(strExpected.size()));
        EXPECT_EQ(std::string(vchData.data(), strExpected.size()), strExpected);
        EXPECT_EQ(std::string(vchData.data() + strExpected.size(), vchData.size() - strExpected.size()),
                  std::string(vchData.size() - strExpected.size(), '?'))
            << "nothing written past what was read";
        EXPECT_EQ(lseek(iFd, 0, SEEK_CUR), 5) << "the file position stays";
        std::fclose(pfile);
    }
}

TEST(PlatFileRead, RecordsOfABadDescriptorOrHeadFail)
{
    char ach[16];
    errno = 0;
    EXPECT_EQ(OsPlatReadRecords(-1, 0, 8, 2, 1, ach), -1);
    EXPECT_EQ(errno, EBADF);
    FILE* pfile = TempFile(std::string(16, 'x'), 0);
    errno = 0;
    EXPECT_EQ(OsPlatReadRecords(fileno(pfile), 0, 8, 8, 1, ach), -1) << "a head as long as the record";
    EXPECT_EQ(errno, EINVAL);
    std::fclose(pfile);
}
} // namespace
