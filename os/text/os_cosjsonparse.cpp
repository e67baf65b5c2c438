// The JSON parser: one position over the UTF-16 copy, a node per value that
// keeps only spans. Recursion follows the nesting and is cut at
// OS_JSON_MAXDEPTH, so hostile input cannot exhaust the stack.
#include "os_cosjsonimpl.h"
#include "os_coslog.h"

#include <new>
#include <vector>

namespace
{
// Accepts the vertical tab and the form feed as well as the four blanks of standard JSON. The set
// is spelled out rather than left to the C library, whose answer can change with the locale.
bool IsBlank(char16_t a_wc)
{
    return a_wc == u' ' || a_wc == u'\t' || a_wc == u'\n' || a_wc == u'\v' || a_wc == u'\f' || a_wc == u'\r';
}

// Characters of an unquoted or backslash-delimited member name: ASCII
// letters, digits, "_" and "$", and every character beyond ASCII (the
// classification of the C library depends on the process locale, which must
// not change what a document means).
bool IsNameChar(char16_t a_wc)
{
    // Working on single UTF-16 units, the 0x80 test also admits both halves of a surrogate pair,
    // so a name may hold characters beyond the basic plane. The backslash is not in the set, which
    // is why names limited to these characters cannot contain escapes.
    return (a_wc >= u'a' && a_wc <= u'z') || (a_wc >= u'A' && a_wc <= u'Z') || (a_wc >= u'0' && a_wc <= u'9') ||
           a_wc == u'_' || a_wc == u'$' || a_wc >= 0x80;
}

// A number has no closing delimiter, so one of these must follow it. ParseNumber leaves the
// position on that character, and the container then reads it as a blank, a comma or its closing
// bracket.
bool IsNumberEnd(char16_t a_wc)
{
    return a_wc == u'\t' || a_wc == u'\n' || a_wc == u'\r' || a_wc == u' ' || a_wc == u',' || a_wc == u']' ||
           a_wc == u'}';
}

// Takes an int32_t rather than a char16_t so that the -1 of a failed OsJsonHex4 can be passed in
// and falls outside the range; IsLowSurrogate relies on the same.
bool IsHighSurrogate(int32_t a_i32)
{
    return a_i32 >= 0xd800 && a_i32 <= 0xdbff;
}

bool IsLowSurrogate(int32_t a_i32)
{
    return a_i32 >= 0xdc00 && a_i32 <= 0xdfff;
}

// Recursive descent with one shared position and no backtracking: each method starts on the first
// character of its item and, on success, leaves the position just behind it. A false return ends
// the whole parse, so failing paths restore neither the position nor the depth, and one parser
// serves one text.
class CJsonParser
{
public:
    // Positions, offsets and lengths are all int32_t, so the text has to be shorter than 2^31
    // units for the cast to hold. The one place beyond OS_JSON_MAXDEPTH is there because depths
    // count from 1; place 0 stays unused.
    explicit CJsonParser(COsJsonImpl* a_posjsonimpl)
        : m_posjsonimpl(a_posjsonimpl), m_szw(a_posjsonimpl->m_szwText),
          m_i32Length(static_cast<int32_t>(a_posjsonimpl->m_i64Length)),
          m_vvposjsonnodeOpen(static_cast<size_t>(OS_JSON_MAXDEPTH) + 1)
    {
    }

    bool Top();
    // After a failure this is where parsing stopped, which Parse hands on; after success it equals
    // the length of the text, since Top also skips the trailing blanks.
    int32_t Position() const { return m_i32Pos; }

private:
    // Skips blanks; true when a character remains.
    bool SkipBlanks()
    {
        // The length test must come first: at the end of the text it keeps the loop from depending
        // on what the buffer holds there.
        while (m_i32Pos < m_i32Length && IsBlank(m_szw[m_i32Pos]))
        {
            ++m_i32Pos;
        }
        return m_i32Pos < m_i32Length;
    }
    bool Enter();
    bool ParseContainer(OsJsonNode* a_posjsonnode, bool a_bObject);
    bool ParseMemberName(OsJsonNode* a_posjsonnode);
    bool ParseValue(OsJsonNode* a_posjsonnode);
    bool ParseLiteral(OsJsonNode* a_posjsonnode);
    bool ParseString(bool a_bName, int32_t* a_pi32Offset, int32_t* a_pi32Length);
    bool ParseEscape();
    bool ParseNumber(OsJsonNode* a_posjsonnode);

    COsJsonImpl* m_posjsonimpl;
    // Borrowed from the reader, not owned; the text buffer must not be replaced while the parser
    // is in use.
    const char16_t* m_szw;
    int32_t m_i32Length;
    int32_t m_i32Pos = 0;
    // Containers open at the moment. It is also the place in m_vvposjsonnodeOpen that belongs to
    // the innermost one.
    int32_t m_i32Depth = 0;
    // The children of the container open at each depth (1 to
    // OS_JSON_MAXDEPTH), for its index; sized once, so that the places never
    // move.
    std::vector<std::vector<const OsJsonNode*>> m_vvposjsonnodeOpen;
};

// Only an object or an array may stand at the top, so a text such as "12" is refused, and so are
// an empty text and one made of blanks alone. Exactly one such value is accepted, with nothing but
// blanks around it.
bool CJsonParser::Top()
{
    OsJsonNode* posjsonnodeRoot = m_posjsonimpl->NewNode();
    if (!posjsonnodeRoot)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: OsMemAlloc failed...");
        return false;
    }
    // The root is attached before anything is read, so a failed parse leaves a root with the part
    // of the tree built so far; the result of Parse, not a non-null root, tells whether the tree
    // is complete.
    m_posjsonimpl->m_posjsonnodeRoot = posjsonnodeRoot;
    if (!SkipBlanks())
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: we ran out of data...");
        return false;
    }
    if (m_szw[m_i32Pos] == u'{')
    {
        if (!ParseContainer(posjsonnodeRoot, true))
        {
            OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: ParseObject failed...");
            return false;
        }
    }
    else if (m_szw[m_i32Pos] == u'[')
    {
        if (!ParseContainer(posjsonnodeRoot, false))
        {
            OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: ParseArray failed...");
            return false;
        }
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: bad token...");
        return false;
    }
    // Here a remaining character is the error: "{} x" stops with the position on the x.
    if (SkipBlanks())
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: found trailing cruft...");
        return false;
    }
    return true;
}

// The test comes before the increment, so the depth never passes OS_JSON_MAXDEPTH and stays a
// valid place in m_vvposjsonnodeOpen. ParseContainer takes the level back only when it succeeds.
bool CJsonParser::Enter()
{
    if (m_i32Depth >= OS_JSON_MAXDEPTH)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> nesting deeper than %d levels at (%d)...", OS_JSON_MAXDEPTH, m_i32Pos);
        return false;
    }
    ++m_i32Depth;
    return true;
}

// The messages of an object and of an array, which parse alike.
struct JsonContainerText
{
    char16_t wcOpen;
    char16_t wcClose;
    // Stored in the container's node; IndexContainer later reads it there to choose between
    // keeping the children in order and sorting them by name hash.
    eosjsontype eosjsontypeKind;
    const char* szExpectedOpen;
    const char* szExpectedClose;
    const char* szRanOut;
    const char* szAllocFailed;
    const char* szValueFailed;
};

// Filled by position: the five messages have the same type, so exchanging two of them compiles and
// merely logs the wrong text.
const JsonContainerText s_jsoncontainertextObject = {
    u'{', u'}', OS_JSONTYPE_OBJECT,
    "json>>> ParseObject: expected open curly...", "json>>> ParseObject: expected a closing curly...",
    "json>>> ParseObject: we ran out of data...", "json>>> ParseObject: OsMemAlloc failed...",
    "json>>> ParseObject: ParseValue failed...",
};

const JsonContainerText s_jsoncontainertextArray = {
    u'[', u']', OS_JSONTYPE_ARRAY,
    "json>>> ParseArray: expected a open square bracket...", "json>>> ParseArray: expected a closing square bracket...",
    "json>>> ParseArray: we ran out of data...", "json>>> ParseArray: OsMemAlloc failed...",
    "json>>> ParseArray: ParseValue failed...",
};

// An object (members: name, colon, value) or an array (values), from its
// opening to its closing bracket.
bool CJsonParser::ParseContainer(OsJsonNode* a_posjsonnode, bool a_bObject)
{
    const JsonContainerText& text = a_bObject ? s_jsoncontainertextObject : s_jsoncontainertextArray;
    if (m_i32Pos >= m_i32Length || m_szw[m_i32Pos] != text.wcOpen)
    {
        OS_LOG(OS_LOG_ERROR, "%s", text.szExpectedOpen);
        return false;
    }
    if (!Enter())
    {
        return false;
    }
    a_posjsonnode->eosjsontypeKind = text.eosjsontypeKind;
    // The span starts on the opening bracket itself, and the same step moves the position behind
    // it.
    a_posjsonnode->i32ValueOffset = m_i32Pos++;
    // The reference stays valid through the recursion below, because a nested container uses the
    // place of its own deeper level and the outer vector is never resized. Clearing drops the
    // children of an earlier container at this depth but keeps the capacity for this one.
    std::vector<const OsJsonNode*>& vposjsonnodeChild = m_vvposjsonnodeOpen[static_cast<size_t>(m_i32Depth)];
    vposjsonnodeChild.clear();
    if (!SkipBlanks())
    {
        OS_LOG(OS_LOG_ERROR, "%s", text.szRanOut);
        return false;
    }
    // Only an empty container may close here. After a comma the loop goes straight to the next
    // item, so in "[1,]" the bracket reaches ParseValue and is refused as an unexpected token.
    if (m_szw[m_i32Pos] != text.wcClose)
    {
        OsJsonNode* posjsonnodeLast = nullptr;
        for (;;)
        {
            // The node is linked into the tree before its name and value are read. New nodes come
            // zeroed, so the last child's next pointer is already null and ends the list.
            OsJsonNode* posjsonnode = m_posjsonimpl->NewNode();
            if (!posjsonnode)
            {
                OS_LOG(OS_LOG_ERROR, "%s", text.szAllocFailed);
                return false;
            }
            (posjsonnodeLast ? posjsonnodeLast->posjsonnodeNext : a_posjsonnode->posjsonnodeChild) = posjsonnode;
            posjsonnodeLast = posjsonnode;
            vposjsonnodeChild.push_back(posjsonnode);
            // ParseMemberName and ParseValue read the character at the position without testing
            // the length, so a character must be known to remain before either is called.
            if (!SkipBlanks())
            {
                OS_LOG(OS_LOG_ERROR, "%s", text.szExpectedClose);
                return false;
            }
            if (a_bObject && !ParseMemberName(posjsonnode))
            {
                return false;
            }
            if (!ParseValue(posjsonnode))
            {
                OS_LOG(OS_LOG_ERROR, "%s", text.szValueFailed);
                return false;
            }
            if (!SkipBlanks())
            {
                OS_LOG(OS_LOG_ERROR, "%s", text.szRanOut);
                return false;
            }
            if (m_szw[m_i32Pos] == u',')
            {
                ++m_i32Pos;
                continue;
            }
            if (m_szw[m_i32Pos] == text.wcClose)
            {
                break;
            }
            OS_LOG(OS_LOG_ERROR, "%s", text.szExpectedClose);
            return false;
        }
    }
    ++m_i32Pos;
    // The length covers both brackets: for "[7]" at offset 4 the position ends at 7, which gives a
    // length of 3.
    a_posjsonnode->i32ValueLength = m_i32Pos - a_posjsonnode->i32ValueOffset;
    // By now every child is complete, names included, which the hashing in IndexContainer needs.
    // Nested long containers were indexed earlier, during their own parse, so the entries of this
    // one still lie next to each other. With OS_JSON_INDEXED at 16, a container of 15 children is
    // left to be walked.
    if (vposjsonnodeChild.size() >= OS_JSON_INDEXED)
    {
        m_posjsonimpl->IndexContainer(a_posjsonnode, vposjsonnodeChild);
    }
    --m_i32Depth;
    return true;
}

// A member's name and its colon, leaving the position on the value.
bool CJsonParser::ParseMemberName(OsJsonNode* a_posjsonnode)
{
    if (!ParseString(true, &a_posjsonnode->i32NameOffset, &a_posjsonnode->i32NameLength))
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseObject: ParseString failed...");
        return false;
    }
    if (!SkipBlanks())
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseObject: we ran out of data...");
        return false;
    }
    if (m_szw[m_i32Pos] != u':')
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseObject: expected a colon...");
        return false;
    }
    ++m_i32Pos;
    // This second skip also guarantees the character that ParseValue reads without a length test.
    if (!SkipBlanks())
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseObject: we ran out of data...");
        return false;
    }
    return true;
}

// The first character alone decides the kind, so a number may not start with a plus or a point.
// Strings and numbers are not converted here; the node only gets their span. The caller must have
// made sure that a character remains.
bool CJsonParser::ParseValue(OsJsonNode* a_posjsonnode)
{
    char16_t wc = m_szw[m_i32Pos];
    if (wc == u'"' || wc == u'\'' || wc == u'\\')
    {
        a_posjsonnode->eosjsontypeKind = OS_JSONTYPE_STRING;
        return ParseString(false, &a_posjsonnode->i32ValueOffset, &a_posjsonnode->i32ValueLength);
    }
    if (wc == u'-' || (wc >= u'0' && wc <= u'9'))
    {
        return ParseNumber(a_posjsonnode);
    }
    if (wc == u'[')
    {
        return ParseContainer(a_posjsonnode, false);
    }
    if (wc == u'{')
    {
        return ParseContainer(a_posjsonnode, true);
    }
    if (wc == u't' || wc == u'f' || wc == u'n')
    {
        return ParseLiteral(a_posjsonnode);
    }
    // The format takes a single byte, so a character beyond ASCII is logged as a question mark.
    OS_LOG(OS_LOG_ERROR, "json>>> ParseValue: unexpected token at (%d)...<%c>", m_i32Pos,
           wc < 0x80 ? static_cast<char>(wc) : '?');
    return false;
}

// The first letter was matched by ParseValue and chooses the word. What follows the word is not
// looked at here: in "[truex]" the literal is accepted and the container then refuses the x, where
// it wants a comma or its bracket.
bool CJsonParser::ParseLiteral(OsJsonNode* a_posjsonnode)
{
    // The messages name the first wrong letter in capitals.
    static const char* const s_aszTrue[] = {nullptr, "tRue", "trUe", "truE"};
    // Indexed by the place of the wrong letter. Place 0 is never used because the comparison
    // starts at the second letter.
    static const char* const s_aszFalse[] = {nullptr, "fAlse", "faLse", "falSe", "falsE"};
    static const char* const s_aszNull[] = {nullptr, "nUll", "nuLl", "nulL"};
    const char16_t* szwWord = u"true";
    const char* const* pszMessages = s_aszTrue;
    eosjsontype eosjsontypeKind = OS_JSONTYPE_BOOL;
    if (m_szw[m_i32Pos] == u'f')
    {
        szwWord = u"false";
        pszMessages = s_aszFalse;
    }
    else if (m_szw[m_i32Pos] == u'n')
    {
        szwWord = u"null";
        pszMessages = s_aszNull;
        eosjsontypeKind = OS_JSONTYPE_NULL;
    }
    int32_t i32 = 1;
    for (; szwWord[i32]; ++i32)
    {
        if (m_i32Pos + i32 >= m_i32Length || m_szw[m_i32Pos + i32] != szwWord[i32])
        {
            OS_LOG(OS_LOG_ERROR, "json>>> ParseValue: it ain't %s...", pszMessages[i32]);
            // Moves to the first wrong letter, so that the reported offset points at it: for
            // "nuLl" that is two units behind the n.
            m_i32Pos += i32;
            return false;
        }
    }
    a_posjsonnode->eosjsontypeKind = eosjsontypeKind;
    a_posjsonnode->i32ValueOffset = m_i32Pos;
    // The loop ended on the word's terminator, so the counter is the word's length: 4 for true and
    // null, 5 for false.
    a_posjsonnode->i32ValueLength = i32;
    m_i32Pos += i32;
    return true;
}

// Finds the end of a name or string value and checks it without decoding. Three forms exist: in
// plain quotes, in quotes that each carry a backslash, and, for names only, bare. The span
// includes the delimiters, so "ab" in plain quotes has length 4, in backslashed quotes 6, and bare
// 2; DelimiterLength tells the forms apart again later.
bool CJsonParser::ParseString(bool a_bName, int32_t* a_pi32Offset, int32_t* a_pi32Length)
{
    int32_t i32Start = m_i32Pos;
    char16_t wc = m_szw[m_i32Pos];
    // Stays 0 for a bare name, and the tests below use that to recognise one.
    char16_t wcQuote = 0;
    bool bBackslashQuote = false;
    bool bNameChars = false; // the name ends at the first character that cannot be in one
    // Must be tried before the other forms, since a lone backslash opens nothing. The closing
    // delimiter has to use the same quote character as the opening one.
    if (wc == u'\\' && m_i32Pos + 1 < m_i32Length && (m_szw[m_i32Pos + 1] == u'"' || m_szw[m_i32Pos + 1] == u'\''))
    {
        bBackslashQuote = true;
        bNameChars = a_bName;
        wcQuote = m_szw[m_i32Pos + 1];
        m_i32Pos += 2;
    }
    else if (wc == u'"' || wc == u'\'')
    {
        wcQuote = wc;
        ++m_i32Pos;
    }
    else if (a_bName)
    {
        if (!IsNameChar(wc))
        {
            OS_LOG(OS_LOG_ERROR, "json>>> ParseString: expected a valid property name...");
            return false;
        }
        bNameChars = true;
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseString: expected an opening quote...");
        return false;
    }
    bool bClosed = false;
    while (m_i32Pos < m_i32Length)
    {
        // Plain characters of a quoted string, the bulk of it, in one tight
        // walk; the NUL after the text stops it like any control character.
        if (wcQuote && !bBackslashQuote)
        {
            while ((wc = m_szw[m_i32Pos]) >= 0x20 && wc != wcQuote && wc != u'\\')
            {
                ++m_i32Pos;
            }
            // The NUL that stopped the walk is either the terminator at the end of the text or a
            // character inside it. The first leaves the loop as an unclosed string; the second
            // falls through to the control character test.
            if (m_i32Pos >= m_i32Length)
            {
                break;
            }
        }
        wc = m_szw[m_i32Pos];
        if (wc < 0x20)
        {
            OS_LOG(OS_LOG_ERROR, "json>>> ParseString: detected a control character...");
            return false;
        }
        // Has to come before the name character test and the escape handling, both of which would
        // otherwise take the backslash of the closing delimiter. In this form a backslash and the
        // opening quote therefore always close the string and never stand for a quote inside it.
        if (bBackslashQuote && wc == u'\\' && m_i32Pos + 1 < m_i32Length && m_szw[m_i32Pos + 1] == wcQuote)
        {
            m_i32Pos += 2;
            bClosed = true;
            break;
        }
        if (!bBackslashQuote && wcQuote && wc == wcQuote)
        {
            ++m_i32Pos;
            bClosed = true;
            break;
        }
        if (bNameChars && !IsNameChar(wc))
        {
            // An unquoted name ends before this character; a backslash-quoted
            // one must end with its own delimiter, so that its span stays
            // symmetric.
            bClosed = !wcQuote;
            break;
        }
        // Stepping over the character first puts the position on the letter after a backslash,
        // where ParseEscape expects it. Since ParseEscape consumes the whole escape, the second
        // half of a doubled backslash is never taken for the start of another escape or of a
        // delimiter.
        ++m_i32Pos;
        if (wc == u'\\' && !ParseEscape())
        {
            return false;
        }
    }
    // A bare name may also run to the end of the text without counting as unclosed;
    // ParseMemberName then reports the missing colon as running out of data.
    if (!bClosed && !(bNameChars && !wcQuote))
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseString: expected a closing quote or something...");
        return false;
    }
    *a_pi32Offset = i32Start;
    *a_pi32Length = m_i32Pos - i32Start;
    return true;
}

// The escape after a backslash (the position is on its letter). A \u escape
// of a surrogate must be the high half followed by a \u escape of the low
// half, so that every accepted string converts to UTF-8.
bool CJsonParser::ParseEscape()
{
    if (m_i32Pos >= m_i32Length)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseString: expected a closing quote or something...");
        return false;
    }
    char16_t wc = m_szw[m_i32Pos];
    if (wc == u'"' || wc == u'/' || wc == u'\\' || wc == u'b' || wc == u'f' || wc == u'n' || wc == u'r' ||
        wc == u't')
    {
        ++m_i32Pos;
        return true;
    }
    if (wc != u'u')
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseString: bad escape character at (%d)...<%c>", m_i32Pos,
               wc < 0x80 && wc >= 0x20 ? static_cast<char>(wc) : '?');
        return false;
    }
    static const char* const s_aszDigit[] = {"\\uXxxx", "\\uxXxx", "\\uxxXx", "\\uxxxX"};
    int32_t i32Bad = 0;
    // The position is on the u, so the digits start one further. A text that ends early is caught
    // by its NUL, which is not a digit.
    int32_t i32Unit = OsJsonHex4(m_szw + m_i32Pos + 1, &i32Bad);
    if (i32Unit < 0)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseString: it ain't a %s", s_aszDigit[i32Bad]);
        // Lands on the offending digit: one for the u, then the count of good digits before it.
        m_i32Pos += 1 + i32Bad;
        return false;
    }
    // Passes the u and its four digits. From here the backslash of this escape lies 6 units back,
    // which is what the messages below subtract.
    m_i32Pos += 5;
    if (IsLowSurrogate(i32Unit))
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ParseString: lone low surrogate at (%d)...", m_i32Pos - 6);
        return false;
    }
    if (IsHighSurrogate(i32Unit))
    {
        int32_t i32Low = -1;
        if (m_i32Pos + 1 < m_i32Length && m_szw[m_i32Pos] == u'\\' && m_szw[m_i32Pos + 1] == u'u')
        {
            i32Low = OsJsonHex4(m_szw + m_i32Pos + 2, &i32Bad);
        }
        if (!IsLowSurrogate(i32Low))
        {
            OS_LOG(OS_LOG_ERROR, "json>>> ParseString: high surrogate without its low half at (%d)...",
                   m_i32Pos - 6);
            return false;
        }
        m_i32Pos += 6;
    }
    return true;
}

// Checks the form character by character and keeps the span; no numeric value is computed, so size
// and precision play no part here. Traced on "-12.5e+3,": the integer digits count 2, the 5 after
// the point is not counted, the exponent digits count 1, and the comma ends a span of 8 units.
bool CJsonParser::ParseNumber(OsJsonNode* a_posjsonnode)
{
    int32_t i32Start = m_i32Pos;
    int32_t i32IntDigits = 0;
    int32_t i32ExpDigits = 0;
    bool bZeroFirst = false;
    bool bPoint = false;
    bool bExponent = false;
    bool bExpSign = false;
    for (;; ++m_i32Pos)
    {
        // A number always stands inside a container, so at least a closing bracket must follow,
        // and the end of the text is an error rather than an end of the number.
        if (m_i32Pos >= m_i32Length)
        {
            OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: not a valid token in a number...");
            return false;
        }
        char16_t wc = m_szw[m_i32Pos];
        if (IsNumberEnd(wc))
        {
            if (bExponent && !i32ExpDigits)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: bad exponent...");
                return false;
            }
            // Catches a minus with no digit behind it, as in "[-]".
            if (!i32IntDigits)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: problem with how minus is being used...");
                return false;
            }
            break;
        }
        if (wc == u'-' && m_i32Pos == i32Start)
        {
            if (m_i32Pos + 1 >= m_i32Length)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: problem with how minus is being used...");
                return false;
            }
            continue;
        }
        if (wc >= u'0' && wc <= u'9')
        {
            if (bExponent)
            {
                ++i32ExpDigits;
            }
            else if (!bPoint)
            {
                // Once the integer part has begun with a zero, another integer digit is refused:
                // "0", "-0" and "0.5" pass, "05" and "00" do not.
                if (bZeroFirst)
                {
                    if (wc == u'0')
                    {
                        OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: found a leading zero...");
                    }
                    return false;
                }
                bZeroFirst = i32IntDigits == 0 && wc == u'0';
                ++i32IntDigits;
            }
            continue;
        }
        if (wc == u'.')
        {
            if (bPoint || bExponent || !i32IntDigits)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: bad decimal point...");
                return false;
            }
            bPoint = true;
            continue;
        }
        if (wc == u'e' || wc == u'E')
        {
            if (bExponent || !i32IntDigits)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: bad exponent...");
                return false;
            }
            bExponent = true;
            continue;
        }
        if (wc == u'+' || wc == u'-')
        {
            // A sign inside the number is allowed only directly behind the exponent letter: "1e-5"
            // passes, "1-5" and "1e5-2" do not.
            if (m_i32Pos > i32Start && (m_szw[m_i32Pos - 1] == u'e' || m_szw[m_i32Pos - 1] == u'E') && !bExpSign)
            {
                bExpSign = true;
                continue;
            }
            if (!bExponent)
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: problem with how minus is being used...");
            }
            else
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: bad exponent...");
            }
            return false;
        }
        OS_LOG(OS_LOG_ERROR, "json>>> ParseNumber: not a valid token in a number...");
        return false;
    }
    a_posjsonnode->eosjsontypeKind = OS_JSONTYPE_NUMBER;
    a_posjsonnode->i32ValueOffset = i32Start;
    a_posjsonnode->i32ValueLength = m_i32Pos - i32Start;
    return true;
}
} // namespace

// The result lies between 0 and 0xffff, so -1 cannot be mistaken for a value. *a_pi32BadDigit is
// written only on failure, with the place of the wrong digit from 0 to 3: "00g9" gives 2.
int32_t OsJsonHex4(const char16_t* a_szwText, int32_t* a_pi32BadDigit)
{
    int32_t i32Value = 0;
    for (int32_t i32 = 0; i32 < 4; ++i32)
    {
        char16_t wc = a_szwText[i32]; // the copy ends in a NUL, which stops the walk
        int32_t i32Digit = -1;
        if (wc >= u'0' && wc <= u'9')
        {
            i32Digit = wc - u'0';
        }
        else if (wc >= u'a' && wc <= u'f')
        {
            i32Digit = wc - u'a' + 10;
        }
        else if (wc >= u'A' && wc <= u'F')
        {
            i32Digit = wc - u'A' + 10;
        }
        if (i32Digit < 0)
        {
            *a_pi32BadDigit = i32;
            return -1;
        }
        // For "00e9" the value runs 0, 0, 14 and then 14 * 16 + 9 = 233.
        i32Value = i32Value * 16 + i32Digit;
    }
    return i32Value;
}

// Expects the text and its length to be set and the reader to be otherwise empty: neither this
// method nor IndexContainer drops earlier index entries, which are keyed by node address and would
// mix with the new ones.
bool COsJsonImpl::Parse(int32_t* a_pi32Position)
{
    // Stands outside the try block so that its position can still be read after an exception.
    CJsonParser jsonparser(this);
    bool bOk = false;
    // NewNode reports a lack of memory by returning null, but the child lists and the index are
    // standard containers, which throw. Catching that here turns it into the same false result.
    try
    {
        bOk = jsonparser.Top();
    }
    catch (const std::bad_alloc&)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Deserialize: OsMemAlloc failed...");
    }
    *a_pi32Position = jsonparser.Position();
    return bOk;
}
