/*
 * Recognises pictures by their leading bytes, loads them under a size cap, rescales RGB pixels and
 * writes them as PNG into memory. OsPlatImageReadFile passes what it has read to OsPlatImageKind
 * and accepts only a known kind; it does not decode the picture. Scaling and encoding both work on
 * OsPlatImageRgb, with three bytes per pixel and rows packed without padding, and both refuse a
 * picture whose buffer is not exactly width x height x 3 bytes. The functions share no state and
 * report failure through their return value, reading and encoding with a reason in words.
 */
#include "os_platimage.h"

#include "os_platfileread.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

eosplatimagekind OsPlatImageKind(const void* a_pvData, size_t a_sizetData)
{
    static const uint8_t s_au8Png[8] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
    if (!pu8)
    {
        return OS_PLATIMAGE_NONE;
    }
    // Each test checks the length before it touches the bytes, so short or empty data falls
    // through to OS_PLATIMAGE_NONE.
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
    // Two letters are a weak mark, so the full 14 bytes of a bitmap file header are required as
    // well.
    if (a_sizetData >= 14 && pu8[0] == 'B' && pu8[1] == 'M')
    {
        return OS_PLATIMAGE_BMP;
    }
    // An icon directory: reserved 0, type 1 (icon), at least one entry.
    if (a_sizetData >= 6 && pu8[0] == 0 && pu8[1] == 0 && pu8[2] == 1 && pu8[3] == 0 && (pu8[4] || pu8[5]))
    {
        return OS_PLATIMAGE_ICO;
    }
    // The number 42 in either byte order, after "II" for little-endian or "MM" for big-endian. The
    // marks contain a zero byte, hence memcmp and not a string comparison.
    if (a_sizetData >= 8 &&
        (std::memcmp(pu8, "II\x2a\x00", 4) == 0 || std::memcmp(pu8, "MM\x00\x2a", 4) == 0))
    {
        return OS_PLATIMAGE_TIFF;
    }
    // Only the signature is judged; a damaged picture with an intact start still gets its kind.
    return OS_PLATIMAGE_NONE;
}

bool OsPlatImageReadFile(const char* a_szPath, size_t a_sizetCap, std::string* a_pstrData,
                         eosplatimagekind* a_peosplatimagekind, std::string* a_pstrWhy)
{
    // The outputs are reset first, so a failed call leaves nothing from an earlier picture. The
    // reason is written only on failure.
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
    // The checks form one chain without early returns, so each outcome reaches the single close
    // below. With a cap of 1000, a file of 1000 bytes passes and one of 1001 is refused before
    // anything is read.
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
        // Drops what was read before the failure, including the complete content of a file that is
        // not a picture.
        a_pstrData->clear();
    }
    return blOk;
}

bool OsPlatImageScale(const OsPlatImageRgb& a_osplatimagergbSource, uint32_t a_u32Width, uint32_t a_u32Height,
                      OsPlatImageRgb* a_posplatimagergbTarget)
{
    const uint32_t u32SrcW = a_osplatimagergbSource.u32Width;
    const uint32_t u32SrcH = a_osplatimagergbSource.u32Height;
    // Zero sizes would divide by zero below. The product is formed in size_t because 70000 x 70000
    // already exceeds 32 bits.
    if (u32SrcW == 0 || u32SrcH == 0 || a_u32Width == 0 || a_u32Height == 0 ||
        a_osplatimagergbSource.vu8Pixels.size() != static_cast<size_t>(u32SrcW) * u32SrcH * 3)
    {
        return false;
    }
    // The result is built aside, so source and target may be the same object and a refused call
    // leaves the target unchanged.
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
            // Going from 3 columns to 2 the scale is 1.5: target column 0 covers [0, 1.5), which
            // is source column 0 in full and half of column 1. When enlarging, the scale is below
            // 1 and a target pixel may lie inside a single source pixel.
            const double dX0 = x * dScaleX;
            const double dX1 = dX0 + dScaleX;
            double adSum[3] = {0, 0, 0};
            double dArea = 0;
            // The cast rounds down to the first source row touched. The bound u32SrcH holds even
            // if rounding pushes dY1 slightly past the last row.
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
                        // In the 3 to 2 example with equal heights, values 100 and 200 add up to
                        // 100 x 1 + 200 x 0.5 = 200 over an area of 1.5.
                        adSum[c] += pu8[c] * dW * dH;
                    }
                    dArea += dW * dH;
                }
            }
            uint8_t* pu8Out = &rgb.vu8Pixels[(static_cast<size_t>(y) * a_u32Width + x) * 3];
            for (int c = 0; c < 3; ++c)
            {
                // Divides by the area actually summed, so a sliver lost to rounding at the edge
                // does not darken the pixel. Adding 0.5 makes the cast round to nearest: 200 / 1.5
                // + 0.5 = 133.8 gives 133.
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
    // The exact size matters because libpng is given only a pointer and trusts width and height
    // for how far to read.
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
    // libpng checks the version field and needs the rest of the structure zeroed before use.
    pngimage.version = PNG_IMAGE_VERSION;
    pngimage.width = a_osplatimagergb.u32Width;
    pngimage.height = a_osplatimagergb.u32Height;
    pngimage.format = PNG_FORMAT_RGB;
    png_alloc_size_t pngallocsize = 0;
    // With no target buffer this call only finds the size needed. The row stride of 0 tells libpng
    // that the rows are packed.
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
        // A failed write may leave part of a PNG in the buffer.
        a_pstrPng->clear();
        return false;
    }
    // The second call stores the number of bytes really written, and the string is cut to it.
    a_pstrPng->resize(pngallocsize);
    return true;
}
