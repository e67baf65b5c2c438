// Packed XML: an XML text turned into a compact stream of byte tokens and
// back. Element names and leaf texts may be replaced by 12-bit offsets into a
// dictionary both sides share (NUL-terminated strings ended by an empty one);
// leaf texts that are decimal numbers in their canonical form travel as 1 to
// 4 bytes. Attributes, declarations and the text of elements that hold child
// elements are not carried.
//
// Token stream, the code in the low four bits of the first byte (16-bit words
// and numbers little-endian):
//   0 / 1  element with child elements: code, name, NUL / word (offset << 4 | 1)
//   2 / 3  leaf element: code, name, NUL / word (offset << 4 | 3)
//   4      end of the innermost element opened with 0 or 1
//   5 / 6  leaf text: code, text, NUL / word (offset << 4 | 6)
//   7..10  leaf text 0..255, ..65,535, ..16,777,215, ..4,294,967,295: code and 1-4 bytes
//   11..14 leaf text -1..-255, ..-65,535, ..-16,777,215, ..-2,147,483,648:
//          code and the low 1-4 bytes (two's complement, missing bytes all ones)
// A leaf is closed by its one text token.
//
// The unpacker reads streams from outside: every offset is checked against
// the dictionary, every name and text against the packed length, nesting is
// limited to OS_XML_PACK_MAXDEPTH and names to OS_XML_PACK_MAXNAME - 1 bytes.
#pragma once

#include "os_types.h"

#include <cstdint>

enum : uint8_t
{
    OS_XML_PACKTOKEN_TAG_NAME = 0,
    OS_XML_PACKTOKEN_TAG_DICT = 1,
    OS_XML_PACKTOKEN_LEAF_NAME = 2,
    OS_XML_PACKTOKEN_LEAF_DICT = 3,
    OS_XML_PACKTOKEN_TAG_END = 4,
    OS_XML_PACKTOKEN_TEXT = 5,
    OS_XML_PACKTOKEN_TEXT_DICT = 6,
    OS_XML_PACKTOKEN_UINT8 = 7,
    OS_XML_PACKTOKEN_UINT16 = 8,
    OS_XML_PACKTOKEN_UINT24 = 9,
    OS_XML_PACKTOKEN_UINT32 = 10,
    OS_XML_PACKTOKEN_NINT8 = 11,
    OS_XML_PACKTOKEN_NINT16 = 12,
    OS_XML_PACKTOKEN_NINT24 = 13,
    OS_XML_PACKTOKEN_NINT32 = 14,
};

constexpr uint32_t OS_XML_PACK_MAXDEPTH = 10;      // open elements while unpacking (a leaf counts)
constexpr uint32_t OS_XML_PACK_MAXNAME = 64;       // an element name is shorter than this
constexpr uint32_t OS_XML_PACK_MAXTEXT = 1024;     // a leaf text is shorter than this
constexpr uint32_t OS_XML_PACK_MAXOFFSET = 4096;   // dictionary offsets fit 12 bits
constexpr uint32_t OS_XML_PACK_OUTPUT = 65536;     // bytes of an unpacked text, its NUL included
constexpr uint32_t OS_XML_PACK_MAXINDENT = 20;     // tabs of indentation at most

// Packs the first top-level element of the XML text. True with a tracked
// buffer (free it with OS_MEM_FREE) and its used length; false with both
// outputs cleared. The dictionary may be null.
bool OsXmlPack(uint8_t** a_ppu8Packed, uint32_t* a_pu32Packed, const char* a_szXml, const char* a_szDictionary);

// Unpacks a token stream into a tracked text of OS_XML_PACK_OUTPUT bytes
// (free it with OS_MEM_FREE): tab-indented, starting at a_u32Indent tabs,
// leaf texts given by the stream in CDATA. False on a damaged stream, with the
// output null; an end or text token with nothing open leaves the text built
// so far (and false).
bool OsXmlUnpack(char** a_pszXml, const uint8_t* a_pu8Packed, uint32_t a_u32Packed, const char* a_szDictionary,
                 uint32_t a_u32Indent);
