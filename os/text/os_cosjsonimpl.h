// The reader's inside: the UTF-16 copy of the text, the node tree over it and
// the reading of names and values out of their spans.
#pragma once

#include "os_cosjson.h"

#include <cstddef>
#include <cstdint>

// Nodes come from tracked chunks of this many, so that a large document costs
// a few tracker slots rather than one per value.
constexpr uint32_t OS_JSON_NODESPERCHUNK = 1024;

struct OsJsonNodeChunk
{
    OsJsonNodeChunk* posjsonnodechunkNext;
    uint32_t u32Used;
    OsJsonNode aosjsonnode[OS_JSON_NODESPERCHUNK];
};

class COsJsonImpl
{
public:
    COsJsonImpl() = default;
    ~COsJsonImpl() { Clear(); }
    COsJsonImpl(const COsJsonImpl&) = delete;
    COsJsonImpl& operator=(const COsJsonImpl&) = delete;

    // Frees the text and the tree.
    void Clear();
    // A zeroed node from the chunks; null when memory runs out.
    OsJsonNode* NewNode();
    // Parses m_szwText into m_posjsonnodeRoot (os_cosjsonparse.cpp); on a
    // fault *a_pi32Position gets the offset where parsing stopped.
    bool Parse(int32_t* a_pi32Position);

    // The member name as UTF-8, without its delimiters, escapes decoded.
    bool GetProperty(const OsJsonNode* a_posjsonnode, char* a_szBuffer, size_t a_sizetBuffer) const;
    // The value as UTF-8 (see COsJson::GetCheck).
    bool GetValue(const OsJsonNode* a_posjsonnode, char* a_szBuffer, size_t a_sizetBuffer,
                  eosjsontype* a_peosjsontype, int32_t* a_pi32Length) const;
    // Units of delimiter at each end of the string span at the offset: 2 for
    // a backslash and a quote, 1 for a quote, 0 for an unquoted name.
    int32_t DelimiterLength(int32_t a_i32Offset) const;
    // Decodes the content of a string span (delimiters removed, escapes
    // resolved) into UTF-8 with a terminator: the bytes written without the
    // terminator, or -1 when it does not fit or the content is malformed.
    int64_t DecodeString(int32_t a_i32Offset, int32_t a_i32Length, char* a_szBuffer, size_t a_sizetBuffer) const;

    char16_t* m_szwText = nullptr;           // NUL-terminated UTF-16 copy (tracked)
    int64_t m_i64Length = 0;                 // UTF-16 units of the text
    OsJsonNode* m_posjsonnodeRoot = nullptr; // the top-level object or array
    OsJsonNodeChunk* m_posjsonnodechunk = nullptr;
};

// Reads the four hexadecimal digits at the text position; -1 when one is not.
int32_t OsJsonHex4(const char16_t* a_szwText, int32_t* a_pi32BadDigit);
