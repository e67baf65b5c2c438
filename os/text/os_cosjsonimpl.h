// The reader's inside: the UTF-16 copy of the text, the node tree over it and
// the reading of names and values out of their spans.
#pragma once

#include "os_cosjson.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Nodes come from chunks: the first of this many, each next one twice as
// large up to the last size, so that a large document costs a few blocks
// rather than one per value or one per thousand.
constexpr uint32_t OS_JSON_NODESPERCHUNK = 1024;
constexpr uint32_t OS_JSON_NODESPERCHUNKMAX = 256 * 1024;

// Arrays and objects with at least this many children get an index while
// the text is parsed, so that "[n]" and a member name find their node at
// once; shorter ones are walked.
constexpr size_t OS_JSON_INDEXED = 16;

// Memory of the reader: small blocks come from the tracker; large ones are
// whole pages, kept for the next reader when released (a cleared heap block
// of many megabytes is cleared twice, and once freed the heap hands it back
// to the kernel and faults it in again page by page for the next reader).
// Large blocks hold what their last user left: the reader writes every byte
// it reads.
enum eosjsonarea : uint8_t
{
    OS_JSON_AREA_TRACKED = 0,
    OS_JSON_AREA_PAGES = 1,
};
void* OsJsonAreaAlloc(size_t a_sizetBytes, eosjsonarea* a_peosjsonarea);
void OsJsonAreaFree(void* a_pv, size_t a_sizetBytes, eosjsonarea a_eosjsonarea);

// A chunk of nodes: this header, then u32Capacity nodes.
struct OsJsonNodeChunk
{
    OsJsonNodeChunk* posjsonnodechunkNext;
    uint32_t u32Used;
    uint32_t u32Capacity;
    eosjsonarea eosjsonareaKind;

    OsJsonNode* Nodes() { return reinterpret_cast<OsJsonNode*>(this + 1); }
    static size_t Bytes(uint32_t a_u32Capacity) { return sizeof(OsJsonNodeChunk) + a_u32Capacity * sizeof(OsJsonNode); }
};
static_assert(sizeof(OsJsonNodeChunk) % alignof(OsJsonNode) == 0);

class COsJsonImpl
{
public:
    COsJsonImpl() = default;
    ~COsJsonImpl()
    {
        EditRelease();
        Release();
    }
    COsJsonImpl(const COsJsonImpl&) = delete;
    COsJsonImpl& operator=(const COsJsonImpl&) = delete;

    // Empties the reader (no text, no tree) but keeps the text buffer and the
    // node chunks for the next text, so that loading texts one after another
    // does not give the memory back and fault it in again each time.
    void Clear();
    // Empties the reader and frees every block it holds.
    void Release();
    // The text buffer of at least the bytes (the kept one when it is large
    // enough and not more than four times larger); null when memory runs out.
    char16_t* TextBuffer(size_t a_sizetBytes);
    // A zeroed node from the chunks; null when memory runs out.
    OsJsonNode* NewNode();
    // Frees the chunks the last parse did not reach, so that the memory kept
    // follows the last text.
    void ReleaseUnusedNodes();
    // Parses m_szwText into m_posjsonnodeRoot (os_cosjsonparse.cpp); on a
    // fault *a_pi32Position gets the offset where parsing stopped.
    bool Parse(int32_t* a_pi32Position);

    // Builds the edit list from the tree (os_cosjsonedit.cpp); false with no
    // list when a node cannot be copied.
    bool EditBuild();
    // Frees the edit list and every item's copies.
    void EditRelease();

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
    // The content of a string span as UTF-16 units, escapes resolved; false
    // when an escape is malformed.
    bool DecodeUnits(int32_t a_i32Offset, int32_t a_i32Length, std::u16string* a_pwstr) const;

    // Key-path look-ups (os_cosjsonindex.cpp). The member of the object (or
    // the root) with the name, given as UTF-16; the first one when several
    // have it; null when none has.
    const OsJsonNode* Member(const OsJsonNode* a_posjsonnodeObject, const std::u16string& a_wstrName) const;
    // The element at the index of the array node, or null past its end.
    const OsJsonNode* Element(const OsJsonNode* a_posjsonnodeArray, long a_lIndex) const;
    // Records the children of a long container as its index, while parsing.
    void IndexContainer(const OsJsonNode* a_posjsonnode, const std::vector<const OsJsonNode*>& a_vposjsonnodeChild);

    // Indexes of the long containers: the children of an array stand in
    // m_vposjsonnodeElement from the entry's first place on, those of an
    // object in m_vjsonmemberMember, ordered by name hash and, for one hash,
    // in document order.
    struct IndexSpan
    {
        size_t sizetFirst;
        size_t sizetCount;
    };
    struct JsonMember
    {
        uint64_t u64Hash;
        const OsJsonNode* posjsonnode;
    };
    std::unordered_map<const OsJsonNode*, IndexSpan> m_mapIndex;
    std::vector<const OsJsonNode*> m_vposjsonnodeElement;
    std::vector<JsonMember> m_vjsonmemberMember;

    char16_t* m_szwText = nullptr;           // NUL-terminated UTF-16 copy (tracked)
    int64_t m_i64Length = 0;                 // UTF-16 units of the text
    OsJsonNode* m_posjsonnodeRoot = nullptr; // the top-level object or array; null when empty
    size_t m_sizetTextBytes = 0;             // bytes of the text buffer
    eosjsonarea m_eosjsonareaText = OS_JSON_AREA_TRACKED;
    OsJsonNodeChunk* m_posjsonnodechunk = nullptr;     // the first chunk; the rest follow in order
    OsJsonNodeChunk* m_posjsonnodechunkFill = nullptr; // the chunk being filled; null before the first node
    COsLnk* m_poslnkEdit = nullptr;                    // the edit list; null until built
};

// Reads the four hexadecimal digits at the text position; -1 when one is not.
int32_t OsJsonHex4(const char16_t* a_szwText, int32_t* a_pi32BadDigit);
