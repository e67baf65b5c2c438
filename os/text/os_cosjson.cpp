// The JSON reader's shell, loading, and the reading of names and values out
// of their spans, with key-path queries over the tree.
#include "os_cosjson.h"
#include "os_cosjsonimpl.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_platpages.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace
{
// The results of a read start empty: zeroed buffer, no kind, no length.
void ClearResults(char* a_szBuffer, size_t a_sizetBuffer, eosjsontype* a_peosjsontype, int32_t* a_pi32Length)
{
    // Each result pointer is optional, and a buffer of size 0 counts as no buffer.
    if (a_szBuffer && a_sizetBuffer)
    {
        std::memset(a_szBuffer, 0, a_sizetBuffer);
    }
    if (a_peosjsontype)
    {
        *a_peosjsontype = OS_JSONTYPE_NONE;
    }
    if (a_pi32Length)
    {
        *a_pi32Length = 0;
    }
}
} // namespace

namespace
{
// Blocks from this size on are whole pages, kept for the next reader. Below
// it the heap serves them from its free blocks; larger ones it would map and
// unmap for every use, or give back to the kernel with its top when a reader
// frees several at once, so that each new reader faults them in again.
constexpr size_t kAreaPagesFrom = 64 * 1024;
} // namespace

// Picks the source of a block by its size and tells the caller which one it was: 65535 bytes come
// from the heap, 65536 from whole pages. The caller has to keep both the kind and the size,
// because OsJsonAreaFree needs them again. The kind is set even when the allocation fails and null
// is returned.
void* OsJsonAreaAlloc(size_t a_sizetBytes, eosjsonarea* a_peosjsonarea)
{
    if (a_sizetBytes < kAreaPagesFrom)
    {
        *a_peosjsonarea = OS_JSON_AREA_TRACKED;
        return OS_MEM_ALLOC(a_sizetBytes);
    }
    *a_peosjsonarea = OS_JSON_AREA_PAGES;
    return OsPlatPagesAlloc(a_sizetBytes, false);
}

// The size and kind must be those of the allocation, since a block handed to the wrong one of the
// two allocators would corrupt it.
void OsJsonAreaFree(void* a_pv, size_t a_sizetBytes, eosjsonarea a_eosjsonarea)
{
    if (a_eosjsonarea == OS_JSON_AREA_PAGES)
    {
        OsPlatPagesFree(a_pv, a_sizetBytes, true);
    }
    else
    {
        OS_MEM_FREE(a_pv);
    }
}

// Forgets the tree but keeps the text buffer and the node chunks for the next text. With the fill
// mark at null, NewNode starts again at the first chunk. The index has to go at the same time: its
// keys are node addresses, which the next tree will use again for other nodes. The edit list is
// not touched.
void COsJsonImpl::Clear()
{
    m_i64Length = 0;
    m_posjsonnodeRoot = nullptr;
    m_posjsonnodechunkFill = nullptr;
    m_mapIndex.clear();
    m_vposjsonnodeElement.clear();
    m_vjsonmemberMember.clear();
}

// Gives back the memory that Clear keeps, so the reader holds no text, chunks or index storage
// afterwards and can still be loaded again.
void COsJsonImpl::Release()
{
    Clear();
    if (m_szwText)
    {
        OsJsonAreaFree(m_szwText, m_sizetTextBytes, m_eosjsonareaText);
        m_szwText = nullptr;
        m_sizetTextBytes = 0;
    }
    while (m_posjsonnodechunk)
    {
        OsJsonNodeChunk* posjsonnodechunk = m_posjsonnodechunk;
        // The link lies inside the chunk, so it is read before the chunk is freed.
        m_posjsonnodechunk = posjsonnodechunk->posjsonnodechunkNext;
        OsJsonAreaFree(posjsonnodechunk, OsJsonNodeChunk::Bytes(posjsonnodechunk->u32Capacity),
                       posjsonnodechunk->eosjsonareaKind);
    }
    // Swapping with an empty container frees the storage, which clear() alone may keep.
    std::unordered_map<const OsJsonNode*, IndexSpan>().swap(m_mapIndex);
    std::vector<const OsJsonNode*>().swap(m_vposjsonnodeElement);
    std::vector<JsonMember>().swap(m_vjsonmemberMember);
}

// Returns a buffer of at least the given size, or null with the size left at 0. Old contents count
// for nothing, as a replaced buffer is freed before the new one is allocated. With 1000000 bytes
// held, a request for 300000 keeps the buffer (250000 is not above it), while one for 200000
// replaces it.
char16_t* COsJsonImpl::TextBuffer(size_t a_sizetBytes)
{
    // A buffer far larger than needed is given back rather than kept.
    if (m_szwText && (m_sizetTextBytes < a_sizetBytes || m_sizetTextBytes / 4 > a_sizetBytes))
    {
        OsJsonAreaFree(m_szwText, m_sizetTextBytes, m_eosjsonareaText);
        m_szwText = nullptr;
        m_sizetTextBytes = 0;
    }
    if (!m_szwText)
    {
        m_szwText = static_cast<char16_t*>(OsJsonAreaAlloc(a_sizetBytes, &m_eosjsonareaText));
        m_sizetTextBytes = m_szwText ? a_sizetBytes : 0;
    }
    return m_szwText;
}

// Frees the chunks behind the one being filled, which a larger earlier text left over. Nodes in
// use lie in the chunks up to the fill mark and keep their addresses. Without a fill mark the
// whole chain goes, so this has to run before Clear resets the mark.
void COsJsonImpl::ReleaseUnusedNodes()
{
    OsJsonNodeChunk** pposjsonnodechunk = m_posjsonnodechunkFill ? &m_posjsonnodechunkFill->posjsonnodechunkNext
                                                                  : &m_posjsonnodechunk;
    while (*pposjsonnodechunk)
    {
        OsJsonNodeChunk* posjsonnodechunk = *pposjsonnodechunk;
        *pposjsonnodechunk = posjsonnodechunk->posjsonnodechunkNext;
        OsJsonAreaFree(posjsonnodechunk, OsJsonNodeChunk::Bytes(posjsonnodechunk->u32Capacity),
                       posjsonnodechunk->eosjsonareaKind);
    }
}

// Hands out the next node of the fill chunk, zeroed, or null when memory runs out. Chunks are
// linked and never moved or resized, so pointers between nodes stay good while the tree grows.
OsJsonNode* COsJsonImpl::NewNode()
{
    if (!m_posjsonnodechunkFill || m_posjsonnodechunkFill->u32Used == m_posjsonnodechunkFill->u32Capacity)
    {
        // The next chunk kept from an earlier text, else a new one at the
        // end, twice as large as the one before it.
        OsJsonNodeChunk** pposjsonnodechunk = m_posjsonnodechunkFill ? &m_posjsonnodechunkFill->posjsonnodechunkNext
                                                                      : &m_posjsonnodechunk;
        if (!*pposjsonnodechunk)
        {
            uint32_t u32Capacity = OS_JSON_NODESPERCHUNK;
            if (m_posjsonnodechunkFill)
            {
                // Comparing with half the maximum before doubling keeps the capacity from passing
                // the maximum, and the product from overflowing.
                u32Capacity = m_posjsonnodechunkFill->u32Capacity >= OS_JSON_NODESPERCHUNKMAX / 2
                                  ? OS_JSON_NODESPERCHUNKMAX
                                  : 2 * m_posjsonnodechunkFill->u32Capacity;
            }
            eosjsonarea eosjsonareaKind = OS_JSON_AREA_TRACKED;
            auto* posjsonnodechunk =
                static_cast<OsJsonNodeChunk*>(OsJsonAreaAlloc(OsJsonNodeChunk::Bytes(u32Capacity), &eosjsonareaKind));
            if (!posjsonnodechunk)
            {
                return nullptr;
            }
            // The fields are set before the chunk joins the chain, because Release and
            // ReleaseUnusedNodes rely on the link, capacity and kind to free it.
            posjsonnodechunk->posjsonnodechunkNext = nullptr;
            posjsonnodechunk->u32Capacity = u32Capacity;
            posjsonnodechunk->eosjsonareaKind = eosjsonareaKind;
            *pposjsonnodechunk = posjsonnodechunk;
        }
        m_posjsonnodechunkFill = *pposjsonnodechunk;
        // A chunk kept from an earlier text still carries its old count and would otherwise look
        // full.
        m_posjsonnodechunkFill->u32Used = 0;
    }
    OsJsonNode* posjsonnode = &m_posjsonnodechunkFill->Nodes()[m_posjsonnodechunkFill->u32Used++];
    // The memory may be new or hold a node of an earlier text. Zeroing gives null links and zero
    // lengths, which readers take as no child, no sibling and no name.
    std::memset(posjsonnode, 0, sizeof(*posjsonnode));
    return posjsonnode;
}

// Tells how many units to strip from each end of a span. A backslash at the start means that the
// quote itself is written escaped, so two units go. The offset must lie within the text, as it is
// read unchecked.
int32_t COsJsonImpl::DelimiterLength(int32_t a_i32Offset) const
{
    char16_t wc = m_szwText[a_i32Offset];
    if (wc == u'\\')
    {
        return 2;
    }
    return wc == u'"' || wc == u'\'' ? 1 : 0;
}

bool COsJsonImpl::DecodeUnits(int32_t a_i32Offset, int32_t a_i32Length, std::u16string* a_pwstr) const
{
    // Escapes resolve to UTF-16 units (a surrogate pair from two \u escapes
    // stays a pair); the strict converter then refuses any unpaired half.
    int32_t i32Delimiter = DelimiterLength(a_i32Offset);
    const char16_t* szw = m_szwText + a_i32Offset + i32Delimiter;
    const char16_t* szwEnd = m_szwText + a_i32Offset + a_i32Length - i32Delimiter;
    a_pwstr->clear();
    // An escape never yields more units than it takes up, so this reservation is enough for the
    // whole loop.
    a_pwstr->reserve(szwEnd > szw ? static_cast<size_t>(szwEnd - szw) : 0);
    while (szw < szwEnd)
    {
        char16_t wc = *szw++;
        // A backslash as the very last unit has nothing to escape and is copied as it is.
        if (wc == u'\\' && szw < szwEnd)
        {
            wc = *szw++;
            switch (wc)
            {
            case u'b': wc = u'\b'; break;
            case u'f': wc = u'\f'; break;
            case u'n': wc = u'\n'; break;
            case u'r': wc = u'\r'; break;
            case u't': wc = u'\t'; break;
            case u'u':
            {
                int32_t i32Bad = 0;
                // Fewer than four units left count as a bad escape, so the hex reader never runs
                // past the span.
                int32_t i32Unit = szwEnd - szw >= 4 ? OsJsonHex4(szw, &i32Bad) : -1;
                if (i32Unit < 0)
                {
                    return false;
                }
                szw += 4;
                wc = static_cast<char16_t>(i32Unit);
                break;
            }
            default: break; // '"', '/', '\\' stand for themselves
            }
        }
        a_pwstr->push_back(wc);
    }
    return true;
}

// Returns the bytes written without the terminator, or -1. A failed call still leaves an empty,
// terminated string in the buffer.
int64_t COsJsonImpl::DecodeString(int32_t a_i32Offset, int32_t a_i32Length, char* a_szBuffer,
                                  size_t a_sizetBuffer) const
{
    // Size 0 is refused first because the size minus one, passed to the converter below, would
    // wrap around.
    if (!a_sizetBuffer)
    {
        return -1;
    }
    std::u16string strw;
    if (!DecodeUnits(a_i32Offset, a_i32Length, &strw))
    {
        return -1;
    }
    int64_t i64Written = OsUtf16ToUtf8(strw.data(), strw.size(), a_szBuffer, a_sizetBuffer - 1);
    a_szBuffer[i64Written < 0 ? 0 : i64Written] = 0;
    return i64Written;
}

// Reads a node's name as UTF-8. A node without a name is a success with an empty buffer.
bool COsJsonImpl::GetProperty(const OsJsonNode* a_posjsonnode, char* a_szBuffer, size_t a_sizetBuffer) const
{
    if (!a_posjsonnode || !a_szBuffer || !a_sizetBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> GetProperty: null argument...");
        return false;
    }
    std::memset(a_szBuffer, 0, a_sizetBuffer);
    if (!a_posjsonnode->i32NameLength)
    {
        return true;
    }
    // A quick test on the raw span, quotes included: "abc" spans 5 units and needs 4 bytes, three
    // letters and the terminator. Escapes are counted as written. Length 0 has already returned,
    // so the subtraction cannot wrap.
    if (a_sizetBuffer < static_cast<size_t>(a_posjsonnode->i32NameLength) - 1)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> GetProperty: buffer is too small...");
        return false;
    }
    return DecodeString(a_posjsonnode->i32NameOffset, a_posjsonnode->i32NameLength, a_szBuffer, a_sizetBuffer) >= 0;
}

// Strings are decoded, while other kinds, objects and arrays included, are copied as they stand in
// the text. Kind and length are filled in even when false is returned, so a caller may pass no
// buffer to learn the size and ignore the result.
bool COsJsonImpl::GetValue(const OsJsonNode* a_posjsonnode, char* a_szBuffer, size_t a_sizetBuffer,
                           eosjsontype* a_peosjsontype, int32_t* a_pi32Length) const
{
    ClearResults(a_szBuffer, a_sizetBuffer, a_peosjsontype, a_pi32Length);
    if (!a_posjsonnode)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> GetValue: null argument...");
        return false;
    }
    if (a_peosjsontype)
    {
        *a_peosjsontype = a_posjsonnode->eosjsontypeKind;
    }
    int32_t i32Span = a_posjsonnode->i32ValueLength;
    int64_t i64Written = -1;
    bool bOk = false;
    if (a_posjsonnode->eosjsontypeKind == OS_JSONTYPE_STRING)
    {
        if (!i32Span)
        {
            return true;
        }
        // Two delimiters are dropped and one terminator is added, hence the span minus one.
        // Without a buffer neither branch runs and the call ends as false with an estimated
        // length.
        if (a_szBuffer && a_sizetBuffer < static_cast<size_t>(i32Span) - 1)
        {
            OS_LOG(OS_LOG_ERROR, "json>>> GetValue: buffer is too small...");
        }
        else if (a_szBuffer)
        {
            i64Written = DecodeString(a_posjsonnode->i32ValueOffset, i32Span, a_szBuffer, a_sizetBuffer);
            bOk = i64Written >= 0;
        }
    }
    else if (a_szBuffer && a_sizetBuffer >= static_cast<size_t>(i32Span) + 1)
    {
        i64Written = OsUtf16ToUtf8(m_szwText + a_posjsonnode->i32ValueOffset, static_cast<size_t>(i32Span),
                                   a_szBuffer, a_sizetBuffer - 1);
        bOk = i64Written >= 0;
        if (!bOk)
        {
            // The converter may have written part of the value before it failed.
            a_szBuffer[0] = 0;
        }
    }
    // After a success this is the exact byte count without the terminator. Otherwise it is an
    // estimate to size a buffer by, so a span of 5 units reports 15.
    if (a_pi32Length)
    {
        // Three bytes per unit hold any conversion of the span.
        *a_pi32Length = bOk ? static_cast<int32_t>(i64Written) : 3 * i32Span;
    }
    return bOk;
}

// A failed allocation does not throw. It leaves the pointer null, which Load, GetCheck and the
// edit methods test before they use it.
COsJson::COsJson()
{
    m_posjsonimpl = new (std::nothrow) COsJsonImpl;
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_posjsonimpl),
               static_cast<int>(sizeof(COsJsonImpl)), "COsJsonImpl");
}

COsJson::~COsJson()
{
    if (!m_posjsonimpl)
    {
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posjsonimpl));
    delete m_posjsonimpl;
    m_posjsonimpl = nullptr;
}

// Converts the text to UTF-16, parses it into nodes and, when asked, copies the tree to an edit
// list. A null text unloads the reader and counts as success, while an empty one is an error. The
// position is 0 except after a parse error.
bool COsJson::Load(const char* a_szText, int32_t* a_pi32Position, uint8_t a_u8EditList)
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return false;
    }
    COsJsonImpl* posjsonimpl = m_posjsonimpl;
    // The old edit list and tree go before the new text is looked at, so a failed load leaves no
    // earlier document to query.
    posjsonimpl->EditRelease();
    posjsonimpl->Clear();
    if (a_pi32Position)
    {
        *a_pi32Position = 0;
    }
    if (!a_szText)
    {
        posjsonimpl->Release();
        return true;
    }
    size_t sizetBytes = std::strlen(a_szText);
    if (!sizetBytes)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: null argument...");
        return false;
    }
    if (sizetBytes > OS_JSON_MAXTEXT)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Load: text of %zu bytes is longer than %zu...", sizetBytes, OS_JSON_MAXTEXT);
        return false;
    }
    // UTF-8 never takes fewer units in UTF-16 than in bytes.
    if (!posjsonimpl->TextBuffer(2 * sizetBytes + 8))
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Load: OsMemAlloc failed...");
        return false;
    }
    int64_t i64Units = OsUtf8ToUtf16(a_szText, sizetBytes, posjsonimpl->m_szwText, sizetBytes + 1);
    if (i64Units < 0)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Load: the text is not valid UTF-8...");
        posjsonimpl->Clear();
        return false;
    }
    posjsonimpl->m_szwText[i64Units] = 0;
    posjsonimpl->m_i64Length = i64Units;
    int32_t i32Position = 0;
    bool bParsed = posjsonimpl->Parse(&i32Position);
    // Done before the result is checked, so leftover chunks are freed after a failed parse too,
    // and before Clear, which would drop the fill mark this call depends on.
    posjsonimpl->ReleaseUnusedNodes();
    if (!bParsed)
    {
        OS_LOG(OS_LOG_ERROR, "%s", a_szText);
        if (a_pi32Position)
        {
            *a_pi32Position = i32Position;
        }
        // Drops whatever part of the tree was built before the error.
        posjsonimpl->Clear();
        return false;
    }
    if (a_u8EditList && !posjsonimpl->EditBuild())
    {
        // Without its edit list the load counts as failed, so the parsed tree is dropped as well.
        posjsonimpl->Clear();
        return false;
    }
    return true;
}

// Looks up a dotted key path such as a.b[2].c, going down one object per part from the root, and
// hands the node found to GetValue. An empty key stands for the whole text. A miss returns false
// with the results cleared, and is logged only when the caller asks for it.
bool COsJson::GetCheck(const char* a_szKey, char* a_szBuffer, size_t a_sizetBuffer, eosjsontype* a_peosjsontype,
                       uint8_t a_u8LogMisses, int32_t* a_pi32Length)
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return false;
    }
    const COsJsonImpl* posjsonimpl = m_posjsonimpl;
    ClearResults(a_szBuffer, a_sizetBuffer, a_peosjsontype, a_pi32Length);
    if (!a_szKey)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> GetCheck: null argument...");
        return false;
    }
    if (!posjsonimpl->m_szwText || !posjsonimpl->m_posjsonnodeRoot)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> GetCheck: empty JSON string...");
        return false;
    }
    if (!*a_szKey)
    {
        int64_t i64Written = -1;
        if (a_szBuffer && a_sizetBuffer)
        {
            i64Written = OsUtf16ToUtf8(posjsonimpl->m_szwText, static_cast<size_t>(posjsonimpl->m_i64Length),
                                       a_szBuffer, a_sizetBuffer - 1);
        }
        if (a_peosjsontype)
        {
            *a_peosjsontype = posjsonimpl->m_posjsonnodeRoot->eosjsontypeKind;
        }
        // The estimate is used when no buffer was given as well as when the conversion failed.
        if (a_pi32Length)
        {
            *a_pi32Length = static_cast<int32_t>(i64Written >= 0 ? i64Written : 3 * posjsonimpl->m_i64Length);
        }
        // Without a buffer the call asks for kind and size only. A text that
        // does not fit the buffer given is a failure (the caller must not go
        // on with an empty text), with the kind and the size it needs.
        if (i64Written < 0 && a_szBuffer && a_sizetBuffer)
        {
            a_szBuffer[0] = 0;
            return false;
        }
        return true;
    }

    // The key is copied because the dots are overwritten with terminators to cut it into parts.
    char szKey[OS_JSON_MAXKEY + 1];
    size_t sizetKey = std::strlen(a_szKey);
    if (sizetKey > OS_JSON_MAXKEY)
    {
        if (a_u8LogMisses)
        {
            OS_LOG(OS_LOG_ERROR, "json>>> GetCheck: key not found...%s", a_szKey);
        }
        return false;
    }
    std::memcpy(szKey, a_szKey, sizetKey + 1);
    char* apszPart[OS_JSON_MAXKEYPARTS];
    int32_t i32Parts = 0;
    // For a.b the first pass stores a and moves past the dot, and the second stores b, counts it
    // and leaves with 2 parts. Two dots in a row give an empty part, which is looked up as an
    // empty name.
    for (char* sz = szKey;; ++i32Parts)
    {
        if (i32Parts == OS_JSON_MAXKEYPARTS)
        {
            OS_LOG(OS_LOG_ERROR, "json>>> GetCheck: key goes too deep...");
            return false;
        }
        apszPart[i32Parts] = sz;
        char* szDot = std::strchr(sz, '.');
        if (!szDot)
        {
            ++i32Parts;
            break;
        }
        *szDot = 0;
        sz = szDot + 1;
    }

    const OsJsonNode* posjsonnodeParent = posjsonimpl->m_posjsonnodeRoot;
    std::u16string wstrName;
    for (int32_t i32Part = 0; i32Part < i32Parts; ++i32Part)
    {
        bool bLast = i32Part == i32Parts - 1;
        char* szIndex = std::strchr(apszPart[i32Part], '[');
        size_t sizetName = szIndex ? static_cast<size_t>(szIndex - apszPart[i32Part]) : std::strlen(apszPart[i32Part]);
        char szName[245];
        // A name of up to 244 bytes fits. A longer one leaves the loop and ends as a miss.
        if (sizetName >= sizeof(szName))
        {
            break;
        }
        std::memcpy(szName, apszPart[i32Part], sizetName);
        szName[sizetName] = 0;
        // A part that is not valid UTF-8 matches no name (every name decodes to valid text).
        char16_t szwName[sizeof(szName)];
        int64_t i64Units = OsUtf8ToUtf16(szName, sizetName, szwName, sizeof(szName));
        if (i64Units < 0)
        {
            break;
        }
        wstrName.assign(szwName, static_cast<size_t>(i64Units));
        // The parent is null when the previous part ended at an array element that is not an
        // object.
        const OsJsonNode* posjsonnode = posjsonnodeParent ? posjsonimpl->Member(posjsonnodeParent, wstrName) : nullptr;
        if (!posjsonnode)
        {
            break;
        }
        // Inside this switch, continue moves the outer loop on. Setting the part number to the
        // count first makes that loop end, which leads to the miss below.
        switch (posjsonnode->eosjsontypeKind)
        {
        case OS_JSONTYPE_STRING:
        case OS_JSONTYPE_NUMBER:
        case OS_JSONTYPE_BOOL:
        case OS_JSONTYPE_NULL:
            if (bLast)
            {
                return posjsonimpl->GetValue(posjsonnode, a_szBuffer, a_sizetBuffer, a_peosjsontype, a_pi32Length);
            }
            i32Part = i32Parts; // more parts after a scalar: a miss
            continue;
        case OS_JSONTYPE_OBJECT:
            if (bLast)
            {
                return posjsonimpl->GetValue(posjsonnode, a_szBuffer, a_sizetBuffer, a_peosjsontype, a_pi32Length);
            }
            posjsonnodeParent = posjsonnode;
            continue;
        case OS_JSONTYPE_ARRAY:
        {
            // An array named without an index can only be the end of the path, and then its whole
            // text is the value.
            if (!szIndex)
            {
                if (bLast)
                {
                    return posjsonimpl->GetValue(posjsonnode, a_szBuffer, a_sizetBuffer, a_peosjsontype, a_pi32Length);
                }
                i32Part = i32Parts;
                continue;
            }
            size_t sizetIndex = std::strlen(szIndex);
            // The shortest index is three characters, as in [0].
            if (sizetIndex < 3 || szIndex[sizetIndex - 1] != ']')
            {
                i32Part = i32Parts;
                continue;
            }
            long lIndex = std::strtol(szIndex + 1, nullptr, 10);
            const OsJsonNode* posjsonnodeElement = posjsonimpl->Element(posjsonnode, lIndex);
            if (!posjsonnodeElement)
            {
                i32Part = i32Parts;
                continue;
            }
            if (bLast)
            {
                return posjsonimpl->GetValue(posjsonnodeElement, a_szBuffer, a_sizetBuffer, a_peosjsontype,
                                             a_pi32Length);
            }
            // Only an object has members for the next part. The null makes the next pass a miss.
            posjsonnodeParent = posjsonnodeElement->eosjsontypeKind == OS_JSONTYPE_OBJECT ? posjsonnodeElement : nullptr;
            continue;
        }
        default:
            if (a_u8LogMisses)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> GetCheck: unexpected error...%s", a_szKey);
            }
            return false;
        }
    }
    if (a_u8LogMisses)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> GetCheck: key not found...%s", a_szKey);
    }
    return false;
}
