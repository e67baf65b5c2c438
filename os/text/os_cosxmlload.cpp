// Loading a document: one pass over a private copy of the text that records
// elements and attributes as atoms and the declaration's properties apart.
#include "os_cosxmlimpl.h"

#include "os_coslog.h"
#include "os_cosmem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace
{
bool IsBlank(char a_ch)
{
    return a_ch == ' ' || a_ch == '\t' || a_ch == '\r' || a_ch == '\n';
}

constexpr int32_t s_lCopyBlock = 16384;

// The characters that end an element name: a blank, "/", ">" and the NUL
// that ends the text.
constexpr std::array<bool, 256> s_ablNameEnd = [] {
    std::array<bool, 256> abl{};
    abl[' '] = abl['/'] = abl['>'] = abl[0] = true;
    return abl;
}();

// Copies the text up to its first NUL or a_lMax characters and gives the
// count copied. It goes in blocks that stay in the cache between the search
// for the NUL and the copy. The target may lie before the text in the same
// buffer (a reload of the reader's own copy).
int32_t CopyToNul(char* a_szTo, const char* a_szFrom, int32_t a_lMax)
{
    int32_t lDone = 0;
    while (lDone < a_lMax)
    {
        size_t sizetBlock = static_cast<size_t>(std::min(s_lCopyBlock, a_lMax - lDone));
        const void* pvNul = std::memchr(a_szFrom + lDone, 0, sizetBlock);
        size_t sizetTake =
            pvNul ? static_cast<size_t>(static_cast<const char*>(pvNul) - (a_szFrom + lDone)) : sizetBlock;
        std::memmove(a_szTo + lDone, a_szFrom + lDone, sizetTake);
        lDone += static_cast<int32_t>(sizetTake);
        if (pvNul)
        {
            break;
        }
    }
    return lDone;
}
} // namespace

// The scanner over the copy. Every step checks the end of the text; a fault
// logs its message and makes the load give 1.
class COsXmlImpl::CParser
{
public:
    explicit CParser(COsXmlImpl* a_pimpl) : m_pimpl(a_pimpl), m_szText(a_pimpl->m_szCopy), m_lLength(a_pimpl->m_lCopyLength)
    {
    }

    bool Run();
    // The texts of elements whose CDATA run had several sections, joined,
    // each followed by a NUL; their atoms point past the document's NUL, where
    // the load puts these texts.
    const std::string& Joined() const { return m_strJoined; }

private:
    bool Fail(const char* a_szMessage, int32_t a_lPos)
    {
        OS_LOG(OS_LOG_WARNING, "XML abort...%s pos=<%d>", a_szMessage, a_lPos);
        return false;
    }
    // Offset of the next a_ch at or after a_lFrom, or -1. The copy holds no
    // NUL before its end and one at its end, which stops the scan; the
    // distances are short, where a plain loop beats a library search.
    int32_t Find(int32_t a_lFrom, char a_ch) const
    {
        if (a_lFrom >= m_lLength)
        {
            return -1;
        }
        const char* pch = m_szText + a_lFrom;
        while (*pch != a_ch && *pch)
        {
            ++pch;
        }
        return *pch ? static_cast<int32_t>(pch - m_szText) : -1;
    }
    char At(int32_t a_lPos) const { return a_lPos < m_lLength ? m_szText[a_lPos] : 0; }
    // Offset of the first "]]>" at or after a_lFrom, or -1. Each "]" is
    // checked in turn, so a third or later "]" before the ">" keeps the
    // match going; a library search for a single byte costs far less per
    // call than one for three.
    int32_t CdataEnd(int32_t a_lFrom) const
    {
        const char* pchEnd = m_szText + m_lLength;
        const char* pch = m_szText + a_lFrom;
        while (pchEnd - pch >= 3)
        {
            pch = static_cast<const char*>(std::memchr(pch, ']', static_cast<size_t>(pchEnd - pch - 2)));
            if (!pch)
            {
                break;
            }
            if (pch[1] == ']' && pch[2] == '>')
            {
                return static_cast<int32_t>(pch - m_szText);
            }
            ++pch;
        }
        return -1;
    }
    // A new atom at the open depth with the given kind, name and text.
    OsXmlAtom* NewAtom(eosxmltype a_eosxmltype, int32_t a_lName, int32_t a_lNameLength, int32_t a_lData,
                       int32_t a_lDataLength);
    // The messages of one kind of name='value' item.
    struct PropertyMessages
    {
        const char* szNoEqual;
        const char* szNoQuote;
        const char* szNoValue;
    };
    // Reads name='value' from a_lName: the name runs to the next "=", a single
    // quote must follow it and the value (not empty) runs to the next one.
    bool Property(int32_t a_lName, const PropertyMessages& a_messages, int32_t* a_plEqual, int32_t* a_plQuote);
    bool Cdata(int32_t* a_plPos);
    bool Closing(int32_t* a_plPos);
    bool Declaration(int32_t* a_plPos);
    bool StartTag(int32_t* a_plPos);

    COsXmlImpl* m_pimpl;
    const char* m_szText;
    int32_t m_lLength;
    int32_t m_lDepth = -1;
    int32_t m_alOpen[OS_XML_MAXDEPTH] = {};      // atom index of each open element
    int32_t m_alCdata[OS_XML_MAXDEPTH] = {};     // content length of its last CDATA section
    bool m_ablCdata[OS_XML_MAXDEPTH] = {};       // whether it held one
    std::string m_strJoined;
};

// Inline: the parser makes one per element and attribute.
inline OsXmlAtom* COsXmlImpl::CParser::NewAtom(eosxmltype a_eosxmltype, int32_t a_lName, int32_t a_lNameLength,
                                                int32_t a_lData, int32_t a_lDataLength)
{
    // At least the growth step, and at least double: a large first document
    // must not copy its atoms over and over.
    if (m_pimpl->m_lAtomsInUse >= m_pimpl->m_lAllocatedAtoms &&
        !m_pimpl->GrowAtoms(static_cast<int64_t>(m_pimpl->m_lAllocatedAtoms) +
                            std::max(m_pimpl->m_lGrowStep, m_pimpl->m_lAllocatedAtoms)))
    {
        return nullptr;
    }
    OsXmlAtom* posxmlatom = &m_pimpl->m_posxmlatom[m_pimpl->m_lAtomsInUse];
    *posxmlatom = OsXmlAtom{a_eosxmltype, m_lDepth,      m_pimpl->m_lAtomsInUse++, a_lName, a_lNameLength,
                            a_lData,      a_lDataLength, nullptr};
    return posxmlatom;
}

bool COsXmlImpl::CParser::Property(int32_t a_lName, const PropertyMessages& a_messages, int32_t* a_plEqual,
                                    int32_t* a_plQuote)
{
    int32_t lEqual = Find(a_lName, '=');
    if (lEqual < 0 || lEqual == a_lName)
    {
        return Fail(a_messages.szNoEqual, a_lName);
    }
    if (At(lEqual + 1) != '\'')
    {
        return Fail(a_messages.szNoQuote, lEqual + 1);
    }
    int32_t lQuote = Find(lEqual + 2, '\'');
    if (lQuote < 0 || lQuote == lEqual + 2)
    {
        return Fail(a_messages.szNoValue, lEqual + 2);
    }
    *a_plEqual = lEqual;
    *a_plQuote = lQuote;
    return true;
}

bool COsXmlImpl::CParser::Cdata(int32_t* a_plPos)
{
    int32_t lPos = *a_plPos;
    if (m_lLength - lPos < 10 || std::memcmp(m_szText + lPos, "<![CDATA[", 9) != 0)
    {
        return Fail("invalid CDATA section.", lPos);
    }
    if (m_lDepth < 0)
    {
        // Outside every element there is no element to hold the text.
        return Fail("invalid CDATA section.", lPos);
    }
    int32_t lStart = lPos + 9;
    int32_t lEnd = CdataEnd(lStart);
    if (lEnd < 0)
    {
        // The element stays open, so the nesting check at the end refuses the text.
        *a_plPos = m_lLength;
        return true;
    }
    // Sections back to back are one text: a value holding "]]>" is written
    // as the end of one section after "]]" and a new one before ">".
    int32_t lNext = lEnd + 3;
    size_t sizetJoined = m_strJoined.size();
    bool blJoined = false;
    while (m_lLength - lNext >= 9 && std::memcmp(m_szText + lNext, "<![CDATA[", 9) == 0)
    {
        int32_t lMore = lNext + 9;
        int32_t lMoreEnd = CdataEnd(lMore);
        if (lMoreEnd < 0)
        {
            break; // read from here as a section without its end
        }
        if (!blJoined)
        {
            m_strJoined.append(m_szText + lStart, static_cast<size_t>(lEnd - lStart));
            blJoined = true;
        }
        m_strJoined.append(m_szText + lMore, static_cast<size_t>(lMoreEnd - lMore));
        lNext = lMoreEnd + 3;
    }
    OsXmlAtom* posxmlatom = &m_pimpl->m_posxmlatom[m_alOpen[m_lDepth]];
    if (blJoined)
    {
        int64_t i64Data = static_cast<int64_t>(m_lLength) + 1 + static_cast<int64_t>(sizetJoined);
        if (static_cast<int64_t>(m_lLength) + 1 + static_cast<int64_t>(m_strJoined.size()) + 1 >= INT32_MAX)
        {
            return Fail("out of memory.", lPos);
        }
        posxmlatom->szData = static_cast<int32_t>(i64Data);
        m_alCdata[m_lDepth] = static_cast<int32_t>(m_strJoined.size() - sizetJoined);
        m_strJoined.push_back(0);
    }
    else
    {
        posxmlatom->szData = lStart;
        m_alCdata[m_lDepth] = lEnd - lStart;
    }
    m_ablCdata[m_lDepth] = true;
    *a_plPos = lNext;
    return true;
}

bool COsXmlImpl::CParser::Closing(int32_t* a_plPos)
{
    int32_t lPos = *a_plPos;
    if (m_lDepth < 0)
    {
        return Fail("more closing tags than opens.", lPos);
    }
    int32_t lName = lPos + 2;
    OsXmlAtom* posxmlatom = &m_pimpl->m_posxmlatom[m_alOpen[m_lDepth]];
    // A closing name that begins with the open name closes it. The usual
    // closing tag is the open name and ">": an open name holds no ">", so
    // that ">" is the first one and the general checks below would pass.
    auto same = [this, posxmlatom, lName]() {
        return std::memcmp(m_szText + posxmlatom->szName, m_szText + lName,
                           static_cast<size_t>(posxmlatom->lName)) == 0;
    };
    int32_t lGreater = lName + posxmlatom->lName;
    bool blSame = lGreater < m_lLength && m_szText[lGreater] == '>' && same();
    if (!blSame)
    {
        lGreater = Find(lName, '>');
        if (lGreater < 0 || lGreater == lName)
        {
            return Fail("didn't find '>' in closing tag. ", lPos);
        }
        if (lName + posxmlatom->lName >= m_lLength)
        {
            return Fail("ran out of buffer. ", lPos);
        }
        blSame = same();
    }
    if (!blSame)
    {
        OS_LOG(OS_LOG_WARNING, "XML abort...tags out of synch (closing doesn't match opening) %d %d %d %.64s",
               posxmlatom->szName, lName, m_lLength, m_szText);
        return false;
    }
    m_pimpl->m_plAfter[posxmlatom->lIndex] = m_pimpl->m_lAtomsInUse;
    if (m_ablCdata[m_lDepth])
    {
        posxmlatom->lData = m_alCdata[m_lDepth];
    }
    else
    {
        posxmlatom->lData = lPos > posxmlatom->szData ? lPos - posxmlatom->szData : 0;
    }
    --m_lDepth;
    *a_plPos = lGreater + 1;
    return true;
}

bool COsXmlImpl::CParser::Declaration(int32_t* a_plPos)
{
    int32_t lPos = *a_plPos;
    // The declaration's own name, a blank and the first property's name form
    // one property name ("xml version").
    int32_t lName = lPos + 2;
    for (;;)
    {
        if (m_pimpl->m_lPrologInUse >= m_pimpl->m_lAllocatedProlog && !m_pimpl->GrowProlog())
        {
            return Fail("out of memory.", lPos);
        }
        static const PropertyMessages s_messages = {"didn't find '=' in property name.", "expected single quote.",
                                                    "didn't find ending single quote in property."};
        int32_t lEqual;
        int32_t lQuote;
        if (!Property(lName, s_messages, &lEqual, &lQuote))
        {
            return false;
        }
        int32_t lValue = lEqual + 2;
        OsXmlAtom* posxmlatom = &m_pimpl->m_posxmlatomProlog[m_pimpl->m_lPrologInUse];
        posxmlatom->eosxmltype = OS_XML_TYPE_PROPERTY;
        posxmlatom->lDepth = 0;
        posxmlatom->lIndex = m_pimpl->m_lPrologInUse++;
        posxmlatom->szName = lName;
        posxmlatom->lName = lEqual - lName;
        posxmlatom->szData = lValue;
        posxmlatom->lData = lQuote - lValue;
        if (At(lQuote + 1) == ' ')
        {
            lName = lQuote + 2;
            continue;
        }
        if (At(lQuote + 1) != '?')
        {
            return Fail("expected '?' character.", lQuote + 1);
        }
        if (At(lQuote + 2) != '>')
        {
            return Fail("expected '>'.", lQuote + 2);
        }
        lPos = lQuote + 3;
        break;
    }
    while (lPos < m_lLength && (m_szText[lPos] == ' ' || m_szText[lPos] == '\t' || m_szText[lPos] == '\n'))
    {
        ++lPos;
    }
    *a_plPos = lPos;
    return true;
}

bool COsXmlImpl::CParser::StartTag(int32_t* a_plPos)
{
    int32_t lPos = *a_plPos;
    if (++m_lDepth >= OS_XML_MAXDEPTH)
    {
        return Fail("exceeded max tag depth.", lPos);
    }
    int32_t lName = lPos + 1;
    // The NUL after the text ends the name too (the text holds no other).
    const char* pchEnd = m_szText + lName;
    while (!s_ablNameEnd[static_cast<unsigned char>(*pchEnd)])
    {
        ++pchEnd;
    }
    int32_t lEnd = static_cast<int32_t>(pchEnd - m_szText);
    if (lEnd == lName || lEnd >= m_lLength)
    {
        return Fail("can't find ' ' or '>' or '/>' in tag.", lPos);
    }
    OsXmlAtom* posxmlatom = NewAtom(OS_XML_TYPE_TAG, lName, lEnd - lName, 0, 0);
    if (!posxmlatom)
    {
        return Fail("out of memory.", lPos);
    }
    int32_t lElement = posxmlatom->lIndex;
    m_alOpen[m_lDepth] = lElement;
    m_ablCdata[m_lDepth] = false;

    int32_t lAt = lEnd;
    while (At(lAt) == ' ')
    {
        // An attribute: name='value'. A blank before ">" starts another
        // attribute, whose name then runs to the next "=".
        int32_t lAttribute = lAt + 1;
        static const PropertyMessages s_messages = {
            "can't find '=' in property.", "can't find ' after '=' in property (spaces after = not allowed).",
            "can't find closing ' in property data. "};
        int32_t lEqual;
        int32_t lQuote;
        if (!Property(lAttribute, s_messages, &lEqual, &lQuote))
        {
            return false;
        }
        int32_t lValue = lEqual + 2;
        if (!NewAtom(OS_XML_TYPE_PROPERTY, lAttribute, lEqual - lAttribute, lValue, lQuote - lValue))
        {
            return Fail("out of memory.", lAttribute);
        }
        lAt = lQuote + 1;
    }
    posxmlatom = &m_pimpl->m_posxmlatom[lElement]; // the array may have moved
    if (At(lAt) == '>')
    {
        posxmlatom->szData = lAt + 1;
        *a_plPos = lAt + 1;
        return true;
    }
    if (At(lAt) == '/')
    {
        // Self-closing; the character after "/" is not examined.
        int32_t lNext = lAt + 2 < m_lLength ? lAt + 2 : m_lLength;
        posxmlatom->szData = lNext;
        posxmlatom->lData = 0;
        m_pimpl->m_plAfter[lElement] = m_pimpl->m_lAtomsInUse;
        --m_lDepth;
        *a_plPos = lNext;
        return true;
    }
    return Fail("expected closing bracket '>' or '/>'. ", lAt);
}

bool COsXmlImpl::CParser::Run()
{
    int32_t lPos = 0;
    while (lPos < m_lLength)
    {
        int32_t lLess = Find(lPos, '<');
        if (lLess < 0)
        {
            break;
        }
        lPos = lLess;
        bool blOk;
        switch (At(lPos + 1))
        {
            case '!': blOk = Cdata(&lPos); break;
            case '/': blOk = Closing(&lPos); break;
            case '?': blOk = Declaration(&lPos); break;
            default: blOk = StartTag(&lPos); break;
        }
        if (!blOk)
        {
            return false;
        }
    }
    if (m_lDepth != -1)
    {
        OS_LOG(OS_LOG_WARNING, "XML abort...nesting problem in document.");
        return false;
    }
    return true;
}

namespace
{
// A tracked block of a_i64Count records holding the first a_lKeep records of
// a_pOld, or null (a_pOld unchanged) when the size is out of range or the
// allocation fails.
template <typename T>
T* GrowCopy(const T* a_pOld, int32_t a_lKeep, int64_t a_i64Count)
{
    if (a_i64Count >= INT32_MAX / static_cast<int64_t>(sizeof(T)))
    {
        return nullptr;
    }
    auto p = static_cast<T*>(OS_MEM_ALLOC(static_cast<size_t>(a_i64Count) * sizeof(T)));
    if (p && a_pOld)
    {
        std::memcpy(p, a_pOld, static_cast<size_t>(a_lKeep) * sizeof(T));
    }
    return p;
}

// Replaces an array with a larger copy; false (array unchanged) when that fails.
template <typename T>
bool GrowArray(T** a_pp, int32_t a_lKeep, int64_t a_i64Count)
{
    T* p = GrowCopy(*a_pp, a_lKeep, a_i64Count);
    if (!p)
    {
        return false;
    }
    if (*a_pp)
    {
        OS_MEM_FREE(*a_pp);
    }
    *a_pp = p;
    return true;
}
} // namespace

bool COsXmlImpl::GrowAtoms(int64_t a_i64Capacity)
{
    // One spare atom record beyond the capacity stays zero. Both arrays are
    // made before either is replaced, so a failure leaves them as they were.
    OsXmlAtom* posxmlatom = GrowCopy(m_posxmlatom, m_lAllocatedAtoms, a_i64Capacity + 1);
    int32_t* plAfter = posxmlatom ? GrowCopy(m_plAfter, m_lAllocatedAtoms, a_i64Capacity + 1) : nullptr;
    if (!plAfter)
    {
        if (posxmlatom)
        {
            OS_MEM_FREE(posxmlatom);
        }
        return false;
    }
    if (m_posxmlatom)
    {
        OS_MEM_FREE(m_posxmlatom);
        OS_MEM_FREE(m_plAfter);
    }
    m_posxmlatom = posxmlatom;
    m_plAfter = plAfter;
    m_lAllocatedAtoms = static_cast<int32_t>(a_i64Capacity);
    return true;
}

bool COsXmlImpl::GrowProlog()
{
    int64_t i64Capacity = static_cast<int64_t>(m_lAllocatedProlog) + 8;
    if (!GrowArray(&m_posxmlatomProlog, m_lAllocatedProlog, i64Capacity))
    {
        return false;
    }
    m_lAllocatedProlog = static_cast<int32_t>(i64Capacity);
    return true;
}

bool COsXmlImpl::PlaceJoined(const std::string& a_strJoined)
{
    if (a_strJoined.empty())
    {
        return true;
    }
    // The joined texts go after the document's NUL; the copy grows when its
    // spare room (capacity plus one byte) cannot take them.
    int64_t i64Need = static_cast<int64_t>(m_lCopyLength) + 1 + static_cast<int64_t>(a_strJoined.size());
    if (i64Need > static_cast<int64_t>(m_lCopyCapacity) + 1)
    {
        int64_t i64Capacity = i64Need + m_lGrowStep;
        char* szCopy = i64Capacity < INT32_MAX ? static_cast<char*>(OS_MEM_ALLOC(static_cast<size_t>(i64Capacity) + 1))
                                               : nullptr;
        if (!szCopy)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
            return false;
        }
        std::memcpy(szCopy, m_szCopy, static_cast<size_t>(m_lCopyLength) + 1);
        OS_MEM_FREE(m_szCopy);
        m_szCopy = szCopy;
        m_lCopyCapacity = static_cast<int32_t>(i64Capacity);
    }
    std::memcpy(m_szCopy + m_lCopyLength + 1, a_strJoined.data(), a_strJoined.size());
    return true;
}

void COsXmlImpl::Abort()
{
    // The reader then holds no document; its state is left as it was.
    if (m_szCopy)
    {
        OS_MEM_FREE(m_szCopy);
        m_szCopy = nullptr;
    }
    m_lCopyCapacity = 0;
    m_lCopyLength = 0;
    if (m_posxmlatom)
    {
        std::memset(m_posxmlatom, 0, static_cast<size_t>(m_lAllocatedAtoms + 1) * sizeof(OsXmlAtom));
    }
    m_lAtomsInUse = 0;
    m_lPrologInUse = 0;
    m_lCurrentNode = 0;
    std::memset(m_aposxmlatomNode, 0, sizeof(m_aposxmlatomNode));
}

EOSSTS COsXmlImpl::Load(const char* a_szDocument, int32_t a_lDocumentLength)
{
    if (!a_szDocument)
    {
        OS_LOG(OS_LOG_WARNING, "a_szDocument is null...");
        return OS_STS_FAILURE;
    }
    if (a_lDocumentLength < 7)
    {
        OS_LOG(OS_LOG_WARNING, "a_lDocumentLength is too small...");
        return OS_STS_FAILURE;
    }
    // The text may be the copy of an earlier load (a walk's own text), so the
    // leading blanks are found before anything is cleared. A NUL is no blank,
    // so they end at the end of the text too.
    int32_t lBlanks = 0;
    while (lBlanks < a_lDocumentLength && IsBlank(a_szDocument[lBlanks]))
    {
        ++lBlanks;
    }

    m_lAtomsInUse = 0;
    m_lPrologInUse = 0;
    m_lCurrentNode = 0;
    std::memset(m_aposxmlatomNode, 0, sizeof(m_aposxmlatomNode));
    // Atoms are zeroed as they are created; the record after the last one
    // reads as zero (kind 0, depth 0).
    if (m_posxmlatom)
    {
        m_posxmlatom[0] = OsXmlAtom{};
    }
    if (m_posxmlatomProlog)
    {
        std::memset(m_posxmlatomProlog, 0, static_cast<size_t>(m_lAllocatedProlog) * sizeof(OsXmlAtom));
    }

    // The copy stays while it is larger than the text, so that reloading
    // documents of similar size allocates nothing. When it is larger than
    // the given length, the text is measured while it is copied, saving a
    // pass over it.
    const bool blCopied = m_szCopy && m_lCopyCapacity > a_lDocumentLength - lBlanks;
    int32_t lCopy =
        blCopied ? CopyToNul(m_szCopy, a_szDocument + lBlanks, a_lDocumentLength - lBlanks)
                 : static_cast<int32_t>(strnlen(a_szDocument, static_cast<size_t>(a_lDocumentLength))) - lBlanks;
    if (!blCopied && (!m_szCopy || m_lCopyCapacity <= lCopy))
    {
        int64_t i64Capacity = static_cast<int64_t>(lCopy) + m_lGrowStep;
        char* szCopy = i64Capacity < INT32_MAX ? static_cast<char*>(OS_MEM_ALLOC(static_cast<size_t>(i64Capacity) + 1))
                                               : nullptr;
        if (!szCopy)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
            Abort();
            return OS_STS_BUFFERTOOSMALL;
        }
        std::memmove(szCopy, a_szDocument + lBlanks, static_cast<size_t>(lCopy));
        if (m_szCopy)
        {
            OS_MEM_FREE(m_szCopy);
        }
        m_szCopy = szCopy;
        m_lCopyCapacity = static_cast<int32_t>(i64Capacity);
        // A new or larger text: size the atom array once for it (every
        // element has a "<" and every attribute a "=") instead of growing it
        // step by step while parsing.
        int64_t i64Atoms = std::count_if(m_szCopy, m_szCopy + lCopy, [](char a_ch) { return a_ch == '<' || a_ch == '='; });
        if (i64Atoms > m_lAllocatedAtoms)
        {
            GrowAtoms(i64Atoms);
        }
    }
    else if (!blCopied)
    {
        std::memmove(m_szCopy, a_szDocument + lBlanks, static_cast<size_t>(lCopy));
    }
    m_szCopy[lCopy] = 0;
    m_lCopyLength = lCopy;
    if (m_szCopy[0] != '<')
    {
        OS_LOG(OS_LOG_WARNING, "XML abort...first char not <");
        Abort();
        return OS_STS_FAILURE;
    }
    CParser parser(this);
    if (!parser.Run() || !PlaceJoined(parser.Joined()))
    {
        Abort();
        return OS_STS_FAILURE;
    }
    if (m_posxmlatom)
    {
        m_posxmlatom[m_lAtomsInUse] = OsXmlAtom{}; // the spare record beyond the last one
    }
    m_lCurrentNode = 0;
    m_aposxmlatomNode[0] = m_lAtomsInUse > 0 ? &m_posxmlatom[0] : nullptr;
    m_lState = 2;
    return OS_STS_SUCCESS;
}
