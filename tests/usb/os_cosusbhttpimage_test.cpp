// The user's picture as the panel's small PNG: a JPEG made here is scaled to
// 64 x 64 and written as an RGB PNG that `file` and our own decoder read
// back; PNG pictures pass through by their signature (never by their name);
// whatever is not a regular, readable picture is refused without blocking.
#include "os_coscfg.h"
#include "os_cosusbhttp.h"
#include "os_platimage.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// A JPEG of the size: the left half red, the right half blue.
std::string MakeJpeg(uint32_t a_u32Width, uint32_t a_u32Height)
{
    jpeg_compress_struct jpegcompress{};
    jpeg_error_mgr jpegerrormgr{};
    jpegcompress.err = jpeg_std_error(&jpegerrormgr);
    jpeg_create_compress(&jpegcompress);
    unsigned char* puchOut = nullptr;
    unsigned long ulOut = 0;
    jpeg_mem_dest(&jpegcompress, &puchOut, &ulOut);
    jpegcompress.image_width = a_u32Width;
    jpegcompress.image_height = a_u32Height;
    jpegcompress.input_components = 3;
    jpegcompress.in_color_space = JCS_RGB;
    jpeg_set_defaults(&jpegcompress);
    jpeg_set_quality(&jpegcompress, 95, TRUE);
    jpeg_start_compress(&jpegcompress, TRUE);
    std::string strRow(a_u32Width * 3, '\0');
    for (uint32_t x = 0; x < a_u32Width; ++x)
    {
        const bool blLeft = x < a_u32Width / 2;
        strRow[x * 3] = static_cast<char>(blLeft ? 255 : 0);
        strRow[x * 3 + 2] = static_cast<char>(blLeft ? 0 : 255);
    }
    while (jpegcompress.next_scanline < jpegcompress.image_height)
    {
        JSAMPROW jsamprow = reinterpret_cast<JSAMPROW>(strRow.data());
        jpeg_write_scanlines(&jpegcompress, &jsamprow, 1);
    }
    jpeg_finish_compress(&jpegcompress);
    std::string strJpeg(reinterpret_cast<char*>(puchOut), ulOut);
    jpeg_destroy_compress(&jpegcompress);
    std::free(puchOut);
    return strJpeg;
}

std::string FileSays(const std::string& a_strPath)
{
    TqvRunResult run = TqvRun("/usr/bin/file", {"-b", a_strPath}, {});
    return run.strOutput;
}

class UsbHttpImage : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }
    std::string LogUserPng() const
    {
        return std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY)) + "/user.png";
    }
    TqvTempDir m_tempdir;
};

TEST_F(UsbHttpImage, JpegBecomesA64By64RgbPng)
{
    // The JPEG sits in a folder whose name contains ".png": only the
    // content decides, so it is converted, not passed through.
    ASSERT_EQ(mkdir(m_tempdir.Join("x.png.d").c_str(), 0755), 0);
    const std::string strSource = m_tempdir.Join("x.png.d/a.jpg");
    TqvWriteFile(strSource, MakeJpeg(200, 120));
    char szResult[512] = "junk";
    ASSERT_TRUE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, strSource.c_str()));
    EXPECT_EQ(std::string(szResult), LogUserPng());
    EXPECT_NE(FileSays(szResult).find("PNG image data, 64 x 64, 8-bit/color RGB"), std::string::npos)
        << FileSays(szResult);

    const std::string strPng = TqvReadFile(szResult);
    OsPlatImageRgb rgb;
    std::string strWhy;
    ASSERT_TRUE(OsPlatImageDecode(strPng.data(), strPng.size(), &rgb, &strWhy)) << strWhy;
    ASSERT_EQ(rgb.u32Width, 64u);
    ASSERT_EQ(rgb.u32Height, 64u);
    // Away from the seam the halves keep their colours (JPEG is lossy: a margin).
    const uint8_t* pu8Left = &rgb.vu8Pixels[(32 * 64 + 8) * 3];
    const uint8_t* pu8Right = &rgb.vu8Pixels[(32 * 64 + 56) * 3];
    EXPECT_GT(pu8Left[0], 230);
    EXPECT_LT(pu8Left[2], 25);
    EXPECT_LT(pu8Right[0], 25);
    EXPECT_GT(pu8Right[2], 230);
    // No temporary file stays beside the result.
    for (const std::string& strEntry : TqvListTree(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY)))
    {
        EXPECT_EQ(strEntry.find("tqvtmp"), std::string::npos) << strEntry;
    }
}

TEST_F(UsbHttpImage, PngPassesThroughBySignatureWhateverItsName)
{
    OsPlatImageRgb rgb;
    rgb.u32Width = 3;
    rgb.u32Height = 2;
    rgb.vu8Pixels.assign(18, 7);
    std::string strPng;
    std::string strWhy;
    ASSERT_TRUE(OsPlatImageEncodePng(rgb, &strPng, &strWhy)) << strWhy;
    const std::string strSource = m_tempdir.Join("picture.jpg");
    TqvWriteFile(strSource, strPng);
    char szResult[512] = "";
    ASSERT_TRUE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, strSource.c_str()));
    EXPECT_EQ(std::string(szResult), strSource);
    EXPECT_FALSE(access(LogUserPng().c_str(), F_OK) == 0);
}

TEST_F(UsbHttpImage, RefusesWhatIsNoReadablePicture)
{
    const std::string strText = m_tempdir.Join("notes.png");
    TqvWriteFile(strText, "just some words, not a picture");
    const std::string strTruncated = m_tempdir.Join("cut.jpg");
    TqvWriteFile(strTruncated, MakeJpeg(64, 64).substr(0, 40));
    const std::string strFifo = m_tempdir.Join("fifo.jpg");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strHuge = m_tempdir.Join("huge.jpg");
    {
        std::string strJpeg = MakeJpeg(8, 8);
        TqvWriteFile(strHuge, strJpeg);
        ASSERT_EQ(truncate(strHuge.c_str(), static_cast<off_t>(OS_PLATIMAGE_MAXFILE) + 1), 0);
    }
    struct Case
    {
        const char* szName;
        std::string strPath;
    };
    const Case acase[] = {
        {"text named .png", strText},
        {"truncated JPEG", strTruncated},
        {"FIFO", strFifo},
        {"file over the cap", strHuge},
        {"missing file", m_tempdir.Join("absent.jpg")},
        {"folder", m_tempdir.Path()},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvLogCapture logcapture;
        char szResult[512] = "";
        EXPECT_FALSE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, c.strPath.c_str()));
        EXPECT_TRUE(logcapture.Contains("CreateDecoderFromFilename failed...")) << logcapture.Text();
        EXPECT_TRUE(logcapture.Contains(c.strPath)) << logcapture.Text();
    }
}

TEST(PlatImage, AreaAveragingWeighsPartialPixels)
{
    struct Case
    {
        const char* szName;
        uint32_t u32SrcW;
        uint32_t u32SrcH;
        std::vector<uint8_t> vu8Grey; // one value per source pixel
        uint32_t u32DstW;
        uint32_t u32DstH;
        std::vector<uint8_t> vu8Expected;
    };
    const Case acase[] = {
        {"2x2 to 1x1 is the mean", 2, 2, {0, 100, 200, 100}, 1, 1, {100}},
        {"3x1 to 2x1 splits the middle pixel", 3, 1, {0, 90, 180}, 2, 1, {30, 150}},
        {"1x1 to 2x2 repeats", 1, 1, {77}, 2, 2, {77, 77, 77, 77}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsPlatImageRgb rgbSource;
        rgbSource.u32Width = c.u32SrcW;
        rgbSource.u32Height = c.u32SrcH;
        for (uint8_t u8 : c.vu8Grey)
        {
            rgbSource.vu8Pixels.insert(rgbSource.vu8Pixels.end(), {u8, u8, u8});
        }
        OsPlatImageRgb rgbTarget;
        ASSERT_TRUE(OsPlatImageScale(rgbSource, c.u32DstW, c.u32DstH, &rgbTarget));
        ASSERT_EQ(rgbTarget.vu8Pixels.size(), c.vu8Expected.size() * 3);
        for (size_t i = 0; i < c.vu8Expected.size(); ++i)
        {
            EXPECT_EQ(rgbTarget.vu8Pixels[i * 3], c.vu8Expected[i]) << "pixel " << i;
        }
    }
    OsPlatImageRgb rgbEmpty;
    OsPlatImageRgb rgbOut;
    EXPECT_FALSE(OsPlatImageScale(rgbEmpty, 4, 4, &rgbOut));
}
} // namespace
