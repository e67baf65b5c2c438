// Pictures: what a picture file is (by its first bytes, never by its name),
// reading one safely from a path someone else chose, decoding every kind
// below into 8-bit RGB (gdk-pixbuf, os_platimagedecode.cpp), an
// area-averaging scaler and a PNG writer (libpng).
//
// Every picture here comes from outside (a file a user named), so each step
// is bounded: the file size, the pixel dimensions and the decoded size are
// checked before memory is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum eosplatimagekind : int32_t
{
    OS_PLATIMAGE_NONE = 0,
    OS_PLATIMAGE_PNG = 1,  // 89 50 4E 47 0D 0A 1A 0A
    OS_PLATIMAGE_JPEG = 2, // FF D8 FF
    OS_PLATIMAGE_GIF = 3,  // "GIF87a" or "GIF89a"
    OS_PLATIMAGE_BMP = 4,  // "BM"
    OS_PLATIMAGE_ICO = 5,  // 00 00 01 00 and a nonzero icon count
    OS_PLATIMAGE_TIFF = 6, // "II*" 00 or "MM" 00 "*"
};

// Largest picture file read, and largest side of a decoded picture.
constexpr size_t OS_PLATIMAGE_MAXFILE = 8u * 1024u * 1024u;
constexpr uint32_t OS_PLATIMAGE_MAXSIDE = 8192;

// The kind the bytes begin with.
eosplatimagekind OsPlatImageKind(const void* a_pvData, size_t a_sizetData);

// Reads a picture file whole: only a regular file (a FIFO, device or folder
// is refused without blocking on it) of at most the cap whose first bytes are
// a known picture kind. False with the reason in a_pstrWhy.
bool OsPlatImageReadFile(const char* a_szPath, size_t a_sizetCap, std::string* a_pstrData,
                         eosplatimagekind* a_peosplatimagekind, std::string* a_pstrWhy);

// An 8-bit RGB picture, rows top to bottom without padding.
struct OsPlatImageRgb
{
    uint32_t u32Width = 0;
    uint32_t u32Height = 0;
    std::vector<uint8_t> vu8Pixels; // width x height x 3
};

// Decodes a picture of any kind above held in memory (its first frame or,
// for an icon, the entry the loader finds best; grey, palette and alpha are
// turned into RGB, alpha laid on white). A picture with a side over
// OS_PLATIMAGE_MAXSIDE is refused before its pixels take memory; truncated
// or malformed data fails. False with the reason.
bool OsPlatImageDecode(const void* a_pvData, size_t a_sizetData, OsPlatImageRgb* a_posplatimagergb,
                       std::string* a_pstrWhy);

// Scales by area averaging: each target pixel is the mean of the source area
// it covers, partial pixels weighted by their share. False for an empty
// source or target size.
bool OsPlatImageScale(const OsPlatImageRgb& a_osplatimagergbSource, uint32_t a_u32Width, uint32_t a_u32Height,
                      OsPlatImageRgb* a_posplatimagergbTarget);

// Encodes the picture as an 8-bit RGB PNG with adaptive filtering. False
// with the reason.
bool OsPlatImageEncodePng(const OsPlatImageRgb& a_osplatimagergb, std::string* a_pstrPng, std::string* a_pstrWhy);
