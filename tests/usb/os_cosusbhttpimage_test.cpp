// The user's picture as the panel's small PNG: pictures of every kind the
// decoder reads (BMP, GIF, ICO, JPEG, TIFF), made at test time by a peer
// (python3's imaging library), are scaled to 64 x 64 and written as an RGB
// PNG that `file` and our own decoder read back; PNG pictures pass through
// by their signature (never by their name); truncated, oversized or
// malformed pictures and whatever is not a regular, readable picture are
// refused without blocking and without taking memory for their pixels.
#include "os_coscfg.h"
#include "os_cosusbhttp.h"
#include "os_platimage.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Writes the pictures into the folder: 200 x 120 (icons 48 x 48), the left
// half red, the right half blue, in each kind; the alpha picture's right
// half is transparent. Then the broken ones, each made from a good one.
const char* const s_szPictures = R"(
import struct, sys
from PIL import Image
out = sys.argv[1]
def picture(w, h, mode="RGB"):
    alpha = (255,) if mode == "RGBA" else ()
    im = Image.new(mode, (w, h), (0, 0, 255) + alpha)
    im.paste((255, 0, 0) + alpha, (0, 0, w // 2, h))
    return im
p = picture(200, 120)
p.save(out + "/picture.bmp")
p.save(out + "/picture.gif")
p.save(out + "/picture.jpg", quality=95)
p.save(out + "/picture.png")
p.save(out + "/picture.tif")
p.save(out + "/picture-lzw.tif", compression="tiff_lzw")
picture(48, 48).save(out + "/picture.ico", sizes=[(48, 48)], bitmap_format="bmp")
picture(48, 48).save(out + "/picture-png.ico", sizes=[(48, 48)])
a = picture(40, 20, "RGBA")
a.paste((0, 0, 255, 0), (20, 0, 40, 20))
a.save(out + "/alpha.png")
def data(name):
    with open(out + "/" + name, "rb") as f:
        return bytearray(f.read())
def write(name, d):
    with open(out + "/" + name, "wb") as f:
        f.write(d)
for name in ["picture.bmp", "picture.gif", "picture.tif", "picture-lzw.tif", "picture.ico",
             "picture-png.ico"]:
    d = data(name)
    write("cut-" + name, d[:len(d) // 2])
d = data("picture.bmp")
d[18:26] = struct.pack("<ii", 100000, 100000)
write("huge.bmp", d)
d = data("picture.gif")
d[6:10] = struct.pack("<HH", 65535, 65535)
write("huge.gif", d)
d = data("picture-png.ico")
d[6 + 12:6 + 16] = struct.pack("<I", 0x7fffff00)
write("beyond.ico", d)
write("garbage.bmp", b"BM" + bytes(range(256)) * 4)
)";

std::string FileSays(const std::string& a_strPath)
{
    TqvRunResult run = TqvRun("/usr/bin/file", {"-b", a_strPath}, {});
    return run.strOutput;
}

// The picture decoded by our own decoder, which must find the given size.
void DecodeSized(const std::string& a_strData, uint32_t a_u32Width, uint32_t a_u32Height, OsPlatImageRgb* a_prgb)
{
    std::string strWhy;
    ASSERT_TRUE(OsPlatImageDecode(a_strData.data(), a_strData.size(), a_prgb, &strWhy)) << strWhy;
    ASSERT_EQ(a_prgb->u32Width, a_u32Width);
    ASSERT_EQ(a_prgb->u32Height, a_u32Height);
}

// The red, green and blue of the decoded pixel at column x, row y.
std::vector<uint8_t> PixelAt(const OsPlatImageRgb& a_rgb, uint32_t a_u32X, uint32_t a_u32Y)
{
    const uint8_t* pu8 = &a_rgb.vu8Pixels[(static_cast<size_t>(a_u32Y) * a_rgb.u32Width + a_u32X) * 3];
    return std::vector<uint8_t>(pu8, pu8 + 3);
}

class UsbHttpImage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        TqvRunResult run = TqvRun("/usr/bin/python3", {"-c", s_szPictures, m_tempdir.Path()}, {});
        ASSERT_EQ(run.iExitCode, 0) << "python3 with its imaging library (python3-pil) made no pictures: "
                                    << run.strOutput;
    }
    void TearDown() override { OsServicesStop(); }
    std::string LogUserPng() const
    {
        return std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY)) + "/user.png";
    }
    TqvTempDir m_tempdir;
};

TEST_F(UsbHttpImage, EveryKindBecomesA64By64RgbPng)
{
    for (const char* szName : {"picture.bmp", "picture.gif", "picture.jpg", "picture.tif", "picture-lzw.tif",
                               "picture.ico", "picture-png.ico"})
    {
        SCOPED_TRACE(szName);
        // The picture sits in a folder whose name contains ".png": only the
        // content decides, so it is converted, not passed through.
        const std::string strFolder = m_tempdir.Join(std::string(szName) + ".png.d");
        ASSERT_EQ(mkdir(strFolder.c_str(), 0755), 0);
        const std::string strSource = strFolder + "/" + szName;
        ASSERT_EQ(rename(m_tempdir.Join(szName).c_str(), strSource.c_str()), 0);
        unlink(LogUserPng().c_str());
        char szResult[512] = "junk";
        ASSERT_TRUE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, strSource.c_str()));
        EXPECT_EQ(std::string(szResult), LogUserPng());
        EXPECT_NE(FileSays(szResult).find("PNG image data, 64 x 64, 8-bit/color RGB"), std::string::npos)
            << FileSays(szResult);

        OsPlatImageRgb rgb;
        ASSERT_NO_FATAL_FAILURE(DecodeSized(TqvReadFile(szResult), 64, 64, &rgb));
        // Away from the seam the halves keep their colours (JPEG is lossy: a margin).
        const std::vector<uint8_t> vu8Left = PixelAt(rgb, 8, 32);
        const std::vector<uint8_t> vu8Right = PixelAt(rgb, 56, 32);
        EXPECT_GT(vu8Left[0], 230);
        EXPECT_LT(vu8Left[2], 25);
        EXPECT_LT(vu8Right[0], 25);
        EXPECT_GT(vu8Right[2], 230);
    }
    // No temporary file stays beside the result.
    for (const std::string& strEntry : TqvListTree(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY)))
    {
        EXPECT_EQ(strEntry.find("tqvtmp"), std::string::npos) << strEntry;
    }
}

TEST_F(UsbHttpImage, TransparencyIsLaidOnWhite)
{
    OsPlatImageRgb rgb;
    ASSERT_NO_FATAL_FAILURE(DecodeSized(TqvReadFile(m_tempdir.Join("alpha.png")), 40, 20, &rgb));
    EXPECT_EQ(PixelAt(rgb, 5, 10), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(PixelAt(rgb, 35, 10), (std::vector<uint8_t>{255, 255, 255}));
}

TEST_F(UsbHttpImage, PngPassesThroughBySignatureWhateverItsName)
{
    const std::string strSource = m_tempdir.Join("picture.jpg.d");
    ASSERT_EQ(rename(m_tempdir.Join("picture.png").c_str(), strSource.c_str()), 0);
    char szResult[512] = "";
    ASSERT_TRUE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, strSource.c_str()));
    EXPECT_EQ(std::string(szResult), strSource);
    EXPECT_FALSE(access(LogUserPng().c_str(), F_OK) == 0);
}

// (A JPEG cut short is not among them: libjpeg ends it with grey rows, as
// viewers show such a file, so no row is left unwritten.)
TEST_F(UsbHttpImage, RefusesWhatIsNoWholeReadablePicture)
{
    const std::string strText = m_tempdir.Join("notes.png");
    TqvWriteFile(strText, "just some words, not a picture");
    const std::string strFifo = m_tempdir.Join("fifo.jpg");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strOverCap = m_tempdir.Join("overcap.jpg");
    TqvWriteFile(strOverCap, TqvReadFile(m_tempdir.Join("picture.jpg")));
    ASSERT_EQ(truncate(strOverCap.c_str(), static_cast<off_t>(OS_PLATIMAGE_MAXFILE) + 1), 0);
    struct Case
    {
        const char* szName;
        std::string strPath;
        const char* szWhy; // in the log line
    };
    const Case acase[] = {
        {"text named .png", strText, "not a picture"},
        {"FIFO", strFifo, "not a regular file"},
        {"file over the cap", strOverCap, "larger than"},
        {"missing file", m_tempdir.Join("absent.jpg"), "cannot open"},
        {"folder", m_tempdir.Path(), "not a regular file"},
        {"truncated BMP", m_tempdir.Join("cut-picture.bmp"), "bmp: "},
        {"truncated GIF", m_tempdir.Join("cut-picture.gif"), "gif: "},
        {"truncated TIFF", m_tempdir.Join("cut-picture.tif"), "tiff: "},
        {"truncated LZW TIFF", m_tempdir.Join("cut-picture-lzw.tif"), "tiff: "},
        {"truncated icon", m_tempdir.Join("cut-picture.ico"), "ico: "},
        {"truncated PNG icon", m_tempdir.Join("cut-picture-png.ico"), "ico: "},
        {"BMP of 100000 x 100000", m_tempdir.Join("huge.bmp"), "picture size 100000 x 100000 refused"},
        {"GIF of 65535 x 65535", m_tempdir.Join("huge.gif"), "picture size 65535 x 65535 refused"},
        {"icon entry beyond the file", m_tempdir.Join("beyond.ico"), "ico: "},
        {"BMP head over garbage", m_tempdir.Join("garbage.bmp"), "bmp: "},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvLogCapture logcapture;
        char szResult[512] = "";
        EXPECT_FALSE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, c.strPath.c_str()));
        EXPECT_TRUE(logcapture.Contains("CreateDecoderFromFilename failed...")) << logcapture.Text();
        EXPECT_TRUE(logcapture.Contains(c.strPath)) << logcapture.Text();
        EXPECT_TRUE(logcapture.Contains(c.szWhy)) << logcapture.Text();
    }
    EXPECT_FALSE(access(LogUserPng().c_str(), F_OK) == 0) << "nothing was written";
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
