// Text helpers: tokens, lengths, white space, trimming, a line of input,
// substring search, replacement, wildcard matching and tracked copies.
#include "os_cosstring.h"

#include "os_cosmem.h"
#include "os_cosstringimpl.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace
{
// Compares against the blank and the codes 9 to 13, so the C locale has no influence. A byte above
// 0x7F fails both tests whether char is signed or not, so UTF-8 sequences are not taken for white
// space.
bool IsSpace(char a_ch)
{
    return a_ch == ' ' || (a_ch >= '\t' && a_ch <= '\r');
}

// Folds A to Z and returns other bytes unchanged. Bytes of a multi-byte UTF-8 character are
// therefore compared exactly, and accented letters keep their case.
inline unsigned char Lower(unsigned char a_uch)
{
    return (a_uch >= 'A' && a_uch <= 'Z') ? static_cast<unsigned char>(a_uch + ('a' - 'A')) : a_uch;
}
} // namespace

// Cuts the text in place: strtok_r overwrites the delimiter behind a token with a zero. Pass the
// text on the first call and null afterwards; the position lives in the caller's context, so
// several texts can be cut side by side.
char* SStrTok(char* a_szText, const char* a_szDelimiters, char** a_pszContext)
{
    if (!a_szDelimiters || !a_pszContext)
    {
        SSTR_FAIL("SStrTok failed...%p %p", static_cast<const void*>(a_szDelimiters),
                  static_cast<void*>(a_pszContext));
        return nullptr;
    }
    // With a null text strtok_r continues from the context and would read through a null one. This
    // case counts as no more tokens and is not logged.
    if (!a_szText && !*a_pszContext)
    {
        return nullptr;
    }
    return strtok_r(a_szText, a_szDelimiters, a_pszContext);
}

// Returns the length only when the terminator lies within a_sizetMax bytes: "abc" gives 3 with a
// maximum of 4, but -1 with a maximum of 3. A null text also gives -1, without a log entry.
int SStrLen(const char* a_szText, size_t a_sizetMax)
{
    if (!a_szText)
    {
        return -1;
    }
    size_t sizetLength = strnlen(a_szText, a_sizetMax);
    // strnlen returns the maximum itself when it meets no terminator, so equality already means
    // failure. The INT_MAX test keeps the cast to int below from changing the value.
    if (sizetLength >= a_sizetMax || sizetLength > INT_MAX)
    {
        // Shows at most 16 bytes and never more than the buffer holds.
        int iShown = a_sizetMax < 16 ? static_cast<int>(a_sizetMax) : 16;
        // The precision stops the read after iShown bytes, which matters because the text may have
        // no terminator here.
        SSTR_FAIL("SStrLen failed...<%*.*s>", iShown, iShown, a_szText);
        return -1;
    }
    return static_cast<int>(sizetLength);
}

// Returns a pointer into the caller's text, at the first white space or at the terminator when
// there is none. Alternating it with SStrSkipSpace walks a text word by word.
const char* SStrSkipToSpace(const char* a_szText)
{
    if (!a_szText)
    {
        SSTR_FAIL("a_szSrc is null...");
        return nullptr;
    }
    while (*a_szText && !IsSpace(*a_szText))
    {
        ++a_szText;
    }
    return a_szText;
}

const char* SStrSkipSpace(const char* a_szText)
{
    if (!a_szText)
    {
        SSTR_FAIL("a_szSrc is null...");
        return nullptr;
    }
    // The terminator is not in the IsSpace set, so the loop stops there without a test of its own.
    while (IsSpace(*a_szText))
    {
        ++a_szText;
    }
    return a_szText;
}

// Measures the trimmed range first and writes only when it fits with its terminator. On failure
// the destination keeps its old content; a text of nothing but white space gives an empty string,
// not null.
char* SStrTrim(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    if (!a_szDst || !a_sizetDst || !a_szSrc)
    {
        SSTR_FAIL("SStrTrim failed...%p %u %p", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szSrc));
        return nullptr;
    }
    const char* szStart = SStrSkipSpace(a_szSrc);
    const char* szEnd = szStart + std::strlen(szStart);
    // The lower bound matters for a text that is empty after the leading skip: without it,
    // szEnd[-1] would lie before szStart.
    while (szEnd > szStart && IsSpace(szEnd[-1]))
    {
        --szEnd;
    }
    size_t sizetLength = static_cast<size_t>(szEnd - szStart);
    // Equality fails because the terminator needs a byte too: 4 characters need a destination of
    // 5.
    if (sizetLength >= a_sizetDst)
    {
        SSTR_FAIL("SStrTrim failed...<%s>", a_szSrc);
        return nullptr;
    }
    std::memmove(a_szDst, szStart, sizetLength); // the source may be the destination
    a_szDst[sizetLength] = 0;
    return a_szDst;
}

// Returns null at the end of input or on a read error, and an empty string for an empty line, so
// callers must tell the two apart. The rest of a long line stays for the next call: with size 4,
// "abcdef" comes back as "abc", then "def", then "".
char* SStrGet(char* a_szDst, size_t a_sizetDst)
{
    if (!a_szDst || !a_sizetDst)
    {
        SSTR_FAIL("SStrGet failed...%p %u", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst));
        return nullptr;
    }
    a_szDst[0] = 0;
    // fgets takes its size as an int, so a larger buffer is used up to INT_MAX bytes.
    if (!fgets(a_szDst, a_sizetDst > INT_MAX ? INT_MAX : static_cast<int>(a_sizetDst), stdin))
    {
        // After a read error the buffer content is indeterminate, so it is emptied again.
        a_szDst[0] = 0;
        return nullptr;
    }
    // Only a real line end goes; a line cut at the size or a last line
    // without one keeps all its characters.
    size_t sizetLength = std::strlen(a_szDst);
    if (sizetLength && a_szDst[sizetLength - 1] == '\n')
    {
        a_szDst[--sizetLength] = 0;
        // A carriage return goes only when it stood directly before the removed line feed;
        // elsewhere it is part of the text.
        if (sizetLength && a_szDst[sizetLength - 1] == '\r')
        {
            a_szDst[--sizetLength] = 0;
        }
    }
    return a_szDst;
}

const char* StrIstr(const char* a_szText, const char* a_szPattern)
{
    if (!a_szText || !a_szPattern)
    {
        SSTR_FAIL("StrIstr failed...%p %p", static_cast<const void*>(a_szText), static_cast<const void*>(a_szPattern));
        return nullptr;
    }
    // Unlike strstr, which finds an empty pattern at the start of every text, an empty pattern
    // matches just an empty text here.
    if (!a_szPattern[0])
    {
        return a_szText[0] ? nullptr : a_szText;
    }
    const unsigned char* uszPattern = reinterpret_cast<const unsigned char*>(a_szPattern);
    unsigned char uchFirst = Lower(uszPattern[0]);
    // Every start position is tried, so a match that begins inside a partial
    // match is found too ("ab" in "aab").
    for (const unsigned char* usz = reinterpret_cast<const unsigned char*>(a_szText); *usz; ++usz)
    {
        if (Lower(*usz) != uchFirst)
        {
            continue;
        }
        // The first byte is already compared. The loop cannot pass the end of the text, since the
        // text's terminator differs from a pattern byte that is not zero.
        size_t ii = 1;
        while (uszPattern[ii] && Lower(usz[ii]) == Lower(uszPattern[ii]))
        {
            ++ii;
        }
        if (!uszPattern[ii])
        {
            return reinterpret_cast<const char*>(usz);
        }
        // Example: "abc" in "xab" matches two bytes from the "a" and then meets the terminator.
        // Later starts have even fewer bytes left than the pattern needs.
        if (!usz[ii])
        {
            return nullptr; // the text ended inside a partial match: no later start can fit
        }
    }
    return nullptr;
}

// Case-sensitive search in which the whole match must lie within the first a_sizetMax bytes. "cd"
// in "abcd" is found with a maximum of 4 but not with 3.
const char* StrNstr(const char* a_szText, const char* a_szPattern, size_t a_sizetMax)
{
    if (!a_szText || !a_szPattern)
    {
        SSTR_FAIL("StrNstr failed...%p %p", static_cast<const void*>(a_szText), static_cast<const void*>(a_szPattern));
        return nullptr;
    }
    if (!a_szPattern[0])
    {
        return (!a_szText[0] && a_sizetMax) ? a_szText : nullptr;
    }
    size_t sizetText = strnlen(a_szText, a_sizetMax);
    size_t sizetPattern = std::strlen(a_szPattern);
    if (sizetPattern > sizetText)
    {
        return nullptr;
    }
    // Last start at which the whole pattern still fits. It keeps memcmp inside the measured text,
    // and the length check above keeps the subtraction from wrapping.
    const char* szLast = a_szText + (sizetText - sizetPattern);
    for (const char* sz = a_szText; sz <= szLast; ++sz)
    {
        // Jumps to the next byte equal to the pattern's first. The 1 is added because szLast is
        // itself a valid start.
        sz = static_cast<const char*>(std::memchr(sz, a_szPattern[0], static_cast<size_t>(szLast - sz) + 1));
        if (!sz)
        {
            return nullptr;
        }
        if (std::memcmp(sz, a_szPattern, sizetPattern) == 0)
        {
            return sz;
        }
    }
    return nullptr;
}

EOSSTS SStrReplace(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFind, const char* a_szReplace,
                   bool a_blAll)
{
    // An empty find text matches everywhere and would never advance.
    if (!a_szBuffer || !a_sizetBuffer || !a_szFind || !a_szFind[0] || !a_szReplace ||
        strnlen(a_szBuffer, a_sizetBuffer) >= a_sizetBuffer)
    {
        // An empty find text, a zero size and a buffer without a terminator inside its size end
        // here as well.
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_ERROR, "null argument...");
        return OS_STS_FAILURE;
    }
    size_t sizetFind = std::strlen(a_szFind);
    size_t sizetReplace = std::strlen(a_szReplace);
    size_t sizetLength = std::strlen(a_szBuffer);
    char* szAt = std::strstr(a_szBuffer, a_szFind);
    if (!szAt)
    {
        return OS_STS_NOTFOUND;
    }
    while (szAt)
    {
        // Example: replacing "-" in "a-b-c" with "::" has length 5 and the first match at 1, so
        // the tail is 5 - 1 - 1 = 3 bytes, "b-c".
        size_t sizetTail = sizetLength - static_cast<size_t>(szAt - a_szBuffer) - sizetFind; // after the match
        if (sizetReplace > sizetFind)
        {
            // The sizes are unsigned, so the difference is taken only when the replacement is
            // longer. A shorter or equal one cannot outgrow the buffer.
            size_t sizetNew = sizetLength + (sizetReplace - sizetFind);
            if (sizetNew >= a_sizetBuffer)
            {
                COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_ERROR, "buffer overflow...<%s> %d <%s> <%s>",
                               a_szBuffer, static_cast<int>(a_sizetBuffer), a_szFind, a_szReplace);
                // With a_blAll, replacements made before this one remain in the buffer, which is
                // still terminated.
                return OS_STS_FAILURE;
            }
        }
        // The tail must move before the replacement is written, or a longer replacement would
        // overwrite its first bytes. The extra byte carries the terminator along, and memmove is
        // needed because the ranges overlap.
        std::memmove(szAt + sizetReplace, szAt + sizetFind, sizetTail + 1);
        std::memcpy(szAt, a_szReplace, sizetReplace);
        sizetLength = sizetLength + sizetReplace - sizetFind;
        if (!a_blAll)
        {
            break;
        }
        szAt = std::strstr(szAt + sizetReplace, a_szFind); // the replacement is never searched again
    }
    return OS_STS_SUCCESS;
}

// Returns 0 on a match and a non-zero value otherwise, so the result must not be read as a boolean
// "matches". "*" stands for any run of bytes and "?" for one byte, not one UTF-8 character; the
// comparison is case-sensitive.
int SStrWildcardMatch(const char* a_szPattern, const char* a_szText)
{
    if (!a_szPattern || !a_szText)
    {
        return 1;
    }
    const char* szPattern = a_szPattern;
    const char* szText = a_szText;
    const char* szStar = nullptr;     // pattern position after the last "*"
    const char* szStarText = nullptr; // text position that "*" currently ends at
    while (*szText)
    {
        if (*szPattern == '*')
        {
            // A new "*" starts out matching nothing and replaces the earlier one as the point to
            // return to, so one saved position is enough.
            szStar = ++szPattern;
            szStarText = szText;
        }
        else if (*szPattern && (*szPattern == '?' || *szPattern == *szText))
        {
            ++szPattern;
            ++szText;
        }
        else if (szStar)
        {
            // After a mismatch the last "*" takes one more byte and the pattern restarts behind
            // it. With "*ab" on "aab", "b" fails against the second "a"; the "*" then takes the
            // first "a" and "ab" fits.
            szPattern = szStar;
            szText = ++szStarText;
        }
        else
        {
            return 1;
        }
    }
    while (*szPattern == '*')
    {
        ++szPattern;
    }
    // Zero when the pattern is used up too. Otherwise the first unmatched pattern byte is
    // returned: "ab?" against "ab" gives the code of "?", 63.
    return static_cast<unsigned char>(*szPattern);
}

// The caller's file and line are handed to OsMemAlloc, so the allocation is recorded under the
// caller and not under this helper. The caller owns the copy; null gives null, and an empty text
// gives a copy of one byte.
char* OsStrDup(const char* a_szText, const char* a_szFile, int a_iLine)
{
    if (!a_szText)
    {
        return nullptr;
    }
    size_t sizetBytes = std::strlen(a_szText) + 1;
    char* szCopy = static_cast<char*>(OsMemAlloc(sizetBytes, a_szFile, a_iLine, OS_LOG_MEM, 1, nullptr));
    if (!szCopy)
    {
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    std::memcpy(szCopy, a_szText, sizetBytes);
    return szCopy;
}
