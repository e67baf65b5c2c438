// The edit list: an editable copy of the tree in chunked lists, one item per
// node, and its writing back as JSON text. Array elements are written as bare
// values (a name of its own would make the text invalid JSON), so the text
// always loads again.
#include "os_cosjson.h"
#include "os_cosjsonimpl.h"
#include "os_coslnk.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"

#include <cstring>
#include <new>
#include <string>

namespace
{
constexpr uint32_t OS_JSON_EDITITEMSPERCHUNK = 8;

// Makes an empty list of edit items, or returns null. A list object whose own inner part could not
// be made counts as a failure too and is deleted here.
COsLnk* NewEditList()
{
    auto* poslnk = new (std::nothrow) COsLnk(sizeof(OsJsonEditItem), OS_JSON_EDITITEMSPERCHUNK, nullptr);
    if (!poslnk || !poslnk->m_poslnkimpl)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        delete poslnk;
        return nullptr;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(poslnk),
               static_cast<int>(sizeof(COsLnk)), "COsLnk");
    return poslnk;
}

// Declared ahead because items and lists free each other in turn, as deep as the document is
// nested.
void ReleaseItem(OsJsonEditItem* a_pitem);

// Frees every item's copies and child lists, then the list itself.
void ReleaseList(COsLnk* a_poslnk)
{
    if (!a_poslnk)
    {
        return;
    }
    for (auto* pitem = static_cast<OsJsonEditItem*>(a_poslnk->LinkGetFirstAndLock("json", __FILE_NAME__, __LINE__, true));
         pitem; pitem = static_cast<OsJsonEditItem*>(a_poslnk->LinkGetNext(pitem)))
    {
        // The copies and child lists can be reached only through the items, so they go before
        // LinkRemove takes the items away.
        ReleaseItem(pitem);
    }
    // The first call of the walk took the lock, so it is released here even when the list was
    // empty.
    a_poslnk->LinkUnlock();
    a_poslnk->LinkRemove(nullptr, true, true);
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(a_poslnk));
    delete a_poslnk;
}

// Frees what an item points to but not the item, so it also serves the local item that AppendNode
// is still building. The pointers are set to null, which makes a second call harmless.
void ReleaseItem(OsJsonEditItem* a_pitem)
{
    if (a_pitem->pszwValueLong)
    {
        OS_MEM_FREE(a_pitem->pszwValueLong);
        a_pitem->pszwValueLong = nullptr;
    }
    ReleaseList(a_pitem->poslnkChild);
    a_pitem->poslnkChild = nullptr;
}

// A value lives in one of two places, and a long copy, when there is one, takes precedence over
// the array inside the item.
const char16_t* ItemValue(const OsJsonEditItem* a_pitem)
{
    return a_pitem->pszwValueLong ? a_pitem->pszwValueLong : a_pitem->szwValue;
}

// Units of delimiter at each end of a name as written: two for a backslash
// and a quote, one for a quote, none for an unquoted name.
size_t NameDelimiter(const char16_t* a_szw)
{
    if (a_szw[0] == u'\\')
    {
        return 2;
    }
    return a_szw[0] == u'"' || a_szw[0] == u'\'' ? 1 : 0;
}

// True when the item's name, without its delimiters, is the given text.
bool NameIs(const OsJsonEditItem* a_pitem, const std::u16string& a_wstr)
{
    std::u16string wstrName(a_pitem->szwName);
    size_t sizetDelimiter = NameDelimiter(wstrName.c_str());
    // A lone quote has size 1 but would need 2 units of delimiters. Refusing it keeps the
    // subtraction below from wrapping. For "ab" the size is 4, and the 2 units from index 1 are
    // compared. Escapes in the name are compared as written.
    if (wstrName.size() < 2 * sizetDelimiter)
    {
        return false;
    }
    return wstrName.compare(sizetDelimiter, wstrName.size() - 2 * sizetDelimiter, a_wstr) == 0;
}

// The text being written: a buffer of OS_JSON_EDITBUFFER units whose every
// append is checked.
class CEditWriter
{
public:
    // Starts writing behind text already in the buffer. The buffer stays the caller's, must hold
    // OS_JSON_EDITBUFFER units, and the used count must be below that.
    CEditWriter(char16_t* a_szw, size_t a_sizetUsed) : m_szw(a_szw), m_sizetUsed(a_sizetUsed) {}

    bool Put(const char16_t* a_szw, size_t a_sizet)
    {
        // Equality is refused as well, which keeps one unit for the terminator: with 5 units left,
        // 4 can be added. The used count thus stays below the buffer size and the subtraction
        // cannot wrap. A refused append changes nothing.
        if (a_sizet >= OS_JSON_EDITBUFFER - m_sizetUsed)
        {
            return false;
        }
        std::memcpy(m_szw + m_sizetUsed, a_szw, a_sizet * sizeof(char16_t));
        m_sizetUsed += a_sizet;
        m_szw[m_sizetUsed] = 0;
        return true;
    }
    bool Put(const char16_t* a_szw) { return Put(a_szw, std::char_traits<char16_t>::length(a_szw)); }
    bool Indent(uint32_t a_u32Level)
    {
        static const std::u16string s_wstrSpaces(OS_JSON_EDITMAXINDENT, u' ');
        // Four spaces per level, so level 3 gives 12, up to the length of the prepared string.
        // Deeper levels share that widest indent.
        size_t sizet = static_cast<size_t>(a_u32Level) * 4;
        return Put(s_wstrSpaces.c_str(), sizet < s_wstrSpaces.size() ? sizet : s_wstrSpaces.size());
    }
    // A trailing ",\r\n" becomes "\r\n": the last member of a level takes no comma.
    void DropTrailingComma(size_t a_sizetFrom)
    {
        // The start position keeps the test within text written since then, so an empty level
        // leaves what stands before it alone. A tail of 1,\r\n becomes 1\r\n and the text is one
        // unit shorter.
        if (m_sizetUsed >= a_sizetFrom + 3 && m_szw[m_sizetUsed - 3] == u',' && m_szw[m_sizetUsed - 2] == u'\r' &&
            m_szw[m_sizetUsed - 1] == u'\n')
        {
            m_szw[m_sizetUsed - 3] = u'\r';
            m_szw[m_sizetUsed - 2] = u'\n';
            m_szw[--m_sizetUsed] = 0;
        }
    }
    size_t Used() const { return m_sizetUsed; }

private:
    char16_t* m_szw;
    size_t m_sizetUsed;
};

// Declared ahead because WriteItem calls it for the children, and it calls WriteItem for each
// item.
bool WriteList(COsLnk* a_poslnk, uint32_t a_u32Level, CEditWriter* a_pwriter);

// Writes one item, and its children one level deeper. Each item ends with a comma, which the
// enclosing level removes from its last one. After the first append that fails, the chained
// conditions skip the rest, so false means a text cut off somewhere.
bool WriteItem(const OsJsonEditItem* a_pitem, uint32_t a_u32Level, CEditWriter* a_pwriter)
{
    bool blNamed = a_pitem->szwName[0] != 0;
    // The name still has the delimiters it had in the source, so no quotes are added.
    bool blOk = a_pwriter->Indent(a_u32Level) && (!blNamed || (a_pwriter->Put(a_pitem->szwName) && a_pwriter->Put(u": ")));
    if (a_pitem->eosjsontypeKind == OS_JSONTYPE_ARRAY || a_pitem->eosjsontypeKind == OS_JSONTYPE_OBJECT)
    {
        bool blArray = a_pitem->eosjsontypeKind == OS_JSONTYPE_ARRAY;
        size_t sizetBody = 0;
        blOk = blOk && a_pwriter->Put(blArray ? u"[\r\n" : u"{\r\n");
        // Taken after the opening bracket, so that the comma search cannot reach back past the
        // start of the body.
        sizetBody = a_pwriter->Used();
        blOk = blOk && WriteList(a_pitem->poslnkChild, a_u32Level + 1, a_pwriter);
        if (blOk)
        {
            a_pwriter->DropTrailingComma(sizetBody);
        }
        return blOk && a_pwriter->Indent(a_u32Level) && a_pwriter->Put(blArray ? u"],\r\n" : u"},\r\n");
    }
    return blOk && a_pwriter->Put(ItemValue(a_pitem)) && a_pwriter->Put(u",\r\n");
}

// A missing list writes nothing and counts as success.
bool WriteList(COsLnk* a_poslnk, uint32_t a_u32Level, CEditWriter* a_pwriter)
{
    if (!a_poslnk)
    {
        return true;
    }
    bool blOk = true;
    for (auto* pitem = static_cast<OsJsonEditItem*>(a_poslnk->LinkGetFirstAndLock("json", __FILE_NAME__, __LINE__, true));
         pitem && blOk; pitem = static_cast<OsJsonEditItem*>(a_poslnk->LinkGetNext(pitem)))
    {
        blOk = WriteItem(pitem, a_u32Level, a_pwriter);
    }
    // Reached after a failed item too, since the loop ends by its condition and not by a return
    // that would leave the list locked.
    a_poslnk->LinkUnlock();
    return blOk;
}
} // namespace

// Appends the node and everything below it to the list as items.
static bool AppendNode(const COsJsonImpl* a_posjsonimpl, COsLnk* a_poslnk, const OsJsonNode* a_posjsonnode)
{
    // Zeroing terminates the name and the short value in advance, because fewer than
    // OS_JSON_EDITTEXT units are copied into either. It also gives null pointers that ReleaseItem
    // can pass over.
    OsJsonEditItem item{};
    item.eosjsontypeKind = a_posjsonnode->eosjsontypeKind;
    const char16_t* szwText = a_posjsonimpl->m_szwText;
    // Unlike a value, a name has no heap form, so one that is too long fails the whole build.
    if (a_posjsonnode->i32NameLength >= OS_JSON_EDITTEXT)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> EditList: name of %d units is too long...", a_posjsonnode->i32NameLength);
        return false;
    }
    std::memcpy(item.szwName, szwText + a_posjsonnode->i32NameOffset,
                static_cast<size_t>(a_posjsonnode->i32NameLength) * sizeof(char16_t));
    int32_t i32Value = a_posjsonnode->i32ValueLength;
    const char16_t* szwValue = szwText + a_posjsonnode->i32ValueOffset;
    switch (a_posjsonnode->eosjsontypeKind)
    {
    case OS_JSONTYPE_ARRAY:
    case OS_JSONTYPE_OBJECT:
        // Made for an empty array or object too. The children are added before this item itself is
        // linked to its list.
        item.poslnkChild = NewEditList();
        if (!item.poslnkChild)
        {
            return false;
        }
        for (const OsJsonNode* posjsonnode = a_posjsonnode->posjsonnodeChild; posjsonnode;
             posjsonnode = posjsonnode->posjsonnodeNext)
        {
            if (!AppendNode(a_posjsonimpl, item.poslnkChild, posjsonnode))
            {
                // This item is not in a list yet, so the children added so far would be lost
                // without this call.
                ReleaseItem(&item);
                return false;
            }
        }
        break;
    case OS_JSONTYPE_STRING:
    case OS_JSONTYPE_BOOL:
    case OS_JSONTYPE_NUMBER:
    case OS_JSONTYPE_NULL:
        // A value of exactly OS_JSON_EDITTEXT units already goes to the heap, as the array would
        // have no room for its terminator.
        if (i32Value < OS_JSON_EDITTEXT)
        {
            std::memcpy(item.szwValue, szwValue, static_cast<size_t>(i32Value) * sizeof(char16_t));
            break;
        }
        item.pszwValueLong = static_cast<char16_t*>(OS_MEM_ALLOC((static_cast<size_t>(i32Value) + 1) * sizeof(char16_t)));
        if (!item.pszwValueLong)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
            return false;
        }
        std::memcpy(item.pszwValueLong, szwValue, static_cast<size_t>(i32Value) * sizeof(char16_t));
        item.pszwValueLong[i32Value] = 0;
        break;
    default: OS_LOG(OS_LOG_ERROR, "unrecognized property...%d", a_posjsonnode->eosjsontypeKind); return false;
    }
    // Once linked, the child list and long value are freed through the list. If linking fails,
    // they still have to be freed here.
    if (!a_poslnk->LinkCreate(&item, nullptr, false))
    {
        ReleaseItem(&item);
        return false;
    }
    return true;
}

// Copies the parsed tree into a new edit list whose top level holds a single item, the root. An
// earlier list is released first, and a failure leaves none at all.
bool COsJsonImpl::EditBuild()
{
    EditRelease();
    if (!m_posjsonnodeRoot)
    {
        return false;
    }
    m_poslnkEdit = NewEditList();
    if (!m_poslnkEdit)
    {
        return false;
    }
    if (!AppendNode(this, m_poslnkEdit, m_posjsonnodeRoot))
    {
        EditRelease();
        return false;
    }
    return true;
}

void COsJsonImpl::EditRelease()
{
    ReleaseList(m_poslnkEdit);
    m_poslnkEdit = nullptr;
}

// Follows a dotted path through the edit list by name and answers whether it leads to an item. The
// list is not changed.
bool COsJson::EditAdd(const char* a_szPath)
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return false;
    }
    COsLnk* poslnk = m_posjsonimpl->m_poslnkEdit;
    if (!a_szPath || !poslnk)
    {
        return false;
    }
    // The search starts among the members of the root item.
    auto* pitemRoot = static_cast<OsJsonEditItem*>(poslnk->LinkGetFirstAndLock("json", __FILE_NAME__, __LINE__, true));
    poslnk->LinkUnlock();
    if (!pitemRoot)
    {
        return false;
    }
    // For a root that is a plain value this is null, and the first pass of the loop returns false.
    poslnk = pitemRoot->poslnkChild;
    std::string strPath(a_szPath);
    if (strPath.size() > OS_JSON_MAXKEY)
    {
        return false;
    }
    int32_t i32Parts = 0;
    for (size_t sizetFrom = 0;; ++i32Parts)
    {
        if (i32Parts == OS_JSON_MAXKEYPARTS)
        {
            return false;
        }
        size_t sizetDot = strPath.find('.', sizetFrom);
        // In a.b the first pass takes 1 character from index 0. The second starts at 2, finds no
        // dot and takes the rest.
        std::string strPart = strPath.substr(sizetFrom, sizetDot == std::string::npos ? std::string::npos : sizetDot - sizetFrom);
        char16_t szwPart[OS_JSON_MAXKEY + 1];
        // A part is no longer than the path, whose size was checked above, so its units fit the
        // array.
        int64_t i64Units = OsUtf8ToUtf16(strPart.data(), strPart.size(), szwPart, OS_JSON_MAXKEY + 1);
        if (i64Units < 0 || !poslnk)
        {
            return false;
        }
        std::u16string wstrPart(szwPart, static_cast<size_t>(i64Units));
        const OsJsonEditItem* pitemFound = nullptr;
        // The walk stops at the first match, so of two members with the same name the earlier one
        // is used.
        for (auto* pitem = static_cast<OsJsonEditItem*>(poslnk->LinkGetFirstAndLock("json", __FILE_NAME__, __LINE__, true));
             pitem && !pitemFound; pitem = static_cast<OsJsonEditItem*>(poslnk->LinkGetNext(pitem)))
        {
            if (NameIs(pitem, wstrPart))
            {
                pitemFound = pitem;
            }
        }
        poslnk->LinkUnlock();
        if (!pitemFound)
        {
            return false;
        }
        if (sizetDot == std::string::npos)
        {
            return true;
        }
        // Only objects are entered. After anything else a further part finds a null list and
        // fails.
        poslnk = pitemFound->eosjsontypeKind == OS_JSONTYPE_OBJECT ? pitemFound->poslnkChild : nullptr;
        sizetFrom = sizetDot + 1;
    }
}

void COsJson::EditClear()
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return;
    }
    // The parsed tree stays, so queries still work.
    m_posjsonimpl->EditRelease();
}

// Writes the edit list as text. When the pointer passed in is null, a buffer is allocated and
// belongs to the caller after success. Otherwise the text is appended to the caller's own, which
// must be terminated and have room for OS_JSON_EDITBUFFER units.
bool COsJson::EditMakeString(char16_t** a_ppszwText)
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return false;
    }
    if (!a_ppszwText || !m_posjsonimpl->m_poslnkEdit)
    {
        return false;
    }
    bool blOwn = *a_ppszwText == nullptr;
    size_t sizetUsed = 0;
    if (blOwn)
    {
        *a_ppszwText = static_cast<char16_t*>(OS_MEM_ALLOC(OS_JSON_EDITBUFFER * sizeof(char16_t)));
        if (!*a_ppszwText)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
            return false;
        }
        (*a_ppszwText)[0] = 0;
    }
    else
    {
        // The search for the end of the caller's text is bounded, and finding none is an error,
        // since CEditWriter needs at least one free unit.
        while (sizetUsed < OS_JSON_EDITBUFFER && (*a_ppszwText)[sizetUsed])
        {
            ++sizetUsed;
        }
        if (sizetUsed == OS_JSON_EDITBUFFER)
        {
            OS_LOG(OS_LOG_ERROR, "json>>> EditMakeString: the text is not terminated...");
            return false;
        }
    }
    CEditWriter writer(*a_ppszwText, sizetUsed);
    if (WriteList(m_posjsonimpl->m_poslnkEdit, 0, &writer))
    {
        // The root item was written with a comma like any other. Starting at the old length leaves
        // the caller's earlier text alone.
        writer.DropTrailingComma(sizetUsed);
        return true;
    }
    OS_LOG(OS_LOG_ERROR, "json>>> EditMakeString: the text is longer than %zu units...", OS_JSON_EDITBUFFER - 1);
    // A partial text is never left behind: an allocated buffer is freed and the pointer is null
    // again, while the caller's buffer is cut back to its old end.
    if (blOwn)
    {
        OS_MEM_FREE(*a_ppszwText);
        *a_ppszwText = nullptr;
    }
    else
    {
        (*a_ppszwText)[sizetUsed] = 0;
    }
    return false;
}
