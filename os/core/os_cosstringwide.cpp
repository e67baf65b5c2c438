// Bounded copy, append, format and tokens of UTF-16 texts (char16_t).
#include "os_cosstring.h"

#include "os_cosstringimpl.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// Tests the limit before reading a unit, so it works on buffers without a terminator; the result
// then equals a_sizetMax, which callers take as "not terminated".
size_t WcsNlen(const char16_t* a_wsz, size_t a_sizetMax)
{
    size_t sizet = 0;
    while (sizet < a_sizetMax && a_wsz[sizet])
    {
        ++sizet;
    }
    return sizet;
}

// Copies a bounded part first, because the source may have no terminator within its count while
// SStrUtf16ForLog needs one. The cap of 4096 units also limits the message.
std::string ForLog(const char16_t* a_wsz, size_t a_sizetMax)
{
    std::u16string wstr(a_wsz, WcsNlen(a_wsz, a_sizetMax > 4096 ? 4096 : a_sizetMax));
    return SStrUtf16ForLog(wstr.c_str());
}

// True means the caller must stop; the failure is then already logged under a_szName. The
// destination is left as it was.
bool WcsMissing(const char* a_szName, char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc)
{
    if (!a_wszDst || !a_sizetDst || !a_wszSrc)
    {
        SSTR_FAIL("%s failed...%p %u %p", a_szName, static_cast<void*>(a_wszDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_wszSrc));
        return true;
    }
    return false;
}

// Like WcsMissing, but a count of zero is refused too, so the counted functions do not treat it as
// an empty source.
bool WcsMissingCount(const char* a_szName, char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc,
                     size_t a_sizetCount)
{
    if (!a_wszDst || !a_sizetDst || !a_wszSrc || !a_sizetCount)
    {
        SSTR_FAIL("%s failed...%p %u %p %u", a_szName, static_cast<void*>(a_wszDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_wszSrc), static_cast<unsigned>(a_sizetCount));
        return true;
    }
    return false;
}

// Appends at most a_sizetCount units of the source behind a_sizetUsed units:
// false (destination emptied, failure logged) when the result does not fit.
bool WcsPut(const char* a_szName, char16_t* a_wszDst, size_t a_sizetDst, size_t a_sizetUsed,
            const char16_t* a_wszSrc, size_t a_sizetCount)
{
    size_t sizetSrc = 0;
    // An unterminated destination arrives with a_sizetUsed equal to its size. The source is then
    // not measured, and the check below fails.
    if (a_sizetUsed < a_sizetDst)
    {
        size_t sizetRoom = a_sizetDst - a_sizetUsed;
        // Reads no more units than there is room for. With size 8 and 5 used the room is 3: "ab"
        // fits with its terminator at index 7, while "abc" fills the room and fails.
        sizetSrc = WcsNlen(a_wszSrc, a_sizetCount < sizetRoom ? a_sizetCount : sizetRoom);
    }
    if (a_sizetUsed + sizetSrc >= a_sizetDst)
    {
        // Nothing is truncated: a result that does not fit empties the whole destination,
        // including text that was there before an append.
        a_wszDst[0] = 0;
        SSTR_FAIL("%s failed...<%s>", a_szName, ForLog(a_wszSrc, a_sizetCount).c_str());
        return false;
    }
    // The source may overlap the destination, as when a text is appended to itself; its length was
    // taken before anything is written.
    std::memmove(a_wszDst + a_sizetUsed, a_wszSrc, sizetSrc * sizeof(char16_t));
    a_wszDst[a_sizetUsed + sizetSrc] = 0;
    return true;
}

// Formats one argument with its narrow conversion spec and appends it.
template <typename T>
bool AppendOne(std::string* a_pstrOut, const std::string& a_strSpec, T a_value)
{
    // The first call writes nothing and returns the length needed. The type T must match the
    // conversion in a_strSpec, because snprintf cannot check it.
    int iLength = snprintf(nullptr, 0, a_strSpec.c_str(), a_value);
    if (iLength < 0)
    {
        return false;
    }
    // snprintf needs one byte more for its terminator, which the resize below removes again.
    std::string str(static_cast<size_t>(iLength) + 1, '\0');
    snprintf(str.data(), str.size(), a_strSpec.c_str(), a_value);
    str.resize(static_cast<size_t>(iLength));
    *a_pstrOut += str;
    return true;
}

// Units of a UTF-8 text that fit into a_sizetUnits UTF-16 units: the bytes
// of the whole characters that fit, read no further than needed. A sequence
// cut by the terminator is kept, so that the strict conversion refuses it.
size_t Utf8PrefixForUnits(const char* a_szText, size_t a_sizetUnits)
{
    size_t sizetAt = 0;
    size_t sizetUsed = 0;
    while (a_szText[sizetAt])
    {
        unsigned char u8 = static_cast<unsigned char>(a_szText[sizetAt]);
        // The length comes from the lead byte alone. A stray continuation byte counts as one byte
        // and is left for the conversion to refuse.
        size_t sizetBytes = u8 < 0xC0 ? 1 : u8 < 0xE0 ? 2 : u8 < 0xF0 ? 3 : 4;
        // A four-byte character becomes a surrogate pair and so costs two units.
        size_t sizetNeeds = sizetBytes == 4 ? 2 : 1;
        // A character goes in whole or not at all: with room for one unit, a four-byte character
        // yields 0 bytes.
        if (sizetUsed + sizetNeeds > a_sizetUnits)
        {
            break;
        }
        for (size_t sizet = 1; sizet < sizetBytes; ++sizet)
        {
            // Looks for the terminator before stepping over a byte, since a cut sequence would
            // otherwise carry the scan past the end.
            if (!a_szText[sizetAt + sizet])
            {
                return sizetAt + sizet;
            }
        }
        sizetAt += sizetBytes;
        sizetUsed += sizetNeeds;
    }
    return sizetAt;
}

// Appends a text cut to the precision and padded with blanks to the width,
// both counted in UTF-16 units as the destination counts them; a surrogate
// pair is never cut. False when the text is not valid UTF-16.
bool AppendText(std::string* a_pstrOut, std::u16string a_wstr, int a_iWidth, bool a_blLeft, int a_iPrecision)
{
    // The caller may have read the text only up to the precision: a high
    // surrogate right at it is the first half of a pair that was cut.
    if (a_iPrecision >= 0 && static_cast<size_t>(a_iPrecision) <= a_wstr.size())
    {
        size_t sizetUnits = static_cast<size_t>(a_iPrecision);
        if (sizetUnits && a_wstr[sizetUnits - 1] >= 0xD800 && a_wstr[sizetUnits - 1] <= 0xDBFF)
        {
            // Example: precision 2 on "a" followed by a surrogate pair would end on the high half,
            // so only "a" is kept.
            --sizetUnits;
        }
        a_wstr.resize(sizetUnits);
    }
    // The width is compared with the text after the cut, so precision 2 and width 5 on "abc" give
    // "ab" and three blanks.
    size_t sizetPad = a_iWidth > 0 && static_cast<size_t>(a_iWidth) > a_wstr.size()
                          ? static_cast<size_t>(a_iWidth) - a_wstr.size()
                          : 0;
    // Blanks go behind the text for left alignment and before it otherwise.
    a_wstr.insert(a_blLeft ? a_wstr.size() : 0, sizetPad, u' ');
    std::string str;
    if (!SStrUtf16ToUtf8(a_wstr.data(), a_wstr.size(), &str))
    {
        return false;
    }
    *a_pstrOut += str;
    return true;
}

// Length modifier of a conversion. FormatWide sets it while parsing and later uses it to choose
// the argument type to take from the list.
enum class Length
{
    None,
    Hh,
    H,
    L,
    Ll,
    BigL,
    J,
    Z,
    T,
};

// Formats a UTF-16 format with its arguments into UTF-8: false on a bad
// format, a "%n", or a text that is not valid UTF-16 or UTF-8.
bool FormatWide(const char16_t* a_wszFormat, va_list a_valist, std::string* a_pstrOut)
{
    // Alternates between literal runs and conversions, taking arguments strictly in format order,
    // so their types must match the format as with printf. On false the output may already hold
    // the text before the failing part.
    const char16_t* wsz = a_wszFormat;
    std::string strChunk;
    while (*wsz)
    {
        const char16_t* wszLiteral = wsz;
        while (*wsz && *wsz != u'%')
        {
            ++wsz;
        }
        if (wsz > wszLiteral)
        {
            // The run is converted as a whole so that both halves of a surrogate pair stay
            // together.
            if (!SStrUtf16ToUtf8(wszLiteral, static_cast<size_t>(wsz - wszLiteral), &strChunk))
            {
                return false;
            }
            *a_pstrOut += strChunk;
        }
        if (!*wsz)
        {
            break;
        }
        ++wsz; // '%'
        if (*wsz == u'%')
        {
            a_pstrOut->push_back('%');
            ++wsz;
            continue;
        }
        // The flags and width go into the narrow spec of numbers; texts and
        // characters take the width and the "-" flag from iWidth and blLeft.
        std::string strSpec = "%";
        bool blLeft = false;
        int iWidth = 0;
        while (*wsz == u'-' || *wsz == u'+' || *wsz == u' ' || *wsz == u'#' || *wsz == u'0')
        {
            blLeft = blLeft || *wsz == u'-';
            strSpec.push_back(static_cast<char>(*wsz++));
        }
        if (*wsz == u'*')
        {
            // The width argument precedes the value in the list, so it must be taken here. A
            // negative one means left alignment with its absolute value.
            iWidth = va_arg(a_valist, int);
            if (iWidth < 0)
            {
                blLeft = true;
                // Large negative widths become 1000001 before any negation, since negating the
                // smallest int would overflow. The limit check below then refuses them.
                iWidth = iWidth < -1000000 ? 1000001 : -iWidth;
            }
            ++wsz;
        }
        // The loop stops once the limit is passed, so iWidth reaches at most 10000009 and cannot
        // overflow.
        while (*wsz >= u'0' && *wsz <= u'9' && iWidth <= 1000000)
        {
            iWidth = iWidth * 10 + (*wsz++ - u'0');
        }
        if (iWidth > 1000000)
        {
            return false;
        }
        // Needed for a negative "*" width, whose sign is not among the copied flags. A second "-"
        // after a written one changes nothing.
        if (blLeft)
        {
            strSpec.push_back('-');
        }
        // A width of zero is left out, because "0" in the spec would be read as the zero-padding
        // flag.
        if (iWidth)
        {
            strSpec += std::to_string(iWidth);
        }
        int iPrecision = -1;
        if (*wsz == u'.')
        {
            ++wsz;
            // A "." without digits means precision 0, which for a text writes no characters.
            iPrecision = 0;
            if (*wsz == u'*')
            {
                // A negative argument stays negative and then counts as no precision, as in
                // printf.
                iPrecision = va_arg(a_valist, int);
                ++wsz;
            }
            while (*wsz >= u'0' && *wsz <= u'9')
            {
                iPrecision = iPrecision * 10 + (*wsz++ - u'0');
                if (iPrecision > 1000000)
                {
                    return false;
                }
            }
        }
        Length length = Length::None;
        bool blWide = false;   // "l" or "w" on a character or text
        bool blNarrow = false; // "h" on a character or text
        // Longer prefixes must be tested before the shorter ones they begin with: "I64" and "I32"
        // before "I", "hh" before "h", "ll" before "l". A following unit is read only after the
        // one before it matched, so the terminator is not passed.
        if (wsz[0] == u'I' && wsz[1] == u'6' && wsz[2] == u'4')
        {
            length = Length::Ll, wsz += 3;
        }
        else if (wsz[0] == u'I' && wsz[1] == u'3' && wsz[2] == u'2')
        {
            // The length stays None, so "I32" takes a plain int or unsigned int.
            wsz += 3;
        }
        else if (wsz[0] == u'I')
        {
            length = Length::Z, ++wsz;
        }
        else if (wsz[0] == u'h' && wsz[1] == u'h')
        {
            length = Length::Hh, wsz += 2;
        }
        else if (wsz[0] == u'h')
        {
            length = Length::H, blNarrow = true, ++wsz;
        }
        else if (wsz[0] == u'l' && wsz[1] == u'l')
        {
            length = Length::Ll, wsz += 2;
        }
        else if (wsz[0] == u'l' || wsz[0] == u'w')
        {
            length = Length::L, blWide = true, ++wsz;
        }
        else if (wsz[0] == u'L')
        {
            length = Length::BigL, ++wsz;
        }
        else if (wsz[0] == u'j')
        {
            length = Length::J, ++wsz;
        }
        else if (wsz[0] == u'z')
        {
            length = Length::Z, ++wsz;
        }
        else if (wsz[0] == u't')
        {
            length = Length::T, ++wsz;
        }
        char16_t wchConversion = *wsz;
        // A format ending inside a conversion, such as "%5", fails here; the step below would
        // otherwise pass the terminator.
        if (!wchConversion)
        {
            return false;
        }
        ++wsz;
        // Kept apart from strSpec because "%p" takes the flags and width without the precision.
        std::string strPrecision;
        if (iPrecision >= 0)
        {
            strPrecision.push_back('.');
            strPrecision.append(std::to_string(iPrecision));
        }
        switch (wchConversion)
        {
            case u'd':
            case u'i':
            case u'o':
            case u'u':
            case u'x':
            case u'X':
            {
                bool blSigned = wchConversion == u'd' || wchConversion == u'i';
                std::string strNumber = strSpec + strPrecision;
                char chConversion = static_cast<char>(wchConversion);
                // Puts the length between precision and conversion letter, so "%08I64x" becomes
                // "%08llx".
                auto Spec = [&](const char* a_szLength) {
                    std::string str(strNumber);
                    str.append(a_szLength);
                    str.push_back(chConversion);
                    return str;
                };
                bool blOk;
                // Each case takes exactly the type the length names. A wrong size would garble
                // this value and could shift every argument after it.
                switch (length)
                {
                    case Length::L:
                        blOk = blSigned ? AppendOne(a_pstrOut, Spec("l"), va_arg(a_valist, long))
                                        : AppendOne(a_pstrOut, Spec("l"),
                                                       va_arg(a_valist, unsigned long));
                        break;
                    case Length::Ll:
                    case Length::BigL:
                    case Length::J:
                        blOk = blSigned ? AppendOne(a_pstrOut, Spec("ll"),
                                                       va_arg(a_valist, long long))
                                        : AppendOne(a_pstrOut, Spec("ll"),
                                                       va_arg(a_valist, unsigned long long));
                        break;
                    case Length::Z:
                    case Length::T:
                        blOk = blSigned ? AppendOne(a_pstrOut, Spec("z"),
                                                       static_cast<ssize_t>(va_arg(a_valist, ssize_t)))
                                        : AppendOne(a_pstrOut, Spec("z"),
                                                       va_arg(a_valist, size_t));
                        break;
                    // Variadic calls promote char and short to int, so int is read and snprintf
                    // narrows it: "%hhx" of 0x1FF prints "ff".
                    case Length::Hh:
                        blOk = AppendOne(a_pstrOut, Spec("hh"), va_arg(a_valist, int));
                        break;
                    case Length::H:
                        blOk = AppendOne(a_pstrOut, Spec("h"), va_arg(a_valist, int));
                        break;
                    default:
                        blOk = blSigned ? AppendOne(a_pstrOut, Spec(""), va_arg(a_valist, int))
                                        : AppendOne(a_pstrOut, Spec(""),
                                                       va_arg(a_valist, unsigned int));
                        break;
                }
                if (!blOk)
                {
                    return false;
                }
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A':
            {
                std::string strFloat = strSpec + strPrecision;
                // A float is promoted to double in a variadic call, so only "L" changes the type
                // read. An "l" is dropped, which makes "%lf" the same as "%f".
                if (length == Length::BigL)
                {
                    strFloat.push_back('L');
                }
                strFloat.push_back(static_cast<char>(wchConversion));
                bool blOk = length == Length::BigL ? AppendOne(a_pstrOut, strFloat, va_arg(a_valist, long double))
                                                   : AppendOne(a_pstrOut, strFloat, va_arg(a_valist, double));
                if (!blOk)
                {
                    return false;
                }
                break;
            }
            case u'p':
                if (!AppendOne(a_pstrOut, strSpec + "p", va_arg(a_valist, void*)))
                {
                    return false;
                }
                break;
            case u'c':
            case u'C':
            {
                // "%c" of a UTF-16 format is a UTF-16 unit, "%C" a byte.
                // A zero character writes nothing. A byte is a UTF-8 text of
                // its own, so one above 0x7F is refused.
                bool blUnit = wchConversion == u'c' ? !blNarrow : blWide;
                // Either kind of character is passed promoted to int. An "h" turns "%c" into a
                // byte, and "l" or "w" turns "%C" into a unit.
                int iValue = va_arg(a_valist, int);
                std::u16string wstrCharacter;
                if (blUnit && static_cast<char16_t>(iValue))
                {
                    wstrCharacter.push_back(static_cast<char16_t>(iValue));
                }
                else if (!blUnit && static_cast<char>(iValue))
                {
                    char ch = static_cast<char>(iValue);
                    if (!SStrUtf8ToUtf16(&ch, 1, &wstrCharacter))
                    {
                        return false;
                    }
                }
                // Runs for a zero character too, so "%3c" of zero still writes three blanks. One
                // half of a surrogate pair is refused here, because each character is converted on
                // its own.
                if (!AppendText(a_pstrOut, wstrCharacter, iWidth, blLeft, -1))
                {
                    return false;
                }
                break;
            }
            case u's':
            case u'S':
            {
                // "%s" of a UTF-16 format is a UTF-16 text, "%S" a UTF-8 text.
                // Either is read no further than the precision needs.
                bool blUtf16 = wchConversion == u's' ? !blNarrow : blWide;
                std::u16string wstrArg;
                if (blUtf16)
                {
                    const char16_t* wszArg = va_arg(a_valist, const char16_t*);
                    wszArg = wszArg ? wszArg : u"(null)";
                    // With a precision the argument needs no terminator, provided it holds that
                    // many units.
                    wstrArg.assign(wszArg, iPrecision >= 0 ? WcsNlen(wszArg, static_cast<size_t>(iPrecision))
                                                           : SWcsLen(wszArg));
                }
                else
                {
                    const char* szArg = va_arg(a_valist, const char*);
                    szArg = szArg ? szArg : "(null)";
                    // Translates the precision from UTF-16 units into UTF-8 bytes: precision 2 on
                    // a two-byte character followed by a three-byte one gives 5 bytes.
                    size_t sizetBytes = iPrecision >= 0 ? Utf8PrefixForUnits(szArg, static_cast<size_t>(iPrecision))
                                                        : std::strlen(szArg);
                    if (!SStrUtf8ToUtf16(szArg, sizetBytes, &wstrArg))
                    {
                        return false;
                    }
                }
                // Passes the precision on so that a pair cut by the bounded read above is dropped
                // whole.
                if (!AppendText(a_pstrOut, std::move(wstrArg), iWidth, blLeft, iPrecision))
                {
                    return false;
                }
                break;
            }
            default:
                return false; // "%n" and unknown conversions
        }
    }
    return true;
}
} // namespace

// Null counts as length 0. Any other text must be terminated, since there is no limit on the read.
size_t SWcsLen(const char16_t* a_wszText)
{
    return a_wszText ? std::char_traits<char16_t>::length(a_wszText) : 0;
}

// Reports no result: a source that does not fit leaves an empty destination, while missing
// arguments leave it unchanged. SIZE_MAX means no count limit, so WcsPut bounds the read by the
// room alone.
void SWcsCpy(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc)
{
    if (!WcsMissing("SWcsCpy", a_wszDst, a_sizetDst, a_wszSrc))
    {
        WcsPut("SWcsCpy", a_wszDst, a_sizetDst, 0, a_wszSrc, SIZE_MAX);
    }
}

// Copies at most a_sizetCount units and terminates the result, without zero-filling the rest as
// wcsncpy does. With size 4, count 3 of "abcdef" gives "abc", but count 4 leaves no place for the
// terminator and empties the destination.
void SWcsNcpy(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc, size_t a_sizetCount)
{
    if (!WcsMissingCount("SWcsNcpy", a_wszDst, a_sizetDst, a_wszSrc, a_sizetCount))
    {
        WcsPut("SWcsNcpy", a_wszDst, a_sizetDst, 0, a_wszSrc, a_sizetCount);
    }
}

// The end of the present text is searched within a_sizetDst. A destination without a terminator
// there makes WcsPut fail and empty it.
void SWcsCat(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc)
{
    if (!WcsMissing("SWcsCat", a_wszDst, a_sizetDst, a_wszSrc))
    {
        WcsPut("SWcsCat", a_wszDst, a_sizetDst, WcsNlen(a_wszDst, a_sizetDst), a_wszSrc, SIZE_MAX);
    }
}

// The count limits the units taken from the source, not the total. "abcd" in a destination of 8
// can take 3 more units.
void SWcsNcat(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc, size_t a_sizetCount)
{
    if (!WcsMissingCount("SWcsNcat", a_wszDst, a_sizetDst, a_wszSrc, a_sizetCount))
    {
        WcsPut("SWcsNcat", a_wszDst, a_sizetDst, WcsNlen(a_wszDst, a_sizetDst), a_wszSrc, a_sizetCount);
    }
}

// Builds the complete result in its own strings and writes the destination last, so the
// destination may also be one of the arguments. Returns the units without the terminator, or -1; a
// formatting failure or a result that is too long empties the destination.
int SWcsVprintf(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszFormat, va_list a_valist)
{
    if (!a_wszDst || !a_sizetDst || !a_wszFormat)
    {
        SSTR_FAIL("SWcsPrintf failed...%p %u %p", static_cast<void*>(a_wszDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_wszFormat));
        return -1;
    }
    std::string strUtf8;
    std::u16string wstrOut;
    va_list valist;
    // Formatting consumes the copy, so the caller's list keeps its position.
    va_copy(valist, a_valist);
    bool blOk = FormatWide(a_wszFormat, valist, &strUtf8) && SStrUtf8ToUtf16(strUtf8.data(), strUtf8.size(), &wstrOut);
    va_end(valist);
    // Equality fails because the terminator needs a unit of its own.
    if (!blOk || wstrOut.size() >= a_sizetDst)
    {
        a_wszDst[0] = 0;
        SSTR_FAIL("SWcsPrintf failed...<%s>", SStrUtf16ForLog(a_wszFormat).c_str());
        return -1;
    }
    std::memcpy(a_wszDst, wstrOut.c_str(), (wstrOut.size() + 1) * sizeof(char16_t));
    return static_cast<int>(wstrOut.size());
}

// Opens the argument list for SWcsVprintf and closes it after the call; results and failures are
// those of SWcsVprintf.
int SWcsPrintf(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszFormat, ...)
{
    va_list valist;
    va_start(valist, a_wszFormat);
    int iLength = SWcsVprintf(a_wszDst, a_sizetDst, a_wszFormat, valist);
    va_end(valist);
    return iLength;
}

// Works like strtok_r: the text on the first call, null afterwards, with delimiters overwritten in
// place. Runs of delimiters count as one, so ",a,,b" cut at "," gives "a", "b" and then null.
char16_t* SWcsTok(char16_t* a_wszText, const char16_t* a_wszDelimiters, char16_t** a_pwszContext)
{
    if (!a_wszDelimiters || !a_pwszContext)
    {
        return nullptr;
    }
    char16_t* wsz = a_wszText ? a_wszText : *a_pwszContext;
    if (!wsz)
    {
        return nullptr;
    }
    // The delimiters are read afresh on each call, so they may differ from one token to the next.
    auto IsDelimiter = [a_wszDelimiters](char16_t a_wch) {
        for (const char16_t* wszd = a_wszDelimiters; *wszd; ++wszd)
        {
            if (*wszd == a_wch)
            {
                return true;
            }
        }
        return false;
    };
    while (*wsz && IsDelimiter(*wsz))
    {
        ++wsz;
    }
    // The context is left on the terminator, so further calls with a null text end here again.
    if (!*wsz)
    {
        *a_pwszContext = wsz;
        return nullptr;
    }
    char16_t* wszToken = wsz;
    while (*wsz && !IsDelimiter(*wsz))
    {
        ++wsz;
    }
    // Ends the token and moves behind the delimiter. When the token ends the text, the position
    // stays on the terminator so that the next call does not read beyond it.
    if (*wsz)
    {
        *wsz++ = 0;
    }
    *a_pwszContext = wsz;
    return wszToken;
}
