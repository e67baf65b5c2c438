// Packing an XML text into byte tokens with the reader's cursor, and
// unpacking a token stream from outside back into indented XML.
#include "os_cosxmlpack.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmlcdata.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace
{
// Bytes of the dictionary before its closing empty string; 0 without one.
size_t DictionaryLength(const char* a_szDictionary)
{
    if (!a_szDictionary)
    {
        return 0;
    }
    size_t sizet = 0;
    // Each step jumps over one entry and its NUL, so a lone NUL where an entry should start ends
    // the walk. For "ab", "cde" and the closing empty string the offset goes 0, 3, 7, and 7 is
    // returned.
    while (a_szDictionary[sizet])
    {
        sizet += std::strlen(a_szDictionary + sizet) + 1;
    }
    return sizet;
}

// The offset of the dictionary entry equal to the text, or -1.
int64_t DictionaryFind(const char* a_szDictionary, const char* a_szText)
{
    // An empty text is refused up front because an empty string marks the end of the dictionary.
    // Item then writes it inline.
    if (!a_szDictionary || !*a_szText)
    {
        return -1;
    }
    // The search is linear and the first match wins, so a duplicate entry further on is not used.
    // The offset found is a byte position, not an entry index.
    for (size_t sizet = 0; a_szDictionary[sizet]; sizet += std::strlen(a_szDictionary + sizet) + 1)
    {
        if (std::strcmp(a_szDictionary + sizet, a_szText) == 0)
        {
            return static_cast<int64_t>(sizet);
        }
    }
    return -1;
}

// A number travels as a number only when its text is the canonical decimal
// form of a 32-bit value ("0", no sign but a leading minus, no leading zero,
// no blank): anything else unpacks to other text ("007", "+5", " 5",
// 5000000000) and stays text. a_pi64Value receives the value.
bool CanonicalNumber(const char* a_szText, int64_t* a_pi64Value)
{
    const char* sz = a_szText;
    bool blNegative = *sz == '-';
    if (blNegative)
    {
        ++sz;
    }
    // A lone "-" and an empty text both stop here, since the character looked at is then the NUL.
    // "0" passes, while "-0" fails because it would come back as "0".
    if (*sz < '0' || *sz > '9' || (*sz == '0' && (sz[1] || blNegative)))
    {
        return false;
    }
    int64_t i64 = 0;
    for (; *sz; ++sz)
    {
        if (*sz < '0' || *sz > '9')
        {
            return false;
        }
        i64 = i64 * 10 + (*sz - '0');
        // The bound is tested after every digit, so the 64-bit value cannot overflow however long
        // the text is. The two limits are those of int32_t and uint32_t, matching the "%d" and
        // "%u" the unpacker prints with.
        if (i64 > (blNegative ? 2147483648LL : 4294967295LL))
        {
            return false;
        }
    }
    *a_pi64Value = blNegative ? -i64 : i64;
    return true;
}

// The packed buffer: every piece goes in whole or the pack fails.
class CPackWriter
{
public:
    // The writer borrows the buffer; OsXmlPack allocates it and frees it on failure.
    CPackWriter(uint8_t* a_pu8, uint32_t a_u32Capacity) : m_pu8(a_pu8), m_u32Capacity(a_u32Capacity) {}

    bool Put(const void* a_pv, size_t a_sizet)
    {
        // m_u32Used stays at or below m_u32Capacity, so this subtraction cannot wrap, whereas
        // adding the size to m_u32Used could. A piece that does not fit leaves the buffer and the
        // count untouched.
        if (a_sizet > m_u32Capacity - m_u32Used)
        {
            OS_LOG(OS_LOG_ERROR, "overflow...");
            return false;
        }
        std::memcpy(m_pu8 + m_u32Used, a_pv, a_sizet);
        m_u32Used += static_cast<uint32_t>(a_sizet);
        return true;
    }
    bool Code(uint8_t a_u8Code) { return Put(&a_u8Code, 1); }
    // A name or text inline (code byte, text, NUL) or as a dictionary word.
    bool Item(uint8_t a_u8Inline, uint8_t a_u8Dict, const char* a_szText, const char* a_szDictionary)
    {
        int64_t i64Offset = DictionaryFind(a_szDictionary, a_szText);
        // The offset shares a 16-bit word with the four-bit code, so it has to fit in the upper
        // twelve bits. A match too far into the dictionary fails the pack; it does not fall back
        // to the inline form.
        if (i64Offset >= static_cast<int64_t>(OS_XML_PACK_MAXOFFSET))
        {
            OS_LOG(OS_LOG_ERROR, "offset overflow...");
            return false;
        }
        if (i64Offset >= 0)
        {
            // The code sits in the low four bits and the low byte goes first, so the reader finds
            // it in the first byte as with one-byte codes. Offset 0x123 with code 0xC, for
            // instance, gives 0x123C, stored as 3C 12.
            uint16_t u16 = static_cast<uint16_t>((i64Offset << 4) | a_u8Dict);
            uint8_t au8[2] = {static_cast<uint8_t>(u16), static_cast<uint8_t>(u16 >> 8)};
            return Put(au8, 2);
        }
        // The added 1 sends the NUL along, which InlineString needs to find the end of the text.
        return Code(a_u8Inline) && Put(a_szText, std::strlen(a_szText) + 1);
    }
    // Stores a value in the fewest bytes that hold its magnitude, with the sign carried by the
    // token code. The caller has to keep the value within the range CanonicalNumber accepts,
    // because just 32 bits are kept.
    bool Number(int64_t a_i64)
    {
        uint32_t u32 = static_cast<uint32_t>(a_i64);
        uint32_t u32Bytes = 4;
        // Magnitude is enough to choose the size for negative values too, as the bytes left out
        // are then all 0xFF and the unpacker fills them in. -200 is 0xFFFFFF38, has magnitude 200
        // and travels as the single byte 38.
        uint64_t u64Magnitude = a_i64 < 0 ? static_cast<uint64_t>(-a_i64) : static_cast<uint64_t>(a_i64);
        if (u64Magnitude <= 0xFF)
        {
            u32Bytes = 1;
        }
        else if (u64Magnitude <= 0xFFFF)
        {
            u32Bytes = 2;
        }
        else if (u64Magnitude <= 0xFFFFFF)
        {
            u32Bytes = 3;
        }
        uint8_t au8[5];
        // This sum relies on the codes for one to four bytes being consecutive within the unsigned
        // and within the negative group.
        au8[0] = static_cast<uint8_t>((a_i64 < 0 ? OS_XML_PACKTOKEN_NINT8 : OS_XML_PACKTOKEN_UINT8) + u32Bytes - 1);
        for (uint32_t ii = 0; ii < u32Bytes; ++ii)
        {
            // Shifting puts the low byte first whatever the byte order of the machine: 300 becomes
            // 2C 01.
            au8[1 + ii] = static_cast<uint8_t>(u32 >> (8 * ii));
        }
        return Put(au8, 1 + u32Bytes);
    }
    uint32_t Used() const { return m_u32Used; }

private:
    uint8_t* m_pu8;
    uint32_t m_u32Capacity;
    uint32_t m_u32Used = 0;
};

// Packs the element under the cursor and everything below it; the cursor
// ends where it started.
bool PackElement(COsXml* a_posxml, CPackWriter* a_pwriter, const char* a_szDictionary, uint32_t a_u32Depth)
{
    char szName[OS_XML_PACK_MAXNAME];
    if (a_posxml->NodeGetName(szName, sizeof(szName)) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "name too long...");
        return false;
    }
    // The root has depth 0, so the deepest level accepted is OS_XML_PACK_MAXDEPTH - 1. That
    // matches the number of names CUnpacker can hold open, so the two limits must change together.
    if (a_u32Depth >= OS_XML_PACK_MAXDEPTH)
    {
        OS_LOG(OS_LOG_ERROR, "too deep...<%s>", szName);
        return false;
    }
    // The checks above return without a pop because nothing has been pushed yet. From here on
    // every path must reach the NodePop at the end.
    if (a_posxml->NodePush() != OS_STS_SUCCESS)
    {
        return false;
    }
    bool blOk;
    // An element with a child is written as a tag with an end token, one without as a leaf.
    // NodeGetData is called just for leaves, so text standing beside child elements does not enter
    // the stream.
    if (a_posxml->NodeChild() == OS_STS_SUCCESS)
    {
        blOk = a_pwriter->Item(OS_XML_PACKTOKEN_TAG_NAME, OS_XML_PACKTOKEN_TAG_DICT, szName, a_szDictionary);
        while (blOk)
        {
            // The recursive call leaves the cursor on the child it was given, which is what lets
            // NodeNext go on to that child's sibling.
            blOk = PackElement(a_posxml, a_pwriter, a_szDictionary, a_u32Depth + 1);
            if (a_posxml->NodeNext() != OS_STS_SUCCESS)
            {
                break;
            }
        }
        // The end token is what closes a tag when unpacking. A leaf gets none, since its value
        // token closes it.
        blOk = blOk && a_pwriter->Code(OS_XML_PACKTOKEN_TAG_END);
    }
    else
    {
        // Without a child the pushed level still points at the element.
        char szText[OS_XML_PACK_MAXTEXT];
        int64_t i64 = 0;
        blOk = a_pwriter->Item(OS_XML_PACKTOKEN_LEAF_NAME, OS_XML_PACKTOKEN_LEAF_DICT, szName, a_szDictionary);
        // A leaf must be followed by exactly one value token, even when its text is empty; the
        // empty text goes out as an inline text of just a NUL.
        if (blOk && a_posxml->NodeGetData(szText, sizeof(szText)) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "text too long...<%s>", szName);
            blOk = false;
        }
        if (blOk)
        {
            // The number test comes first, so a text such as "42" is stored as a number even if
            // the dictionary holds it.
            blOk = CanonicalNumber(szText, &i64) ? a_pwriter->Number(i64)
                                                 : a_pwriter->Item(OS_XML_PACKTOKEN_TEXT, OS_XML_PACKTOKEN_TEXT_DICT,
                                                                   szText, a_szDictionary);
        }
    }
    // The pop also runs after a failure, so the caller's cursor position is restored either way.
    a_posxml->NodePop();
    return blOk;
}

// The unpacked text: a fixed buffer that every append checks.
class CUnpackWriter
{
public:
    // The buffer must hold OS_XML_PACK_OUTPUT bytes, the size Put checks against. Writing the NUL
    // at once makes it a valid string even if nothing is ever appended.
    explicit CUnpackWriter(char* a_sz) : m_sz(a_sz) { m_sz[0] = 0; }

    bool Put(const char* a_sz, size_t a_sizet)
    {
        // Equality is refused as well, because one byte must remain for the NUL. This keeps
        // m_sizetUsed below the buffer size, so the subtraction cannot wrap.
        if (a_sizet >= OS_XML_PACK_OUTPUT - m_sizetUsed)
        {
            OS_LOG(OS_LOG_ERROR, "overflow...");
            return false;
        }
        std::memcpy(m_sz + m_sizetUsed, a_sz, a_sizet);
        m_sizetUsed += a_sizet;
        m_sz[m_sizetUsed] = 0;
        return true;
    }
    bool Put(const char* a_sz) { return Put(a_sz, std::strlen(a_sz)); }
    bool Tabs(uint32_t a_u32Count)
    {
        // OS_XML_PACK_MAXINDENT must not exceed the number of tabs here, or Put would read past
        // the literal. Deeper elements stay at that indent.
        static const char s_szTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        return Put(s_szTabs, a_u32Count < OS_XML_PACK_MAXINDENT ? a_u32Count : OS_XML_PACK_MAXINDENT);
    }
    // The text as one or more CDATA sections.
    bool Cdata(const char* a_sz, size_t a_sizet)
    {
        std::string strCdata;
        OsXmlAppendCdata(&strCdata, std::string_view(a_sz, a_sizet));
        return Put(strCdata.data(), strCdata.size());
    }
    void DropFinalNewline()
    {
        if (m_sizetUsed && m_sz[m_sizetUsed - 1] == '\n')
        {
            m_sz[--m_sizetUsed] = 0;
        }
    }

private:
    char* m_sz;
    size_t m_sizetUsed = 0;
};

// A name the unpacker may write as a tag: short, and without blanks,
// controls or characters that would start or end markup.
bool NameIsSafe(const char* a_sz, size_t a_sizet)
{
    if (!a_sizet || a_sizet >= OS_XML_PACK_MAXNAME)
    {
        return false;
    }
    for (size_t sizet = 0; sizet < a_sizet; ++sizet)
    {
        unsigned char uch = static_cast<unsigned char>(a_sz[sizet]);
        // The comparison with the blank has to come before strchr, which would also match a NUL
        // against the end of its list. Bytes from 0x80 up pass, so names in UTF-8 are accepted.
        if (uch <= ' ' || uch == 0x7F || std::strchr("<>&'\"/=!?", uch))
        {
            return false;
        }
    }
    return true;
}

// Reads tokens from outside; every read is checked against the stream's end
// and every offset against the dictionary.
class CUnpacker
{
public:
    // Stream, dictionary and output buffer are borrowed and must outlive the object. A null
    // dictionary has length 0, which makes DictionaryString refuse every offset.
    CUnpacker(const uint8_t* a_pu8, uint32_t a_u32Length, const char* a_szDictionary, char* a_szOut,
              uint32_t a_u32Indent)
        : m_pu8(a_pu8), m_u32Length(a_u32Length), m_szDictionary(a_szDictionary),
          m_sizetDictionary(DictionaryLength(a_szDictionary)), m_writer(a_szOut),
          m_u32Indent(a_u32Indent < OS_XML_PACK_MAXINDENT ? a_u32Indent : OS_XML_PACK_MAXINDENT)
    {
    }

    enum class Outcome
    {
        Done,
        Damaged,  // the output is dropped
        Underflow // the output built so far is kept
    };

    Outcome Run()
    {
        // Each turn handles one token, and the handler moves m_u32Pos past it. The handlers rely
        // on m_u32Pos being below m_u32Length when they are called.
        while (m_u32Pos < m_u32Length)
        {
            // The upper four bits belong to the offset in a dictionary word, so they are masked
            // off before the code is compared.
            uint8_t u8Code = m_pu8[m_u32Pos] & 0x0F;
            bool blOk;
            switch (u8Code)
            {
            case OS_XML_PACKTOKEN_TAG_NAME:
            case OS_XML_PACKTOKEN_TAG_DICT:
            case OS_XML_PACKTOKEN_LEAF_NAME:
            case OS_XML_PACKTOKEN_LEAF_DICT: blOk = Open(u8Code); break;
            case OS_XML_PACKTOKEN_TAG_END:
                if (!m_u32Open)
                {
                    OS_LOG(OS_LOG_ERROR, "OS_XML_PACKTOKEN_TAG_END underflow...");
                    return Outcome::Underflow;
                }
                // The end token is a single byte and CloseElement does not move the position, so
                // it is skipped here.
                ++m_u32Pos;
                blOk = CloseElement();
                break;
            default:
                // Codes that are neither names nor the end token, up to OS_XML_PACKTOKEN_NINT32,
                // are taken as values and go to Text.
                if (u8Code > OS_XML_PACKTOKEN_NINT32)
                {
                    OS_LOG(OS_LOG_ERROR, "unknown token...%u", u8Code);
                    return Outcome::Damaged;
                }
                if (!m_u32Open)
                {
                    OS_LOG(OS_LOG_ERROR, "iAutoEndTag underflow...");
                    return Outcome::Underflow;
                }
                blOk = Text(u8Code);
                break;
            }
            if (!blOk)
            {
                return Outcome::Damaged;
            }
        }
        // A stream cut off between two tokens passes the checks within the tokens, and is noticed
        // here by the elements still open.
        if (m_u32Open)
        {
            OS_LOG(OS_LOG_ERROR, "stream ends inside <%.*s>...", static_cast<int>(m_aname[m_u32Open - 1].sizet),
                   m_aname[m_u32Open - 1].sz);
            return Outcome::Damaged;
        }
        m_writer.DropFinalNewline();
        return Outcome::Done;
    }

private:
    // An open element. The pointer leads into the stream or the dictionary, with no copy made.
    struct Name
    {
        const char* sz;
        size_t sizet;
        bool blLeaf;
    };

    // A NUL-terminated string of the stream at the position, after the code byte.
    bool InlineString(const char** a_psz, size_t* a_psizet)
    {
        uint32_t u32Start = m_u32Pos + 1;
        // If the code byte is the last of the stream, u32Start equals m_u32Length and the search
        // is skipped. Otherwise it stops at the stream's end.
        const void* pvNul = u32Start < m_u32Length ? std::memchr(m_pu8 + u32Start, 0, m_u32Length - u32Start) : nullptr;
        if (!pvNul)
        {
            OS_LOG(OS_LOG_ERROR, "unterminated string at %u...", m_u32Pos);
            return false;
        }
        *a_psz = reinterpret_cast<const char*>(m_pu8 + u32Start);
        *a_psizet = static_cast<size_t>(static_cast<const uint8_t*>(pvNul) - (m_pu8 + u32Start));
        // Steps over code, text and NUL: a token at 4 holding "ab" starts its text at 5 and leaves
        // the position at 8.
        m_u32Pos = u32Start + static_cast<uint32_t>(*a_psizet) + 1;
        return true;
    }
    // A dictionary string named by the 16-bit word at the position.
    bool DictionaryString(const char** a_psz, size_t* a_psizet)
    {
        if (m_u32Length - m_u32Pos < 2)
        {
            OS_LOG(OS_LOG_ERROR, "truncated token at %u...", m_u32Pos);
            return false;
        }
        // Reverses the word built by Item: 3C 12 reads as 0x123C, and the shift drops the code to
        // leave 0x123.
        uint32_t u32Offset = (m_pu8[m_u32Pos] | (static_cast<uint32_t>(m_pu8[m_u32Pos + 1]) << 8)) >> 4;
        // The bound guarantees that strlen finds a NUL inside the dictionary. An offset into the
        // middle of an entry is accepted and yields the rest of that entry.
        if (u32Offset >= m_sizetDictionary)
        {
            OS_LOG(OS_LOG_ERROR, "dictionary offset %u out of range...", u32Offset);
            return false;
        }
        *a_psz = m_szDictionary + u32Offset;
        *a_psizet = std::strlen(*a_psz);
        m_u32Pos += 2;
        return true;
    }
    // Open calls this before counting the new element, while CloseElement subtracts 1 because its
    // element is still counted. With a base indent of 1, a second-level tag thus gets two tabs at
    // both ends.
    uint32_t Indent() const { return m_u32Indent + m_u32Open; }

    bool Open(uint8_t a_u8Code)
    {
        if (m_u32Open && m_aname[m_u32Open - 1].blLeaf)
        {
            OS_LOG(OS_LOG_ERROR, "element inside a leaf at %u...", m_u32Pos);
            return false;
        }
        // This must precede the store into m_aname below, which has no check of its own.
        if (m_u32Open == OS_XML_PACK_MAXDEPTH)
        {
            OS_LOG(OS_LOG_ERROR, "more than %u open elements...", OS_XML_PACK_MAXDEPTH);
            return false;
        }
        Name name{};
        bool blDict = a_u8Code == OS_XML_PACKTOKEN_TAG_DICT || a_u8Code == OS_XML_PACKTOKEN_LEAF_DICT;
        if (!(blDict ? DictionaryString(&name.sz, &name.sizet) : InlineString(&name.sz, &name.sizet)))
        {
            return false;
        }
        if (!NameIsSafe(name.sz, name.sizet))
        {
            OS_LOG(OS_LOG_ERROR, "bad element name...");
            return false;
        }
        // The comparison relies on both leaf codes being numbered above both tag codes.
        name.blLeaf = a_u8Code >= OS_XML_PACKTOKEN_LEAF_NAME;
        // A leaf gets no newline after its opening tag, so that its value and closing tag follow
        // on the same line and no blanks are added to the text.
        bool blOk = m_writer.Tabs(Indent()) && m_writer.Put("<") && m_writer.Put(name.sz, name.sizet) &&
                    m_writer.Put(name.blLeaf ? ">" : ">\n");
        m_aname[m_u32Open++] = name;
        return blOk;
    }

    bool CloseElement()
    {
        const Name& name = m_aname[m_u32Open - 1];
        // A leaf is closed by its value in Text, so an end token arriving first means the value is
        // absent.
        if (name.blLeaf)
        {
            OS_LOG(OS_LOG_ERROR, "end token inside a leaf at %u...", m_u32Pos);
            return false;
        }
        bool blOk;
        if (name.sz[0] == '@')
        {
            blOk = m_writer.Put("</") && m_writer.Put(name.sz + 1, name.sizet - 1) && m_writer.Put(">\n");
        }
        else
        {
            blOk = m_writer.Tabs(Indent() - 1) && m_writer.Put("</") && m_writer.Put(name.sz, name.sizet) &&
                   m_writer.Put(">\n");
        }
        --m_u32Open;
        return blOk;
    }

    bool Text(uint8_t a_u8Code)
    {
        const Name& name = m_aname[m_u32Open - 1];
        if (!name.blLeaf)
        {
            OS_LOG(OS_LOG_ERROR, "text outside a leaf at %u...", m_u32Pos);
            return false;
        }
        bool blOk = true;
        const char* sz = nullptr;
        size_t sizet = 0;
        if (a_u8Code == OS_XML_PACKTOKEN_TEXT)
        {
            // CDATA lets characters such as < and & stand in the text unescaped. An empty text
            // writes nothing between the tags.
            blOk = InlineString(&sz, &sizet) && (!sizet || m_writer.Cdata(sz, sizet));
        }
        else if (a_u8Code == OS_XML_PACKTOKEN_TEXT_DICT)
        {
            blOk = DictionaryString(&sz, &sizet) && m_writer.Put(sz, sizet);
        }
        else
        {
            bool blNegative = a_u8Code >= OS_XML_PACKTOKEN_NINT8;
            uint32_t u32Bytes = a_u8Code - (blNegative ? OS_XML_PACKTOKEN_NINT8 : OS_XML_PACKTOKEN_UINT8) + 1;
            if (m_u32Length - m_u32Pos - 1 < u32Bytes)
            {
                OS_LOG(OS_LOG_ERROR, "truncated number at %u...", m_u32Pos);
                return false;
            }
            // Negative values start with all bits set, so the bytes not sent read as 0xFF. The
            // single byte 38 gives 0xFFFFFF38, printed as -200, while the same byte in an unsigned
            // token gives 56.
            uint32_t u32 = blNegative ? 0xFFFFFFFFu : 0;
            for (uint32_t ii = 0; ii < u32Bytes; ++ii)
            {
                u32 &= ~(0xFFu << (8 * ii));
                u32 |= static_cast<uint32_t>(m_pu8[m_u32Pos + 1 + ii]) << (8 * ii);
            }
            m_u32Pos += 1 + u32Bytes;
            // The longest number, "-2147483648", takes 12 bytes with its NUL.
            char szNumber[16];
            int iLength = blNegative ? std::snprintf(szNumber, sizeof(szNumber), "%d", static_cast<int32_t>(u32))
                                     : std::snprintf(szNumber, sizeof(szNumber), "%u", u32);
            blOk = m_writer.Put(szNumber, static_cast<size_t>(iLength));
        }
        blOk = blOk && m_writer.Put("</") && m_writer.Put(name.sz, name.sizet) && m_writer.Put(">\n");
        // The value ends the leaf, so the element around it is on top again for the next token.
        --m_u32Open;
        return blOk;
    }

    const uint8_t* m_pu8;
    uint32_t m_u32Length;
    uint32_t m_u32Pos = 0;
    const char* m_szDictionary;
    size_t m_sizetDictionary;
    CUnpackWriter m_writer;
    uint32_t m_u32Indent;
    // A stack of open elements: the first m_u32Open entries are valid and the innermost is at
    // m_u32Open - 1.
    Name m_aname[OS_XML_PACK_MAXDEPTH] = {};
    uint32_t m_u32Open = 0;
};
} // namespace

// On success the caller owns the packed buffer, which comes from OS_MEM_ALLOC. On failure the
// outputs, if both were given, are null and 0.
bool OsXmlPack(uint8_t** a_ppu8Packed, uint32_t* a_pu32Packed, const char* a_szXml, const char* a_szDictionary)
{
    if (!a_ppu8Packed || !a_pu32Packed)
    {
        OS_LOG(OS_LOG_ERROR, "null arg...");
        return false;
    }
    *a_ppu8Packed = nullptr;
    *a_pu32Packed = 0;
    if (!a_szXml)
    {
        OS_LOG(OS_LOG_ERROR, "null arg...");
        return false;
    }
    size_t sizetXml = std::strlen(a_szXml);
    // DocumentLoad takes the length as int32_t, so a longer text would not survive the cast. The
    // limit also keeps the cast to the writer's 32-bit capacity exact.
    if (sizetXml > 0x7FFFFFFF)
    {
        OS_LOG(OS_LOG_ERROR, "OsXml failed...");
        return false;
    }
    auto* posxml = new (std::nothrow) COsXml;
    // The object can exist without its m_posxmlimpl, so both are checked before use.
    if (!posxml || !posxml->m_posxmlimpl)
    {
        OS_LOG(OS_LOG_ERROR, "OsXml failed...");
        delete posxml;
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posxml),
               static_cast<int>(sizeof(COsXml)), "COsXml");
    // An empty text still asks for one byte, so that a null result means failure and not a request
    // for zero bytes.
    auto* pu8 = static_cast<uint8_t*>(OS_MEM_ALLOC(sizetXml ? sizetXml : 1));
    bool blOk = pu8 != nullptr;
    if (!blOk)
    {
        OS_LOG(OS_LOG_ERROR, "OsXml failed...");
    }
    else if (posxml->DocumentLoad(a_szXml, static_cast<int32_t>(sizetXml)) != OS_STS_SUCCESS ||
             posxml->NodeReset() != OS_STS_SUCCESS || posxml->NodeGetDepth() != 0)
    {
        OS_LOG(OS_LOG_ERROR, "DocumentLoad failed...");
        blOk = false;
    }
    // The capacity is the length of the XML text, so a document whose tokens need more bytes than
    // its text fails to pack. With a null buffer the writer is built but not used, as blOk is
    // already false.
    CPackWriter writer(pu8, static_cast<uint32_t>(sizetXml));
    blOk = blOk && PackElement(posxml, &writer, a_szDictionary, 0);
    delete posxml;
    if (!blOk)
    {
        if (pu8)
        {
            OS_MEM_FREE(pu8);
        }
        return false;
    }
    *a_ppu8Packed = pu8;
    *a_pu32Packed = writer.Used();
    return true;
}

bool OsXmlUnpack(char** a_pszXml, const uint8_t* a_pu8Packed, uint32_t a_u32Packed, const char* a_szDictionary,
                 uint32_t a_u32Indent)
{
    // A stream of zero bytes is refused here, so Run has at least one token to look at.
    if (!a_pszXml || !a_pu8Packed || !a_u32Packed)
    {
        OS_LOG(OS_LOG_ERROR, "null arg...");
        if (a_pszXml)
        {
            *a_pszXml = nullptr;
        }
        return false;
    }
    *a_pszXml = nullptr;
    // The size is fixed and does not depend on the input; output that would exceed it makes the
    // unpack fail.
    auto* sz = static_cast<char*>(OS_MEM_ALLOC(OS_XML_PACK_OUTPUT));
    if (!sz)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return false;
    }
    CUnpacker unpacker(a_pu8Packed, a_u32Packed, a_szDictionary, sz, a_u32Indent);
    CUnpacker::Outcome outcome = unpacker.Run();
    if (outcome == CUnpacker::Outcome::Damaged)
    {
        OS_MEM_FREE(sz);
        return false;
    }
    *a_pszXml = sz;
    // After an underflow the result is false although *a_pszXml holds the text built so far. The
    // caller therefore has to free by the pointer, not by the return value.
    return outcome == CUnpacker::Outcome::Done;
}
