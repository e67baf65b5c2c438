#include "os_platimage.h"

#include "os_platfileread.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

eosplatimagekind OsPlatImageKind(const void* a_pvData, size_t a_sizetData)
{
    static const uint8_t s_au8Png[8] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
    if (!pu8)
    {
        return OS_PLATIMAGE_NONE;
    }
    if (a_sizetData >= 8 && std::memcmp(pu8, s_au8Png, 8) == 0)
    {
        return OS_PLATIMAGE_PNG;
    }
    if (a_sizetData >= 3 && pu8[0] == 0xff && pu8[1] == 0xd8 && pu8[2] == 0xff)
    {
        return OS_PLATIMAGE_JPEG;
    }
    if (a_sizetData >= 6 && (std::memcmp(pu8, "GIF87a", 6) == 0 || std::memcmp(pu8, "GIF89a", 6) == 0))
    {
        return OS_PLATIMAGE_GIF;
    }
    if (a_sizetData >= 14 && pu8[0] == 'B' && pu8[1] == 'M')
    {
        return OS_PLATIMAGE_BMP;
    }
    return OS_PLATIMAGE_NONE;
}

bool OsPlatImageReadFile(const char* a_szPath, size_t a_sizetCap, std::string* a_pstrData,
                         eosplatimagekind* a_peosplatimagekind, std::string* a_pstrWhy)
{
    a_pstrData->clear();
    *a_peosplatimagekind = OS_PLATIMAGE_NONE;
    if (!a_szPath || !*a_szPath)
    {
        *a_pstrWhy = "no path";
        return false;
    }
    // Non-blocking, so that a FIFO planted in place of the picture cannot
    // hold the reader; the type is checked on the opened file itself.
    int iFd = open(a_szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0)
    {
        *a_pstrWhy = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat statFile{};
    bool blOk = false;
    if (fstat(iFd, &statFile) != 0)
    {
        *a_pstrWhy = "cannot stat";
    }
    else if (!S_ISREG(statFile.st_mode))
    {
        *a_pstrWhy = "not a regular file";
    }
    else if (static_cast<uint64_t>(statFile.st_size) > a_sizetCap)
    {
        *a_pstrWhy = "larger than " + std::to_string(a_sizetCap) + " bytes";
    }
    else if (!OsPlatReadToEnd(iFd, a_pstrData, a_sizetCap))
    {
        *a_pstrWhy = "grew past " + std::to_string(a_sizetCap) + " bytes";
    }
    else
    {
        *a_peosplatimagekind = OsPlatImageKind(a_pstrData->data(), a_pstrData->size());
        if (*a_peosplatimagekind == OS_PLATIMAGE_NONE)
        {
            *a_pstrWhy = "not a picture";
        }
        else
        {
            blOk = true;
        }
    }
    close(iFd);
    if (!blOk)
    {
        a_pstrData->clear();
    }
    return blOk;
}

namespace
{
bool SizeIsSane(uint32_t a_u32Width, uint32_t a_u32Height, std::string* a_pstrWhy)
{
    if (a_u32Width == 0 || a_u32Height == 0 || a_u32Width > OS_PLATIMAGE_MAXSIDE ||
        a_u32Height > OS_PLATIMAGE_MAXSIDE)
    {
        *a_pstrWhy = "picture size " + std::to_string(a_u32Width) + " x " + std::to_string(a_u32Height) +
                     " refused";
        return false;
    }
    return true;
}

// libjpeg reports fatal errors through a callback that must not return:
// it jumps back to the decoder's set-up point.
struct JpegError
{
    jpeg_error_mgr jpegerrormgr;
    jmp_buf jmpbuf;
    char szMessage[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr a_jcommonptr)
{
    JpegError* pjpegerror = reinterpret_cast<JpegError*>(a_jcommonptr->err);
    (*a_jcommonptr->err->format_message)(a_jcommonptr, pjpegerror->szMessage);
    longjmp(pjpegerror->jmpbuf, 1);
}

void JpegQuiet(j_common_ptr, int)
{
}

// No object with a destructor may live between setjmp and a longjmp here:
// the pixels go into memory the caller owns and that is sized before the
// first jump can happen after the header.
bool DecodeJpeg(const uint8_t* a_pu8, size_t a_sizet, OsPlatImageRgb* a_prgb, std::string* a_pstrWhy)
{
    jpeg_decompress_struct jpegdecompress{};
    JpegError jpegerror{};
    jpegdecompress.err = jpeg_std_error(&jpegerror.jpegerrormgr);
    jpegerror.jpegerrormgr.error_exit = JpegErrorExit;
    jpegerror.jpegerrormgr.emit_message = JpegQuiet;
    if (setjmp(jpegerror.jmpbuf))
    {
        *a_pstrWhy = std::string("jpeg: ") + jpegerror.szMessage;
        jpeg_destroy_decompress(&jpegdecompress);
        return false;
    }
    jpeg_create_decompress(&jpegdecompress);
    jpeg_mem_src(&jpegdecompress, a_pu8, static_cast<unsigned long>(a_sizet));
    jpeg_read_header(&jpegdecompress, TRUE);
    if (!SizeIsSane(jpegdecompress.image_width, jpegdecompress.image_height, a_pstrWhy))
    {
        jpeg_destroy_decompress(&jpegdecompress);
        return false;
    }
    jpegdecompress.out_color_space = JCS_RGB;
    a_prgb->u32Width = jpegdecompress.image_width;
    a_prgb->u32Height = jpegdecompress.image_height;
    a_prgb->vu8Pixels.assign(static_cast<size_t>(a_prgb->u32Width) * a_prgb->u32Height * 3, 0);
    jpeg_start_decompress(&jpegdecompress);
    if (jpegdecompress.output_components != 3 || jpegdecompress.output_width != a_prgb->u32Width ||
        jpegdecompress.output_height != a_prgb->u32Height)
    {
        *a_pstrWhy = "jpeg: unexpected output layout";
        jpeg_destroy_decompress(&jpegdecompress);
        return false;
    }
    while (jpegdecompress.output_scanline < jpegdecompress.output_height)
    {
        JSAMPROW jsamprow =
            a_prgb->vu8Pixels.data() + static_cast<size_t>(jpegdecompress.output_scanline) * a_prgb->u32Width * 3;
        jpeg_read_scanlines(&jpegdecompress, &jsamprow, 1);
    }
    jpeg_finish_decompress(&jpegdecompress);
    jpeg_destroy_decompress(&jpegdecompress);
    return true;
}

bool DecodePng(const uint8_t* a_pu8, size_t a_sizet, OsPlatImageRgb* a_prgb, std::string* a_pstrWhy)
{
    png_image pngimage{};
    pngimage.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pngimage, a_pu8, a_sizet))
    {
        *a_pstrWhy = std::string("png: ") + pngimage.message;
        return false;
    }
    if (!SizeIsSane(pngimage.width, pngimage.height, a_pstrWhy))
    {
        png_image_free(&pngimage);
        return false;
    }
    pngimage.format = PNG_FORMAT_RGB;
    a_prgb->u32Width = pngimage.width;
    a_prgb->u32Height = pngimage.height;
    a_prgb->vu8Pixels.assign(PNG_IMAGE_SIZE(pngimage), 0);
    png_color pngcolorWhite = {255, 255, 255};
    if (!png_image_finish_read(&pngimage, &pngcolorWhite, a_prgb->vu8Pixels.data(), 0, nullptr))
    {
        *a_pstrWhy = std::string("png: ") + pngimage.message;
        png_image_free(&pngimage);
        return false;
    }
    return true;
}
} // namespace

bool OsPlatImageDecode(const void* a_pvData, size_t a_sizetData, OsPlatImageRgb* a_posplatimagergb,
                       std::string* a_pstrWhy)
{
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
    *a_posplatimagergb = OsPlatImageRgb();
    switch (OsPlatImageKind(pu8, a_sizetData))
    {
    case OS_PLATIMAGE_JPEG:
        return DecodeJpeg(pu8, a_sizetData, a_posplatimagergb, a_pstrWhy);
    case OS_PLATIMAGE_PNG:
        return DecodePng(pu8, a_sizetData, a_posplatimagergb, a_pstrWhy);
    default:
        *a_pstrWhy = "no decoder for this picture";
        return false;
    }
}

bool OsPlatImageScale(const OsPlatImageRgb& a_osplatimagergbSource, uint32_t a_u32Width, uint32_t a_u32Height,
                      OsPlatImageRgb* a_posplatimagergbTarget)
{
    const uint32_t u32SrcW = a_osplatimagergbSource.u32Width;
    const uint32_t u32SrcH = a_osplatimagergbSource.u32Height;
    if (u32SrcW == 0 || u32SrcH == 0 || a_u32Width == 0 || a_u32Height == 0 ||
        a_osplatimagergbSource.vu8Pixels.size() != static_cast<size_t>(u32SrcW) * u32SrcH * 3)
    {
        return false;
    }
    OsPlatImageRgb rgb;
    rgb.u32Width = a_u32Width;
    rgb.u32Height = a_u32Height;
    rgb.vu8Pixels.assign(static_cast<size_t>(a_u32Width) * a_u32Height * 3, 0);
    // Each target pixel covers [x0, x1) x [y0, y1) of the source in source
    // pixel units; every source pixel it touches counts with the area of the
    // overlap.
    const double dScaleX = static_cast<double>(u32SrcW) / a_u32Width;
    const double dScaleY = static_cast<double>(u32SrcH) / a_u32Height;
    for (uint32_t y = 0; y < a_u32Height; ++y)
    {
        const double dY0 = y * dScaleY;
        const double dY1 = dY0 + dScaleY;
        for (uint32_t x = 0; x < a_u32Width; ++x)
        {
            const double dX0 = x * dScaleX;
            const double dX1 = dX0 + dScaleX;
            double adSum[3] = {0, 0, 0};
            double dArea = 0;
            for (uint32_t sy = static_cast<uint32_t>(dY0); sy < u32SrcH && sy < dY1; ++sy)
            {
                const double dH = std::min<double>(sy + 1, dY1) - std::max<double>(sy, dY0);
                if (dH <= 0)
                {
                    continue;
                }
                for (uint32_t sx = static_cast<uint32_t>(dX0); sx < u32SrcW && sx < dX1; ++sx)
                {
                    const double dW = std::min<double>(sx + 1, dX1) - std::max<double>(sx, dX0);
                    if (dW <= 0)
                    {
                        continue;
                    }
                    const uint8_t* pu8 =
                        &a_osplatimagergbSource.vu8Pixels[(static_cast<size_t>(sy) * u32SrcW + sx) * 3];
                    for (int c = 0; c < 3; ++c)
                    {
                        adSum[c] += pu8[c] * dW * dH;
                    }
                    dArea += dW * dH;
                }
            }
            uint8_t* pu8Out = &rgb.vu8Pixels[(static_cast<size_t>(y) * a_u32Width + x) * 3];
            for (int c = 0; c < 3; ++c)
            {
                const double dValue = dArea > 0 ? adSum[c] / dArea + 0.5 : 0;
                pu8Out[c] = static_cast<uint8_t>(dValue > 255 ? 255 : dValue);
            }
        }
    }
    *a_posplatimagergbTarget = std::move(rgb);
    return true;
}

bool OsPlatImageEncodePng(const OsPlatImageRgb& a_osplatimagergb, std::string* a_pstrPng, std::string* a_pstrWhy)
{
    a_pstrPng->clear();
    if (a_osplatimagergb.u32Width == 0 || a_osplatimagergb.u32Height == 0 ||
        a_osplatimagergb.vu8Pixels.size() !=
            static_cast<size_t>(a_osplatimagergb.u32Width) * a_osplatimagergb.u32Height * 3)
    {
        *a_pstrWhy = "png: empty picture";
        return false;
    }
    // The simplified writer of libpng uses adaptive filtering (every filter
    // tried per row), the choice the system asks for.
    png_image pngimage{};
    pngimage.version = PNG_IMAGE_VERSION;
    pngimage.width = a_osplatimagergb.u32Width;
    pngimage.height = a_osplatimagergb.u32Height;
    pngimage.format = PNG_FORMAT_RGB;
    png_alloc_size_t pngallocsize = 0;
    if (!png_image_write_to_memory(&pngimage, nullptr, &pngallocsize, 0, a_osplatimagergb.vu8Pixels.data(), 0,
                                   nullptr))
    {
        *a_pstrWhy = std::string("png: ") + pngimage.message;
        return false;
    }
    a_pstrPng->resize(pngallocsize);
    if (!png_image_write_to_memory(&pngimage, a_pstrPng->data(), &pngallocsize, 0, a_osplatimagergb.vu8Pixels.data(),
                                   0, nullptr))
    {
        *a_pstrWhy = std::string("png: ") + pngimage.message;
        a_pstrPng->clear();
        return false;
    }
    a_pstrPng->resize(pngallocsize);
    return true;
}
