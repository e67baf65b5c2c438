// The HTTP channel to the web API of one scanner: over the network with
// ordinary HTTP requests, or over USB where the scanner's firmware speaks
// HTTP framed on its two bulk-interrupt pipes. It also keeps this computer's
// identifier (the PCID of "pcid.txt") and turns a user's picture into the
// small PNG the scanner's panel shows.
//
// Where each part lives:
//   - os/usb/access/os_cosusbhttpframe.cpp  the USB frame: building requests, checking lengths, reading replies
//   - os/usb/access/os_cosusbhttppcid.cpp   "pcid.txt": read, repaired, created
//   - os/usb/access/os_cosusbhttpimage.cpp  OsUsbUserImageToPng (codecs in os/platform/os_platimage.*)
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// The USB frame, in both directions: a little-endian u32 total length (the
// 8 header bytes included), one type byte, three zero bytes, then the HTTP
// text without a terminating NUL.

constexpr size_t OS_USBHTTP_FRAMEHEADER = 8;
// Longest frame accepted from a device; a longer or shorter announced length
// is a broken frame and is dropped.
constexpr size_t OS_USBHTTP_FRAMEMAX = 16u * 1024u * 1024u;

// Frame types.
constexpr char OS_USBHTTP_FRAME_REQUEST = '9'; // GET and POST
constexpr char OS_USBHTTP_FRAME_DELETE = '8';
constexpr char OS_USBHTTP_FRAME_EVENT = 'E';   // the event long poll

// The request frame of the method ("GET", "POST", "DELETE") for the absolute
// URL (and the body of a POST). The type is '8' for DELETE, else '9', or the
// given one when it is not 0. False (logged "unrecognized method...<%s>") for
// another method.
bool OsUsbHttpFrameBuild(std::string* a_pstrFrame, const char* a_szMethod, const char* a_szUrl, const char* a_szBody,
                         uint32_t a_u32BodyLength, char a_chType);

// The total length announced by a frame header's first four bytes, when it
// lies between the header size and OS_USBHTTP_FRAMEMAX; else false.
bool OsUsbHttpFrameLength(const uint8_t* a_pu8Header4, size_t* a_psizetTotal);

// The parts of a reply frame's text: the header lines end with a line feed
// (carriage returns ignored), an empty line ends them, and the line holding
// "Status: " carries the decimal status. False when the text has no empty
// line or nothing after it (no body).
struct OsUsbHttpReplyParts
{
    int32_t i32Status = 0;
    std::string strBody;
};
bool OsUsbHttpReplyParse(const char* a_pchText, size_t a_sizetText, OsUsbHttpReplyParts* a_posusbhttpreplyparts);

// ---------------------------------------------------------------------------
// The PCID: this computer's identifier, a 36-character lower-case GUID text
// in "pcid.txt" of the test folder (when given) or of the scanner service's
// filters folder (created when missing). A file that holds anything else is
// replaced by a new identifier. True with the PCID in the buffer.
bool OsUsbHttpPcid(const char* a_szTestFolder, char* a_szPcid, size_t a_sizetPcid);
// The scanner service's filters folder, "vqscannerservice/filters" under
// RootCommonDirectory, created with open access when the flag asks; false
// without configuration.
bool OsUsbHttpFiltersFolder(char* a_szFolder, size_t a_sizetFolder, bool a_blCreate);

// ---------------------------------------------------------------------------
// Converts the picture to a PNG of the size in LogDirectory/"user.png" and
// puts that path into the result; a PNG picture (known by its signature, not
// its name) is passed through as its own path. Only a regular picture file
// under OS_PLATIMAGE_MAXFILE bytes is read. The new file is written under a
// temporary name and renamed, so concurrent conversions never mix. False
// (logged) when the picture cannot be read, decoded or written.
bool OsUsbUserImageToPng(char* a_szResult, size_t a_sizetResult, uint32_t a_u32Width, uint32_t a_u32Height,
                         const char* a_szSource);
