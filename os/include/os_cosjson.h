// JSON reader: a text parsed into a tree of spans over a UTF-16 copy, queried
// by dotted key paths with "[n]" array indexes ("a.b[1].c"), values returned
// as UTF-8 with their kind. Strict in structure (an object or array at the
// top, no trailing commas, nothing after the top value), lenient in quoting
// (single quotes, backslash-quote delimiters, unquoted member names).
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>

enum eosjsontype : int32_t
{
    OS_JSONTYPE_NONE = 0,
    OS_JSONTYPE_ARRAY = 1,
    OS_JSONTYPE_OBJECT = 2,
    OS_JSONTYPE_STRING = 3,
    OS_JSONTYPE_BOOL = 4,
    OS_JSONTYPE_NUMBER = 5,
    OS_JSONTYPE_NULL = 6,
};

// One value of the tree. Offsets and lengths count UTF-16 units of the text;
// a name span keeps its quote characters (0, 0 for array elements and the
// root), a value span runs over the value as written (a string with its
// quotes, an object or array from its opening to its closing bracket).
struct OsJsonNode
{
    OsJsonNode* posjsonnodeNext;  // next sibling, null at the end
    OsJsonNode* posjsonnodeChild; // first member or element
    eosjsontype eosjsontypeKind;
    int32_t i32NameOffset;
    int32_t i32NameLength;
    int32_t i32ValueOffset;
    int32_t i32ValueLength;
};

// Bounds that keep hostile input from exhausting the stack or the offsets.
constexpr int32_t OS_JSON_MAXDEPTH = 256;              // nesting levels of objects and arrays
constexpr size_t OS_JSON_MAXTEXT = 64u * 1024u * 1024u; // bytes of UTF-8 text
constexpr size_t OS_JSON_MAXKEY = 255;                 // bytes of a key path
constexpr int32_t OS_JSON_MAXKEYPARTS = 32;            // dotted parts of a key path

// The edit list: an editable copy of the tree, one item per node in node
// order, the root first. Names and scalar values are kept as written (quotes
// included); a scalar value longer than the inline field lives in a tracked
// copy. A member name that does not fit the name field is refused when the
// list is built.
constexpr int32_t OS_JSON_EDITTEXT = 128;         // UTF-16 units of an inline name or value, NUL included
constexpr size_t OS_JSON_EDITBUFFER = 65536;      // UTF-16 units of an EditMakeString text, NUL included
constexpr int32_t OS_JSON_EDITMAXINDENT = 149;    // spaces of indentation at most

class COsLnk;

struct OsJsonEditItem
{
    eosjsontype eosjsontypeKind;
    char16_t szwName[OS_JSON_EDITTEXT];  // the name span; empty for the root and array elements
    char16_t szwValue[OS_JSON_EDITTEXT]; // a scalar's value span when it fits
    char16_t* pszwValueLong;             // a longer scalar value (tracked), else null
    COsLnk* poslnkChild;                 // members or elements of an object or array, else null
};

class COsJsonImpl;

class COsJson
{
public:
    COsJson();
    ~COsJson();
    COsJson(const COsJson&) = delete;
    COsJson& operator=(const COsJson&) = delete;

    // Replaces the contents with the parsed text. A null text empties the
    // reader and succeeds. On a parse fault the reader is emptied and
    // *a_pi32Position (when given) receives the UTF-16 offset where parsing
    // stopped. With a_u8EditList the edit list is built from the tree as
    // well; a document whose list cannot be built is refused like a parse fault.
    bool Load(const char* a_szText, int32_t* a_pi32Position = nullptr, uint8_t a_u8EditList = 0);

    // Copies the value at the key path into the buffer as UTF-8 (strings
    // without quotes and with their escapes decoded; numbers, literals,
    // objects and arrays as written). The empty key gives the whole text.
    // *a_peosjsontype receives the kind and *a_pi32Length the UTF-8 length
    // written (without a buffer or when it does not fit: three times the
    // span, enough for any value). Misses are logged only with a_u8LogMisses.
    bool GetCheck(const char* a_szKey, char* a_szBuffer, size_t a_sizetBuffer, eosjsontype* a_peosjsontype = nullptr,
                  uint8_t a_u8LogMisses = 0, int32_t* a_pi32Length = nullptr);

    // Prints the tree, one line per node, to the log and with the flag to
    // standard output.
    void Dump(uint8_t a_u8Console);

    // A new tracked UTF-8 XML text of the tree (free it with OS_MEM_FREE).
    bool ToXml(char** a_pszXml);

    // Looks the dotted path up in the edit list, part by part, from the
    // members of the root through objects: true when every part names an
    // item. It adds and changes nothing.
    bool EditAdd(const char* a_szPath);
    // Frees the edit list.
    void EditClear();
    // Writes the edit list as JSON text with CRLF line ends and four spaces
    // of indentation per level. With *a_ppszwText null a tracked buffer of
    // OS_JSON_EDITBUFFER units is allocated (free it with OS_MEM_FREE);
    // otherwise the text is appended to the caller's buffer of that size.
    // False without an edit list or when the text does not fit: an allocated
    // buffer is then freed and the pointer set to null, a caller's buffer is
    // left as it was.
    bool EditMakeString(char16_t** a_ppszwText);

    COsJsonImpl* m_posjsonimpl;
};
