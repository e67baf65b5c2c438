// The browse tools' output lines taken apart (see os_cosdnsbrowse.h).
#include "os_cosdnsbrowse.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusb.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
// The columns of a dns-sd line begin after its time stamp.
constexpr size_t kStampColumns = 12;

// Copies [a_szBegin, a_szEnd) whole into the buffer: false when it does not fit.
bool CopyRange(const char* a_szBegin, const char* a_szEnd, char* a_szOut, size_t a_sizetOut)
{
    // The length must stay below the buffer size, because the last byte is kept for the closing
    // zero: a buffer of 16 takes at most 15 characters. A longer range is refused instead of cut,
    // so a caller never works with half a name, and the buffer is then left untouched.
    size_t sizet = static_cast<size_t>(a_szEnd - a_szBegin);
    if (sizet >= a_sizetOut)
    {
        return false;
    }
    std::memcpy(a_szOut, a_szBegin, sizet);
    a_szOut[sizet] = 0;
    return true;
}

// The line without its final line feed and carriage return: its end.
const char* LineEnd(const char* a_szLine)
{
    const char* pch = a_szLine + std::strlen(a_szLine);
    // The test against the start comes first, so an empty line or one made only of line ends stops
    // at its beginning and pch[-1] is not read before it. The text itself is not changed: callers
    // carry the returned end along as the limit of their ranges.
    while (pch > a_szLine && (pch[-1] == '\n' || pch[-1] == '\r'))
    {
        --pch;
    }
    return pch;
}

// avahi's escapes: "\DDD" (a decimal byte) and "\c" (the character itself),
// into plain bytes. False for a bad escape, a zero byte or no room.
bool Unescape(const char* a_szBegin, const char* a_szEnd, char* a_szOut, size_t a_sizetOut)
{
    size_t sizetAt = 0;
    // Output is written as the walk goes, so a false return can leave a started, unterminated text
    // behind. Callers must drop the buffer in that case.
    for (const char* pch = a_szBegin; pch < a_szEnd; ++pch)
    {
        unsigned uByte = static_cast<unsigned char>(*pch);
        if (*pch == '\\')
        {
            if (pch + 1 >= a_szEnd)
            {
                return false;
            }
            if (std::isdigit(static_cast<unsigned char>(pch[1])))
            {
                // The backslash and three digits need four characters before the end. "\032"
                // becomes 0 * 100 + 3 * 10 + 2 = 32, a blank. The loop's own step passes the last
                // digit, which is why pch moves by 3 and not 4.
                if (a_szEnd - pch < 4 || !std::isdigit(static_cast<unsigned char>(pch[2])) ||
                    !std::isdigit(static_cast<unsigned char>(pch[3])))
                {
                    return false;
                }
                uByte = static_cast<unsigned>((pch[1] - '0') * 100 + (pch[2] - '0') * 10 + (pch[3] - '0'));
                pch += 3;
            }
            else
            {
                uByte = static_cast<unsigned char>(pch[1]);
                pch += 1;
            }
        }
        // Three digits can spell up to 999, so "\256" and above are refused here rather than
        // wrapped into a byte. A zero byte would end the text early for the strlen callers, and
        // the size test keeps room for the terminator.
        if (uByte == 0 || uByte > 255 || sizetAt + 1 >= a_sizetOut)
        {
            return false;
        }
        a_szOut[sizetAt++] = static_cast<char>(uByte);
    }
    a_szOut[sizetAt] = 0;
    return true;
}

// Splits at ";" into at most a_iMax fields (the last takes the rest): the count.
int Split(const char* a_szBegin, const char* a_szEnd, const char** a_apszField, const char** a_apszEnd, int a_iMax)
{
    int iCount = 0;
    const char* pch = a_szBegin;
    while (iCount < a_iMax)
    {
        a_apszField[iCount] = pch;
        // The last permitted field is not searched for a separator, so it keeps its semicolons:
        // "a;b;c" with a limit of 2 gives "a" and "b;c". That lets the TXT column of an avahi line
        // contain ";" without breaking the count.
        const char* pchSemi = iCount + 1 < a_iMax ? static_cast<const char*>(std::memchr(pch, ';', a_szEnd - pch))
                                                  : nullptr;
        a_apszEnd[iCount] = pchSemi ? pchSemi : a_szEnd;
        ++iCount;
        if (!pchSemi)
        {
            break;
        }
        pch = pchSemi + 1;
    }
    return iCount;
}

// Compares a range that has no terminator of its own. The lengths must be equal as well, so
// "Address" does not pass for "Add", and the comparison respects case.
bool FieldIs(const char* a_szBegin, const char* a_szEnd, const char* a_szText)
{
    size_t sizet = std::strlen(a_szText);
    return static_cast<size_t>(a_szEnd - a_szBegin) == sizet && std::strncmp(a_szBegin, a_szText, sizet) == 0;
}

// Returns the end itself when nothing but blanks is left. Callers therefore compare the result
// with the end before they read a character.
const char* SkipBlanks(const char* a_pch, const char* a_pchEnd)
{
    while (a_pch < a_pchEnd && (*a_pch == ' ' || *a_pch == '\t'))
    {
        ++a_pch;
    }
    return a_pch;
}

// Stops at the blank after the word or at the end. Called on a blank or at the end it returns its
// argument, so an empty word is possible and has length zero.
const char* SkipWord(const char* a_pch, const char* a_pchEnd)
{
    while (a_pch < a_pchEnd && *a_pch != ' ' && *a_pch != '\t')
    {
        ++a_pch;
    }
    return a_pch;
}

// The columns after a dns-sd time stamp: the start of the first word at or
// after column 12, or null when the line is shorter.
const char* Columns(const char* a_szLine, const char* a_pchEnd)
{
    if (static_cast<size_t>(a_pchEnd - a_szLine) <= kStampColumns)
    {
        return nullptr;
    }
    return SkipBlanks(a_szLine + kStampColumns, a_pchEnd);
}

// Adds one TXT string to the record: false (logged) when it does not fit.
bool TxtAdd(OsDnsRecord* a_posdnsrecord, const char* a_pch, size_t a_sizet)
{
    OsDnsTxtData& txt = a_posdnsrecord->data.txt;
    // The stored text is zero terminated, so a string with a zero byte inside would lose its tail
    // and is left out. The length must also stay below the slot size to leave room for the
    // terminator. Callers ignore the result: one string that does not fit does not spoil the
    // record.
    if (txt.lCount >= static_cast<int32_t>(OS_DNSRECORD_TXTSTRINGS) || a_sizet >= OS_DNSRECORD_TEXTSIZE ||
        std::memchr(a_pch, 0, a_sizet))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> TXT string left out...%zu", a_sizet);
        return false;
    }
    std::memcpy(txt.aszString[txt.lCount], a_pch, a_sizet);
    txt.aszString[txt.lCount][a_sizet] = 0;
    ++txt.lCount;
    return true;
}

} // namespace

// Refuses null, the empty name, a leading '-', control bytes, DEL and both kinds of quote. Blanks,
// backslashes and bytes from 0x80 up pass, so names with spaces or UTF-8 letters are accepted. The
// walk is over unsigned bytes; as signed char the UTF-8 bytes would be negative and fall below
// 0x20.
bool OsDnsBrowseNameIsSafe(const char* a_szName)
{
    if (!a_szName || !a_szName[0] || a_szName[0] == '-')
    {
        return false;
    }
    for (const unsigned char* pu = reinterpret_cast<const unsigned char*>(a_szName); *pu; ++pu)
    {
        if (*pu < 0x20 || *pu == 0x7f || *pu == '"' || *pu == '\'')
        {
            return false;
        }
    }
    return true;
}

// Works on the separated form of avahi's output, where ";" parts the columns. The return value
// decides whether the result may be used: after OS_DNSBROWSE_OTHER the structure can hold some
// copied fields, while its eosdnsbrowse is filled in as the last step of success.
int32_t OsDnsBrowseParseAvahi(const char* a_szLine, const char* a_szServiceType, OsDnsBrowseLine* a_posdnsbrowseline)
{
    if (!a_szLine || !a_szServiceType || !a_posdnsbrowseline)
    {
        return OS_DNSBROWSE_OTHER;
    }
    std::memset(a_posdnsbrowseline, 0, sizeof(*a_posdnsbrowseline));
    // The avahi line names its interface by text, so the number stays at -1 here. The dns-sd
    // parser does the reverse and fills the number but not the name.
    a_posdnsbrowseline->lInterfaceIndex = -1;
    const char* pchEnd = LineEnd(a_szLine);
    if (pchEnd - a_szLine < 2)
    {
        return OS_DNSBROWSE_OTHER;
    }
    const char* apszField[10];
    const char* apszEnd[10];
    // With ten as the limit, field 9 is the whole TXT column up to the line's end. The pointers
    // lead into the caller's line and the fields have no terminators, hence the paired end
    // pointers.
    int iFields = Split(a_szLine, pchEnd, apszField, apszEnd, 10);
    // "=" lines carry ten fields; "-" lines (a service gone) only the six
    // that name the instance.
    int32_t eosdnsbrowse = OS_DNSBROWSE_OTHER;
    if (FieldIs(apszField[0], apszEnd[0], "=") && iFields == 10)
    {
        eosdnsbrowse = OS_DNSBROWSE_ADD;
    }
    else if (FieldIs(apszField[0], apszEnd[0], "-") && iFields >= 6)
    {
        eosdnsbrowse = OS_DNSBROWSE_REMOVE;
    }
    // Type and domain must match exactly and without a final dot: "local" passes, "local." does
    // not. Lines for other services are dropped silently, before the name checks that log a
    // warning.
    if (eosdnsbrowse == OS_DNSBROWSE_OTHER || !FieldIs(apszField[4], apszEnd[4], a_szServiceType) ||
        !FieldIs(apszField[5], apszEnd[5], "local"))
    {
        return OS_DNSBROWSE_OTHER;
    }
    OsDnsBrowseLine& r = *a_posdnsbrowseline;
    // The instance name is checked after it has been unescaped, because an escape can produce a
    // refused character: "\034" is a double quote and is seen as one only in the decoded text.
    if (!CopyRange(apszField[1], apszEnd[1], r.szInterface, sizeof(r.szInterface)) || !r.szInterface[0] ||
        !OsDnsBrowseNameIsSafe(r.szInterface) ||
        !CopyRange(apszField[2], apszEnd[2], r.szProtocol, sizeof(r.szProtocol)) ||
        !Unescape(apszField[3], apszEnd[3], r.szInstance, sizeof(r.szInstance)) ||
        !OsDnsBrowseNameIsSafe(r.szInstance))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line refused (interface or instance name)...");
        return OS_DNSBROWSE_OTHER;
    }
    // A removal needs just the interface, protocol and instance. It must return here, since a "-"
    // line may have six fields and the entries of the arrays from 6 on are then not set.
    if (eosdnsbrowse == OS_DNSBROWSE_REMOVE)
    {
        r.eosdnsbrowse = eosdnsbrowse;
        return eosdnsbrowse;
    }
    if (!Unescape(apszField[6], apszEnd[6], r.szHost, sizeof(r.szHost)) ||
        !CopyRange(apszField[7], apszEnd[7], r.szAddress, sizeof(r.szAddress)) ||
        !CopyRange(apszField[8], apszEnd[8], r.szPort, sizeof(r.szPort)) || !OsUsbPortIsValid(r.szPort) ||
        !OsDnsBrowseNameIsSafe(r.szHost))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line refused (host, address or port)...");
        return OS_DNSBROWSE_OTHER;
    }
    // A fully qualified host ends in a dot; it is cut so that "printer.local." and "printer.local"
    // give the same text.
    size_t sizetHost = std::strlen(r.szHost);
    if (sizetHost && r.szHost[sizetHost - 1] == '.')
    {
        r.szHost[sizetHost - 1] = 0;
    }
    // This points into the caller's line and is not a copy, so the line must stay unchanged for as
    // long as pszTxt is used. The text still has its line end, which OsDnsBrowseTxtAvahi strips
    // itself.
    r.pszTxt = apszField[9];
    r.eosdnsbrowse = eosdnsbrowse;
    return eosdnsbrowse;
}

// Reads the fixed-width browse output, such as "12:34:56.789  Add  3  4 local.  _ipp._tcp.  My
// Printer": four words follow "Add", then the name. Headings and other lines fall out as
// OS_DNSBROWSE_OTHER. Domain and service type are stepped over and not compared, unlike in the
// avahi parser.
int32_t OsDnsBrowseParseDnsSd(const char* a_szLine, OsDnsBrowseLine* a_posdnsbrowseline)
{
    if (!a_szLine || !a_posdnsbrowseline)
    {
        return OS_DNSBROWSE_OTHER;
    }
    std::memset(a_posdnsbrowseline, 0, sizeof(*a_posdnsbrowseline));
    a_posdnsbrowseline->lInterfaceIndex = -1;
    const char* pchEnd = LineEnd(a_szLine);
    const char* pch = Columns(a_szLine, pchEnd);
    if (!pch)
    {
        return OS_DNSBROWSE_OTHER;
    }
    const char* pchWord = SkipWord(pch, pchEnd);
    int32_t eosdnsbrowse = FieldIs(pch, pchWord, "Add")   ? OS_DNSBROWSE_ADD
                           : FieldIs(pch, pchWord, "Rmv") ? OS_DNSBROWSE_REMOVE
                                                          : OS_DNSBROWSE_OTHER;
    if (eosdnsbrowse == OS_DNSBROWSE_OTHER)
    {
        return OS_DNSBROWSE_OTHER;
    }
    // Flags, interface index, domain, service type, then the instance.
    const char* apchWord[4] = {};
    pch = pchWord;
    // The loop variable is a reference to the pointer, so the assignment fills apchWord. A line
    // that ends before the fourth word is refused, which also guarantees that apchWord[1] points
    // at a real word below.
    for (const char*& pchColumn : apchWord)
    {
        pch = SkipBlanks(pch, pchEnd);
        if (pch >= pchEnd)
        {
            return OS_DNSBROWSE_OTHER;
        }
        pchColumn = pch;
        pch = SkipWord(pch, pchEnd);
    }
    char szIndex[16];
    // The index word is followed by more columns, so it is copied out to get a terminated number
    // text. A word of 16 characters or more is refused.
    if (!CopyRange(apchWord[1], SkipWord(apchWord[1], pchEnd), szIndex, sizeof(szIndex)))
    {
        return OS_DNSBROWSE_OTHER;
    }
    OsDnsBrowseLine& r = *a_posdnsbrowseline;
    if (!SStrToNumber(szIndex, 10, "interface index", &r.lInterfaceIndex))
    {
        return OS_DNSBROWSE_OTHER;
    }
    // The rest of the line is the instance, blanks included, so "My Printer" stays whole. This is
    // why the name is taken as a range up to the line's end and not as a word.
    pch = SkipBlanks(pch, pchEnd);
    if (!CopyRange(pch, pchEnd, r.szInstance, sizeof(r.szInstance)) || !OsDnsBrowseNameIsSafe(r.szInstance))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line refused (instance name)...");
        return OS_DNSBROWSE_OTHER;
    }
    r.eosdnsbrowse = eosdnsbrowse;
    return eosdnsbrowse;
}

// Takes a row of quoted strings, for example "a=1" "b=2", and adds them to the record in order.
// False means the text is not of that form; strings added before the bad place stay in the record.
// A string that is too long or badly escaped is skipped and does not make the result false.
bool OsDnsBrowseTxtAvahi(const char* a_szTxt, OsDnsRecord* a_posdnsrecord)
{
    if (!a_szTxt || !a_posdnsrecord)
    {
        return false;
    }
    a_posdnsrecord->data.txt.lCount = 0;
    const char* pchEnd = LineEnd(a_szTxt);
    const char* pch = a_szTxt;
    // Larger than a record's slot on purpose of the checks: a text that decodes to more than a
    // slot holds still reaches TxtAdd, which refuses and logs it with its length.
    char szString[OS_DNSRECORD_TEXTSIZE * 4];
    for (;;)
    {
        pch = SkipBlanks(pch, pchEnd);
        if (pch >= pchEnd)
        {
            return true;
        }
        if (*pch != '"')
        {
            return false;
        }
        // The closing quote is the first one that no backslash escapes.
        const char* pchClose = pch + 1;
        while (pchClose < pchEnd && *pchClose != '"')
        {
            // An escape is passed as two characters, so the quote in \" does not close the string.
            // For \034 the step lands on the digits, which are then passed one by one. A backslash
            // as the last character moves by one, so the scan does not run beyond the end.
            pchClose += (*pchClose == '\\' && pchClose + 1 < pchEnd) ? 2 : 1;
        }
        if (pchClose >= pchEnd)
        {
            return false;
        }
        if (pchClose == pch + 1)
        {
            // An empty string says nothing (a record without data is one).
        }
        else if (Unescape(pch + 1, pchClose, szString, sizeof(szString)))
        {
            TxtAdd(a_posdnsrecord, szString, std::strlen(szString));
        }
        else
        {
            OS_LOG(OS_LOG_WARNING, "usbpnp>>> TXT string left out (escape or size)...");
        }
        pch = pchClose + 1;
    }
}

// Works in two passes: hex tokens into bytes, then bytes into strings, each led by its length. "03
// 61 3d 31" gives the bytes 3, 'a', '=', '1' and so the one string "a=1". A bad token is found
// before any string is added.
bool OsDnsBrowseTxtBytes(const char* a_szHex, OsDnsRecord* a_posdnsrecord)
{
    if (!a_szHex || !a_posdnsrecord)
    {
        return false;
    }
    a_posdnsrecord->data.txt.lCount = 0;
    // A line holds at most a few hundred tokens; the data is kept whole.
    uint8_t au8Data[OS_DNSBROWSE_LINE];
    size_t sizetData = 0;
    const char* pchEnd = LineEnd(a_szHex);
    for (const char* pch = SkipBlanks(a_szHex, pchEnd); pch < pchEnd; pch = SkipBlanks(pch, pchEnd))
    {
        const char* pchWord = SkipWord(pch, pchEnd);
        // A token is one or two hex digits. The range test on sizetData comes before the byte is
        // stored, so a full buffer is refused and not overrun.
        if (pchWord - pch > 2 || !std::isxdigit(static_cast<unsigned char>(pch[0])) ||
            (pchWord - pch == 2 && !std::isxdigit(static_cast<unsigned char>(pch[1]))) || sizetData >= sizeof(au8Data))
        {
            return false;
        }
        char szToken[3] = {pch[0], pchWord - pch == 2 ? pch[1] : '\0', '\0'};
        uint8_t u8Byte = 0;
        // The result needs no test: the token has just been checked to be one or two hex digits,
        // so its value lies between 0 and 255.
        SStrToNumber(szToken, 16, "TXT byte", &u8Byte);
        au8Data[sizetData++] = u8Byte;
        pch = pchWord;
    }
    for (size_t sizetAt = 0; sizetAt < sizetData;)
    {
        size_t sizetLength = au8Data[sizetAt++];
        // A record without data is the single byte 00; it ends the walk here with no strings and a
        // true result.
        if (sizetLength == 0)
        {
            break;
        }
        // A length that reaches past the collected bytes means a damaged record. With 4 bytes of
        // data and a first length of 5, 1 + 5 > 4 refuses it before TxtAdd could read beyond the
        // data.
        if (sizetAt + sizetLength > sizetData)
        {
            return false;
        }
        TxtAdd(a_posdnsrecord, reinterpret_cast<const char*>(au8Data + sizetAt), sizetLength);
        sizetAt += sizetLength;
    }
    return true;
}

// Reads a line like "<stamp>  <full name> can be reached at printer.local.:631 (interface 4)" and
// yields "printer.local" and "631". The host and port buffers may already be written when the
// result is false, so they count only after true.
bool OsDnsBrowseResolveLine(const char* a_szLine, const char* a_szFullName, int32_t a_lInterfaceIndex,
                            char* a_szHost, size_t a_sizetHost, char* a_szPort, size_t a_sizetPort)
{
    if (!a_szLine || !a_szFullName || !a_szHost || !a_szPort)
    {
        return false;
    }
    const char* pchEnd = LineEnd(a_szLine);
    const char* pch = Columns(a_szLine, pchEnd);
    char szInterface[32];
    // The blank before and the parenthesis after the number make the match exact: " 4)" is found
    // neither in "(interface 14)" nor in "(interface 42)".
    SStrPrintf(szInterface, sizeof(szInterface), " %d)", static_cast<int>(a_lInterfaceIndex));
    size_t sizetName = std::strlen(a_szFullName);
    if (!pch || static_cast<size_t>(pchEnd - pch) < sizetName || std::strncmp(pch, a_szFullName, sizetName) != 0 ||
        !std::strstr(a_szLine, szInterface))
    {
        return false;
    }
    // The target is the word with ".:" in it: "<host>.:<port>".
    for (pch += sizetName; pch < pchEnd;)
    {
        pch = SkipBlanks(pch, pchEnd);
        const char* pchWord = SkipWord(pch, pchEnd);
        const char* pchMark = pch;
        // Stops with pchMark on the dot or on the word's last character; the test below tells the
        // two apart. Since the host is copied up to pchMark, its final dot is already gone.
        while (pchMark + 1 < pchWord && !(pchMark[0] == '.' && pchMark[1] == ':'))
        {
            ++pchMark;
        }
        if (pchMark + 1 < pchWord)
        {
            char szPort[16];
            if (!CopyRange(pch, pchMark, a_szHost, a_sizetHost) || !CopyRange(pchMark + 2, pchWord, szPort, sizeof(szPort)))
            {
                return false;
            }
            uint32_t u32Port = 0;
            // The port is turned into a number within 1 to 65535 and printed again, so the caller
            // gets plain digits and not the tool's own spelling. The first word with the mark
            // decides: if its port is bad, the rest of the line is not tried.
            if (!SStrToNumber(szPort, 10, 1, 65535, "port", &u32Port))
            {
                return false;
            }
            SStrPrintf(a_szPort, a_sizetPort, "%u", static_cast<unsigned>(u32Port));
            return OsDnsBrowseNameIsSafe(a_szHost) && OsUsbPortIsValid(a_szPort);
        }
        pch = pchWord;
    }
    return false;
}

namespace
{
// The columns of a dns-sd query answer for the name on the interface: the
// start of the name column and of what follows it, when the line is an
// "Add" of that interface whose name column begins with the name.
bool AnswerColumns(const char* a_szLine, const char* a_szName, int32_t a_lInterfaceIndex, const char** a_ppchRest,
                   const char** a_ppchEnd)
{
    char szMark[300];
    // A cheap filter on the whole line first. The mark could also turn up in the data of another
    // answer, so the column walk below confirms that index and name stand in their own columns.
    if (!std::strstr(a_szLine, " Add ") ||
        SStrPrintf(szMark, sizeof(szMark), " %u %s", static_cast<unsigned>(a_lInterfaceIndex), a_szName) <= 0 ||
        !std::strstr(a_szLine, szMark))
    {
        return false;
    }
    const char* pchEnd = LineEnd(a_szLine);
    const char* pch = Columns(a_szLine, pchEnd);
    if (!pch)
    {
        return false;
    }
    // Add word, flags, interface index.
    const char* apch[3] = {};
    for (const char*& pchColumn : apch)
    {
        pch = SkipBlanks(pch, pchEnd);
        pchColumn = pch;
        pch = SkipWord(pch, pchEnd);
    }
    // The index column ends at the blank before the next column.
    const char* pchIndexEnd = nullptr;
    int32_t i32Index = 0;
    // The word is not terminated, so the conversion gets an end pointer and may stop at the blank
    // that follows. The number is then compared as a value.
    if (!SStrToNumber(apch[2], 10, "interface index", &i32Index, &pchIndexEnd) || i32Index != a_lInterfaceIndex)
    {
        return false;
    }
    pch = SkipBlanks(pch, pchEnd);
    size_t sizetName = std::strlen(a_szName);
    if (static_cast<size_t>(pchEnd - pch) < sizetName || std::strncmp(pch, a_szName, sizetName) != 0)
    {
        return false;
    }
    *a_ppchRest = pch + sizetName;
    *a_ppchEnd = pchEnd;
    return true;
}
} // namespace

// Finds the IPv4 address in an answer for the host on that interface. The buffer may be written
// even when the result is false, because the text is copied first and validated afterwards.
bool OsDnsBrowseAddressLine(const char* a_szLine, const char* a_szHost, int32_t a_lInterfaceIndex, char* a_szIpv4,
                            size_t a_sizetIpv4)
{
    const char* pch = nullptr;
    const char* pchEnd = nullptr;
    if (!a_szLine || !a_szHost || !a_szIpv4 || !AnswerColumns(a_szLine, a_szHost, a_lInterfaceIndex, &pch, &pchEnd))
    {
        return false;
    }
    // The rest of the name column, record type, record class, then the data.
    pch = SkipWord(pch, pchEnd);
    // Two rounds step over the record type and the record class, whatever words the tool prints
    // there, which leaves pch before the data column.
    for (int i = 0; i < 2; ++i)
    {
        pch = SkipWord(SkipBlanks(pch, pchEnd), pchEnd);
    }
    pch = SkipBlanks(pch, pchEnd);
    return CopyRange(pch, SkipWord(pch, pchEnd), a_szIpv4, a_sizetIpv4) && OsUsbIpv4IsValid(a_szIpv4);
}

bool OsDnsBrowseTxtLine(const char* a_szLine, const char* a_szFullName, int32_t a_lInterfaceIndex,
                        OsDnsRecord* a_posdnsrecord)
{
    const char* pch = nullptr;
    const char* pchEnd = nullptr;
    if (!a_szLine || !a_szFullName || !a_posdnsrecord ||
        !AnswerColumns(a_szLine, a_szFullName, a_lInterfaceIndex, &pch, &pchEnd))
    {
        return false;
    }
    // The search starts behind the name, so a service whose name contains "bytes:" does not
    // mislead it. strstr runs to the terminating zero, not to pchEnd, hence the test of the six
    // characters against the end.
    const char* pchBytes = std::strstr(pch, "bytes:");
    if (!pchBytes || pchBytes + 6 > pchEnd)
    {
        return false;
    }
    return OsDnsBrowseTxtBytes(pchBytes + 6, a_posdnsrecord);
}
