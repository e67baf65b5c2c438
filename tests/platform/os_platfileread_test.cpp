// Reading a descriptor to its end.
#include "os_platfileread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace
{
// A file holding the text, read from its start: reads come in pieces.
std::string ReadFile(const std::string& a_strText, size_t a_sizetMax, bool* a_pblFits)
{
    FILE* pfile = std::tmpfile();
    EXPECT_NE(pfile, nullptr);
    EXPECT_EQ(std::fwrite(a_strText.data(), 1, a_strText.size(), pfile), a_strText.size());
    std::fflush(pfile);
    int iFd = fileno(pfile);
    EXPECT_EQ(lseek(iFd, 0, SEEK_SET), 0);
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
} // namespace
