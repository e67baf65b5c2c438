// Key-path look-ups over the JSON tree: the member of an object by name and
// the element of an array by position. Short containers are walked; the long
// ones (OS_JSON_INDEXED children and more) get an index while the text is
// parsed, so that a look-up in a large document costs the same as in a small
// one: an array's children in order, an object's children sorted by a hash
// of their decoded names (document order kept among equal hashes, so that
// the first member of a name is found, as the walk finds it).
#include "os_cosjsonimpl.h"

#include <algorithm>
#include <string>

namespace
{
// FNV-1a over the UTF-16 units of a name.
uint64_t HashUnits(const char16_t* a_szw, size_t a_sizetUnits)
{
    uint64_t u64 = 14695981039346656037u;
    for (size_t sizet = 0; sizet < a_sizetUnits; ++sizet)
    {
        u64 = (u64 ^ a_szw[sizet]) * 1099511628211u;
    }
    return u64;
}

// The units of a member's name as written between its delimiters; false
// when the name holds an escape and must be decoded first.
bool PlainName(const COsJsonImpl* a_posjsonimpl, const OsJsonNode* a_posjsonnode, const char16_t** a_pszw,
               size_t* a_psizetUnits)
{
    if (!a_posjsonnode->i32NameLength)
    {
        *a_pszw = u"";
        *a_psizetUnits = 0; // an element: its name is empty
        return true;
    }
    int32_t i32Delimiter = a_posjsonimpl->DelimiterLength(a_posjsonnode->i32NameOffset);
    size_t sizetUnits = static_cast<size_t>(a_posjsonnode->i32NameLength - 2 * i32Delimiter);
    const char16_t* szw = a_posjsonimpl->m_szwText + a_posjsonnode->i32NameOffset + i32Delimiter;
    if (std::char_traits<char16_t>::find(szw, sizetUnits, u'\\'))
    {
        return false;
    }
    *a_pszw = szw;
    *a_psizetUnits = sizetUnits;
    return true;
}

bool NameEquals(const COsJsonImpl* a_posjsonimpl, const OsJsonNode* a_posjsonnode, const std::u16string& a_wstrName)
{
    const char16_t* szw = nullptr;
    size_t sizetUnits = 0;
    if (PlainName(a_posjsonimpl, a_posjsonnode, &szw, &sizetUnits))
    {
        return sizetUnits == a_wstrName.size() &&
               std::char_traits<char16_t>::compare(szw, a_wstrName.data(), sizetUnits) == 0;
    }
    std::u16string wstr;
    return a_posjsonimpl->DecodeUnits(a_posjsonnode->i32NameOffset, a_posjsonnode->i32NameLength, &wstr) &&
           wstr == a_wstrName;
}

uint64_t NameHash(const COsJsonImpl* a_posjsonimpl, const OsJsonNode* a_posjsonnode)
{
    const char16_t* szw = nullptr;
    size_t sizetUnits = 0;
    if (PlainName(a_posjsonimpl, a_posjsonnode, &szw, &sizetUnits))
    {
        return HashUnits(szw, sizetUnits);
    }
    std::u16string wstr;
    a_posjsonimpl->DecodeUnits(a_posjsonnode->i32NameOffset, a_posjsonnode->i32NameLength, &wstr);
    return HashUnits(wstr.data(), wstr.size());
}
} // namespace

void COsJsonImpl::IndexContainer(const OsJsonNode* a_posjsonnode,
                                 const std::vector<const OsJsonNode*>& a_vposjsonnodeChild)
{
    if (a_posjsonnode->eosjsontypeKind == OS_JSONTYPE_ARRAY)
    {
        m_mapIndex[a_posjsonnode] = {m_vposjsonnodeElement.size(), a_vposjsonnodeChild.size()};
        m_vposjsonnodeElement.insert(m_vposjsonnodeElement.end(), a_vposjsonnodeChild.begin(),
                                     a_vposjsonnodeChild.end());
        return;
    }
    size_t sizetFirst = m_vjsonmemberMember.size();
    for (const OsJsonNode* posjsonnode : a_vposjsonnodeChild)
    {
        m_vjsonmemberMember.push_back({NameHash(this, posjsonnode), posjsonnode});
    }
    std::stable_sort(m_vjsonmemberMember.begin() + static_cast<std::ptrdiff_t>(sizetFirst), m_vjsonmemberMember.end(),
                     [](const JsonMember& a_jsonmember1, const JsonMember& a_jsonmember2) {
                         return a_jsonmember1.u64Hash < a_jsonmember2.u64Hash;
                     });
    m_mapIndex[a_posjsonnode] = {sizetFirst, a_vposjsonnodeChild.size()};
}

const OsJsonNode* COsJsonImpl::Member(const OsJsonNode* a_posjsonnodeObject, const std::u16string& a_wstrName) const
{
    auto it = a_posjsonnodeObject->eosjsontypeKind == OS_JSONTYPE_OBJECT ? m_mapIndex.find(a_posjsonnodeObject)
                                                                          : m_mapIndex.end();
    if (it == m_mapIndex.end())
    {
        for (const OsJsonNode* posjsonnode = a_posjsonnodeObject->posjsonnodeChild; posjsonnode;
             posjsonnode = posjsonnode->posjsonnodeNext)
        {
            if (NameEquals(this, posjsonnode, a_wstrName))
            {
                return posjsonnode;
            }
        }
        return nullptr;
    }
    auto itFirst = m_vjsonmemberMember.begin() + static_cast<std::ptrdiff_t>(it->second.sizetFirst);
    auto itEnd = itFirst + static_cast<std::ptrdiff_t>(it->second.sizetCount);
    uint64_t u64Hash = HashUnits(a_wstrName.data(), a_wstrName.size());
    for (auto itMember = std::lower_bound(itFirst, itEnd, u64Hash,
                                          [](const JsonMember& a_jsonmember, uint64_t a_u64Hash) {
                                              return a_jsonmember.u64Hash < a_u64Hash;
                                          });
         itMember != itEnd && itMember->u64Hash == u64Hash; ++itMember)
    {
        if (NameEquals(this, itMember->posjsonnode, a_wstrName))
        {
            return itMember->posjsonnode;
        }
    }
    return nullptr;
}

const OsJsonNode* COsJsonImpl::Element(const OsJsonNode* a_posjsonnodeArray, long a_lIndex) const
{
    if (a_lIndex < 0)
    {
        return nullptr;
    }
    auto it = m_mapIndex.find(a_posjsonnodeArray);
    if (it != m_mapIndex.end())
    {
        size_t sizetIndex = static_cast<size_t>(a_lIndex);
        return sizetIndex < it->second.sizetCount ? m_vposjsonnodeElement[it->second.sizetFirst + sizetIndex]
                                                  : nullptr;
    }
    const OsJsonNode* posjsonnodeElement = a_posjsonnodeArray->posjsonnodeChild;
    for (long l = 0; posjsonnodeElement && l < a_lIndex; ++l)
    {
        posjsonnodeElement = posjsonnodeElement->posjsonnodeNext;
    }
    return posjsonnodeElement;
}
