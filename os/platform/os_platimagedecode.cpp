// Picture decoding (OsPlatImageDecode) through gdk-pixbuf, the imaging
// library of the desktop stack, whose loaders read every kind of
// os_platimage.h: BMP, GIF (its first frame), ICO, JPEG, PNG and TIFF.
//
// The bytes come from a file a user named, so the library is held short:
// - The loader is chosen here by name from the kind the first bytes show,
//   never by the library's own guess over every loader installed: hostile
//   bytes reach only those six loaders, never the SVG, XPM, ANI, ... loaders
//   other packages add to the list.
// - gdk-pixbuf loads its loader modules from the list it reads once per
//   process, which lies in the system library folder (root's); a process
//   whose environment names another list (GDK_PIXBUF_MODULE_FILE) decodes
//   nothing, as libraries load from the system folder only.
// - The size is checked when the loader reports it, before pixels are
//   taken: over the side limit the loader is asked for a 0 x 0 result, which
//   gdk-pixbuf's loaders take as the sign to allocate nothing and stop.
// - Whatever the loader reports as an error fails the decode, and so does
//   a picture of which the loader did not report every row as decoded: the
//   BMP and ICO loaders end a truncated file without an error, its missing
//   rows never written (left as whatever the memory held).
// - An icon whose first entry is a PNG stream (the form of large icons),
//   which the ICO loader does not read, is decoded as that PNG; the entry's
//   place and length are checked against the file first.
#include "os_platimage.h"

#include "os_platenv.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{
bool SizeIsSane(int64_t a_i64Width, int64_t a_i64Height, std::string* a_pstrWhy)
{
    if (a_i64Width <= 0 || a_i64Height <= 0 || a_i64Width > OS_PLATIMAGE_MAXSIDE ||
        a_i64Height > OS_PLATIMAGE_MAXSIDE)
    {
        *a_pstrWhy = "picture size " + std::to_string(a_i64Width) + " x " + std::to_string(a_i64Height) + " refused";
        return false;
    }
    return true;
}

// gdk-pixbuf's name of the loader for the kind; null for none.
const char* LoaderName(eosplatimagekind a_eosplatimagekind)
{
    switch (a_eosplatimagekind)
    {
    case OS_PLATIMAGE_PNG:
        return "png";
    case OS_PLATIMAGE_JPEG:
        return "jpeg";
    case OS_PLATIMAGE_GIF:
        return "gif";
    case OS_PLATIMAGE_BMP:
        return "bmp";
    case OS_PLATIMAGE_ICO:
        return "ico";
    case OS_PLATIMAGE_TIFF:
        return "tiff";
    default:
        return nullptr;
    }
}

// Once per process: the library reads its loader list now, from the system
// folder only, and every loader named above is in it. False with the reason
// (the same for every later call) otherwise.
bool LoadersReady(std::string* a_pstrWhy)
{
    static std::once_flag s_onceflag;
    static std::string s_strWhy;
    std::call_once(s_onceflag, [] {
        if (OsPlatEnvGet("GDK_PIXBUF_MODULE_FILE", nullptr))
        {
            s_strWhy = "picture loaders not taken from the system folder (GDK_PIXBUF_MODULE_FILE is set)";
            return;
        }
        GSList* pgslistFormats = gdk_pixbuf_get_formats();
        for (eosplatimagekind eosplatimagekind :
             {OS_PLATIMAGE_PNG, OS_PLATIMAGE_JPEG, OS_PLATIMAGE_GIF, OS_PLATIMAGE_BMP, OS_PLATIMAGE_ICO,
              OS_PLATIMAGE_TIFF})
        {
            bool blFound = false;
            for (GSList* p = pgslistFormats; p && !blFound; p = p->next)
            {
                GdkPixbufFormat* pformat = static_cast<GdkPixbufFormat*>(p->data);
                gchar* szName = gdk_pixbuf_format_get_name(pformat);
                blFound = szName && std::strcmp(szName, LoaderName(eosplatimagekind)) == 0 &&
                          !gdk_pixbuf_format_is_disabled(pformat);
                g_free(szName);
            }
            if (!blFound)
            {
                s_strWhy += std::string(s_strWhy.empty() ? "no picture loader for: " : ", ") +
                            LoaderName(eosplatimagekind);
            }
        }
        g_slist_free(pgslistFormats);
    });
    if (!s_strWhy.empty())
    {
        *a_pstrWhy = s_strWhy;
        return false;
    }
    return true;
}

// What the loader reports while it reads: the size, before it takes memory
// for the pixels, and each area it has decoded.
struct LoadWatch
{
    bool blRefused = false;
    std::string strWhy;
    std::vector<uint8_t> vu8RowDone; // one per row of the announced size
};

void OnSizePrepared(GdkPixbufLoader* a_ploader, gint a_iWidth, gint a_iHeight, gpointer a_pvLoadWatch)
{
    LoadWatch* ploadwatch = static_cast<LoadWatch*>(a_pvLoadWatch);
    if (ploadwatch->blRefused)
    {
        return;
    }
    if (!SizeIsSane(a_iWidth, a_iHeight, &ploadwatch->strWhy))
    {
        ploadwatch->blRefused = true;
        gdk_pixbuf_loader_set_size(a_ploader, 0, 0);
        return;
    }
    ploadwatch->vu8RowDone.assign(static_cast<size_t>(a_iHeight), 0);
}

void OnAreaUpdated(GdkPixbufLoader*, gint, gint a_iY, gint, gint a_iHeight, gpointer a_pvLoadWatch)
{
    LoadWatch* ploadwatch = static_cast<LoadWatch*>(a_pvLoadWatch);
    const int64_t i64Rows = static_cast<int64_t>(ploadwatch->vu8RowDone.size());
    for (int64_t i64 = std::max<int64_t>(a_iY, 0); i64 < std::min<int64_t>(int64_t{a_iY} + a_iHeight, i64Rows); ++i64)
    {
        ploadwatch->vu8RowDone[static_cast<size_t>(i64)] = 1;
    }
}

// The PNG stream of an icon's first entry: its place in the data, when the
// entry lies whole inside the data and begins with the PNG signature.
bool IcoFirstPng(const uint8_t* a_pu8, size_t a_sizet, size_t* a_psizetOffset, size_t* a_psizetLength)
{
    // Directory: 6-byte head, then 16-byte entries ending with the data's
    // length and offset (32-bit little-endian each).
    if (a_sizet < 6 + 16)
    {
        return false;
    }
    const uint8_t* pu8Entry = a_pu8 + 6;
    auto Word32 = [](const uint8_t* a_pu8Le) {
        return static_cast<size_t>(a_pu8Le[0]) | static_cast<size_t>(a_pu8Le[1]) << 8 |
               static_cast<size_t>(a_pu8Le[2]) << 16 | static_cast<size_t>(a_pu8Le[3]) << 24;
    };
    const size_t sizetLength = Word32(pu8Entry + 8);
    const size_t sizetOffset = Word32(pu8Entry + 12);
    if (sizetOffset > a_sizet || sizetLength > a_sizet - sizetOffset ||
        OsPlatImageKind(a_pu8 + sizetOffset, sizetLength) != OS_PLATIMAGE_PNG)
    {
        return false;
    }
    *a_psizetOffset = sizetOffset;
    *a_psizetLength = sizetLength;
    return true;
}

// The loaded picture as 8-bit RGB, alpha laid on white.
bool ToRgb(const GdkPixbuf* a_ppixbuf, OsPlatImageRgb* a_prgb, std::string* a_pstrWhy)
{
    const int iWidth = gdk_pixbuf_get_width(a_ppixbuf);
    const int iHeight = gdk_pixbuf_get_height(a_ppixbuf);
    const int iChannels = gdk_pixbuf_get_n_channels(a_ppixbuf);
    const bool blAlpha = gdk_pixbuf_get_has_alpha(a_ppixbuf);
    if (!SizeIsSane(iWidth, iHeight, a_pstrWhy))
    {
        return false;
    }
    if (gdk_pixbuf_get_colorspace(a_ppixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(a_ppixbuf) != 8 || iChannels != (blAlpha ? 4 : 3))
    {
        *a_pstrWhy = "unexpected pixel layout";
        return false;
    }
    const int iRowStride = gdk_pixbuf_get_rowstride(a_ppixbuf);
    const guint8* pu8Pixels = gdk_pixbuf_read_pixels(a_ppixbuf);
    a_prgb->u32Width = static_cast<uint32_t>(iWidth);
    a_prgb->u32Height = static_cast<uint32_t>(iHeight);
    a_prgb->vu8Pixels.resize(static_cast<size_t>(iWidth) * iHeight * 3);
    uint8_t* pu8Out = a_prgb->vu8Pixels.data();
    for (int y = 0; y < iHeight; ++y)
    {
        // The last row may end right after its pixels, short of the stride.
        const guint8* pu8Row = pu8Pixels + static_cast<size_t>(y) * iRowStride;
        for (int x = 0; x < iWidth; ++x, pu8Out += 3)
        {
            const guint8* pu8In = pu8Row + static_cast<size_t>(x) * iChannels;
            const unsigned uAlpha = blAlpha ? pu8In[3] : 255u;
            for (int c = 0; c < 3; ++c)
            {
                pu8Out[c] = static_cast<uint8_t>((pu8In[c] * uAlpha + 255u * (255u - uAlpha) + 127u) / 255u);
            }
        }
    }
    return true;
}
} // namespace

bool OsPlatImageDecode(const void* a_pvData, size_t a_sizetData, OsPlatImageRgb* a_posplatimagergb,
                       std::string* a_pstrWhy)
{
    *a_posplatimagergb = OsPlatImageRgb();
    const eosplatimagekind eosplatimagekindData = OsPlatImageKind(a_pvData, a_sizetData);
    size_t sizetPngOffset = 0;
    size_t sizetPngLength = 0;
    if (eosplatimagekindData == OS_PLATIMAGE_ICO &&
        IcoFirstPng(static_cast<const uint8_t*>(a_pvData), a_sizetData, &sizetPngOffset, &sizetPngLength))
    {
        return OsPlatImageDecode(static_cast<const uint8_t*>(a_pvData) + sizetPngOffset, sizetPngLength,
                                 a_posplatimagergb, a_pstrWhy);
    }
    const char* szLoader = LoaderName(eosplatimagekindData);
    if (!szLoader)
    {
        *a_pstrWhy = "no decoder for this picture";
        return false;
    }
    if (!LoadersReady(a_pstrWhy))
    {
        return false;
    }
    GError* perror = nullptr;
    GdkPixbufLoader* ploader = gdk_pixbuf_loader_new_with_type(szLoader, &perror);
    if (!ploader)
    {
        *a_pstrWhy = std::string(szLoader) + ": " + (perror ? perror->message : "no loader");
        g_clear_error(&perror);
        return false;
    }
    LoadWatch loadwatch;
    g_signal_connect(ploader, "size-prepared", G_CALLBACK(OnSizePrepared), &loadwatch);
    g_signal_connect(ploader, "area-updated", G_CALLBACK(OnAreaUpdated), &loadwatch);
    const bool blWritten =
        gdk_pixbuf_loader_write(ploader, static_cast<const guchar*>(a_pvData), a_sizetData, &perror);
    // A loader is always closed; after a failed write its further complaint
    // adds nothing.
    const bool blClosed = gdk_pixbuf_loader_close(ploader, blWritten ? &perror : nullptr);
    bool blOk = false;
    const GdkPixbuf* ppixbuf = gdk_pixbuf_loader_get_pixbuf(ploader);
    if (loadwatch.blRefused)
    {
        *a_pstrWhy = loadwatch.strWhy;
    }
    else if (!blWritten || !blClosed)
    {
        *a_pstrWhy = std::string(szLoader) + ": " + (perror ? perror->message : "not a whole picture");
    }
    else if (!ppixbuf)
    {
        *a_pstrWhy = std::string(szLoader) + ": no picture";
    }
    else if (loadwatch.vu8RowDone.size() != static_cast<size_t>(gdk_pixbuf_get_height(ppixbuf)) ||
             std::find(loadwatch.vu8RowDone.begin(), loadwatch.vu8RowDone.end(), 0) != loadwatch.vu8RowDone.end())
    {
        *a_pstrWhy = std::string(szLoader) + ": picture incomplete (truncated data)";
    }
    else
    {
        blOk = ToRgb(ppixbuf, a_posplatimagergb, a_pstrWhy);
    }
    g_clear_error(&perror);
    g_object_unref(ploader);
    if (!blOk)
    {
        *a_posplatimagergb = OsPlatImageRgb();
    }
    return blOk;
}
