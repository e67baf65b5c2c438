// The bounded multicast DNS reader and the query writer.
#include "os_cosmdnsmessage.h"

#include "os_coslog.h"

#include <cstring>

namespace
{
// Checks and decodes multicast DNS datagrams and writes the questions of a query. OsMdnsParse
// sends the same bytes through Walk twice: the first pass hands nothing out, so a callback sees no
// item of a datagram that is malformed further on. Walk owns one position, which Question and
// Record move forward over the questions and then the three record sections. A failing step leaves
// its offset in the reader for the log line. For writing, OsMdnsWriteHeader must come first, since
// OsMdnsWriteQuestion reads and raises the question count in that header.
uint16_t Get16(const uint8_t* a_pu8)
{
    return static_cast<uint16_t>((a_pu8[0] << 8) | a_pu8[1]);
}

// The caller must have checked that four bytes are there. The casts come before the shifts because
// a byte promotes to a signed int, which a first byte of 0x80 or more would overflow when shifted
// by 24.
uint32_t Get32(const uint8_t* a_pu8)
{
    return (static_cast<uint32_t>(a_pu8[0]) << 24) | (static_cast<uint32_t>(a_pu8[1]) << 16) |
           (static_cast<uint32_t>(a_pu8[2]) << 8) | a_pu8[3];
}

// High byte first, so 0x1234 is stored as 0x12 0x34 on any host. The caller must have room for two
// bytes.
void Put16(uint8_t* a_pu8, uint16_t a_us)
{
    a_pu8[0] = static_cast<uint8_t>(a_us >> 8);
    a_pu8[1] = static_cast<uint8_t>(a_us);
}

// One pass over a datagram. The first pass (no visitor) only checks; the
// second decodes into the records and calls the visitor.
class CMdnsReader
{
public:
    // Keeps the pointer without copying, so the datagram must outlive the reader.
    CMdnsReader(const uint8_t* a_pu8Message, size_t a_sizetMessage)
        : m_pu8Message(a_pu8Message), m_sizetMessage(a_sizetMessage)
    {
    }

    // Reads the name at the position into the text (at most 255 characters)
    // and sets the position after the name as it stands there (after its
    // first pointer, if any).
    eosmdnsparse Name(size_t* a_psizetPosition, char* a_szName)
    {
        size_t sizetCursor = *a_psizetPosition;
        size_t sizetLowest = sizetCursor; // pointers must go below every place visited
        size_t sizetAfter = 0;            // set at the first pointer
        size_t sizetText = 0;
        uint32_t u32Hops = 0;
        for (;;)
        {
            if (sizetCursor >= m_sizetMessage)
            {
                return Fail(OS_MDNSPARSE_TRUNCATED, sizetCursor);
            }
            uint8_t u8Length = m_pu8Message[sizetCursor];
            if (u8Length == 0)
            {
                // Without a pointer the name ends just after this zero byte. After a pointer the
                // zero lies elsewhere in the message, and the position fixed at the first pointer
                // must stay.
                if (!sizetAfter)
                {
                    sizetAfter = sizetCursor + 1;
                }
                break;
            }
            if ((u8Length & 0xC0) == 0xC0)
            {
                if (sizetCursor + 1 >= m_sizetMessage)
                {
                    return Fail(OS_MDNSPARSE_TRUNCATED, sizetCursor);
                }
                // The lower 14 bits of the two bytes are an offset from the message start: 0xC1
                // 0x05 gives 0x105, or 261.
                size_t sizetTarget = (static_cast<size_t>(u8Length & 0x3F) << 8) | m_pu8Message[sizetCursor + 1];
                // Each jump lowers the bound, so a chain of pointers cannot loop: a name at 60 may
                // jump to 30, and from there only below 30. The hop limit also caps long chains
                // that do descend.
                if (sizetTarget < OS_MDNS_HEADERSIZE || sizetTarget >= sizetLowest || ++u32Hops > OS_MDNS_HOPMAX)
                {
                    return Fail(OS_MDNSPARSE_POINTER, sizetCursor);
                }
                if (!sizetAfter)
                {
                    sizetAfter = sizetCursor + 2;
                }
                sizetCursor = sizetTarget;
                sizetLowest = sizetTarget;
                continue;
            }
            // Both top bits set was handled above, so a top bit still set here is neither a plain
            // length nor a pointer.
            if (u8Length & 0xC0 || u8Length > OS_MDNS_LABELMAX)
            {
                return Fail(OS_MDNSPARSE_LABEL, sizetCursor);
            }
            // The cursor is below the message size here, so the subtraction cannot wrap. With 50
            // bytes and the cursor at 45, a label may have at most 4.
            if (u8Length > m_sizetMessage - sizetCursor - 1)
            {
                return Fail(OS_MDNSPARSE_TRUNCATED, sizetCursor);
            }
            const uint8_t* pu8Label = m_pu8Message + sizetCursor + 1;
            // A zero byte inside a label would end the C string early and make the name look like
            // a shorter one.
            if (std::memchr(pu8Label, 0, u8Length))
            {
                return Fail(OS_MDNSPARSE_LABEL, sizetCursor);
            }
            // The dot is counted only between labels: "abc" followed by "local" needs 3 + 1 + 5 =
            // 9 characters.
            size_t sizetNeeded = sizetText + (sizetText ? 1 : 0) + u8Length;
            // One byte stays reserved for the terminator. The limit also holds when no text is
            // wanted, so both passes judge a name alike.
            if (sizetNeeded > OS_MDNS_NAMESIZE - 1)
            {
                return Fail(OS_MDNSPARSE_NAME, sizetCursor);
            }
            if (a_szName)
            {
                if (sizetText)
                {
                    a_szName[sizetText] = '.';
                }
                // The label starts at the new length less its own: 9 - 5 = 4 in the example above,
                // just after the dot at 3.
                std::memcpy(a_szName + sizetNeeded - u8Length, pu8Label, u8Length);
            }
            sizetText = sizetNeeded;
            sizetCursor += 1u + u8Length;
        }
        if (a_szName)
        {
            // A name that is only the root byte becomes an empty string.
            a_szName[sizetText] = 0;
        }
        *a_psizetPosition = sizetAfter;
        return OS_MDNSPARSE_OK;
    }

    // Reads a name plus its type and class, moving the position past them. A null question checks
    // the bytes without storing anything.
    eosmdnsparse Question(size_t* a_psizetPosition, OsMdnsQuestion* a_posmdnsquestion)
    {
        eosmdnsparse eosmdnsparseName = Name(a_psizetPosition, a_posmdnsquestion ? a_posmdnsquestion->szName : nullptr);
        if (eosmdnsparseName != OS_MDNSPARSE_OK)
        {
            return eosmdnsparseName;
        }
        // Name leaves the position at most at the message end, so this difference cannot wrap.
        if (m_sizetMessage - *a_psizetPosition < 4)
        {
            return Fail(OS_MDNSPARSE_TRUNCATED, *a_psizetPosition);
        }
        if (a_posmdnsquestion)
        {
            a_posmdnsquestion->usType = Get16(m_pu8Message + *a_psizetPosition);
            a_posmdnsquestion->usClass = Get16(m_pu8Message + *a_psizetPosition + 2);
        }
        *a_psizetPosition += 4;
        return OS_MDNSPARSE_OK;
    }

    // Reads one record and moves the position to the next one. With a null record it only checks,
    // but applies the same rules to the data.
    eosmdnsparse Record(size_t* a_psizetPosition, OsMdnsRecord* a_posmdnsrecord)
    {
        // The checking pass still needs a place for the type, length and data pointer, which Data
        // works from.
        OsMdnsRecord osmdnsrecordScratch;
        OsMdnsRecord* prec = a_posmdnsrecord ? a_posmdnsrecord : &osmdnsrecordScratch;
        eosmdnsparse eosmdnsparseName = Name(a_psizetPosition, a_posmdnsrecord ? prec->szName : nullptr);
        if (eosmdnsparseName != OS_MDNSPARSE_OK)
        {
            return eosmdnsparseName;
        }
        size_t sizetFixed = *a_psizetPosition;
        // Ten bytes are fixed: type 2, class 2, lifetime 4 and data length 2.
        if (m_sizetMessage - sizetFixed < 10)
        {
            return Fail(OS_MDNSPARSE_TRUNCATED, sizetFixed);
        }
        const uint8_t* pu8Fixed = m_pu8Message + sizetFixed;
        prec->usType = Get16(pu8Fixed);
        prec->usClass = Get16(pu8Fixed + 2);
        prec->ulTtl = Get32(pu8Fixed + 4);
        // A lifetime with the top bit set counts as zero: 0x80000001 becomes 0, not more than two
        // billion seconds.
        if (prec->ulTtl & 0x80000000u)
        {
            prec->ulTtl = 0;
        }
        prec->usDataLength = Get16(pu8Fixed + 8);
        size_t sizetData = sizetFixed + 10;
        if (prec->usDataLength > m_sizetMessage - sizetData)
        {
            return Fail(OS_MDNSPARSE_TRUNCATED, sizetFixed + 8);
        }
        // Points into the datagram, so a record that a callback keeps is usable only while the
        // caller's buffer lives.
        prec->pu8Data = m_pu8Message + sizetData;
        // The end comes from the length field alone, so the next record is found even when the
        // type is unknown to Data.
        size_t sizetEnd = sizetData + prec->usDataLength;
        *a_psizetPosition = sizetEnd;
        return Data(prec, sizetData, sizetEnd, a_posmdnsrecord != nullptr);
    }

private:
    // Decodes (or with the flag clear only checks) the data of the known types.
    eosmdnsparse Data(OsMdnsRecord* a_prec, size_t a_sizetData, size_t a_sizetEnd, bool a_blDecode)
    {
        switch (a_prec->usType)
        {
        case OS_MDNS_TYPE_A:
        case OS_MDNS_TYPE_AAAA:
        {
            uint16_t usSize = a_prec->usType == OS_MDNS_TYPE_A ? 4 : 16;
            // The copy below takes usSize bytes, so a shorter record would let it read into
            // whatever follows.
            if (a_prec->usDataLength != usSize)
            {
                return Fail(OS_MDNSPARSE_RDATA, a_sizetData);
            }
            if (a_blDecode)
            {
                // Clearing first leaves zeros after the four bytes of an A record.
                std::memset(a_prec->abAddress, 0, sizeof(a_prec->abAddress));
                std::memcpy(a_prec->abAddress, a_prec->pu8Data, usSize);
            }
            return OS_MDNSPARSE_OK;
        }
        case OS_MDNS_TYPE_PTR:
        case OS_MDNS_TYPE_SRV:
        {
            size_t sizetName = a_sizetData;
            if (a_prec->usType == OS_MDNS_TYPE_SRV)
            {
                // Six bytes of priority, weight and port, plus at least the root byte of the
                // target name.
                if (a_prec->usDataLength < 7)
                {
                    return Fail(OS_MDNSPARSE_RDATA, a_sizetData);
                }
                a_prec->usPriority = Get16(a_prec->pu8Data);
                a_prec->usWeight = Get16(a_prec->pu8Data + 2);
                a_prec->usPort = Get16(a_prec->pu8Data + 4);
                sizetName += 6;
            }
            // The name is read within the record's data only: a name that
            // runs past it is malformed, not continued into the next record.
            CMdnsReader osmdnsreaderData(m_pu8Message, a_sizetEnd);
            // The inner reader shares the message start, so pointers to earlier names still
            // resolve; only its end is moved in to the end of this record.
            eosmdnsparse eosmdnsparseName =
                osmdnsreaderData.Name(&sizetName, a_blDecode ? a_prec->szTarget : nullptr);
            if (eosmdnsparseName != OS_MDNSPARSE_OK)
            {
                // The failure was noted in the inner reader, but OsMdnsParse logs the offset of
                // the outer one.
                m_sizetFailed = osmdnsreaderData.m_sizetFailed;
                return eosmdnsparseName;
            }
            // The name must fill the data exactly: if the data ends at 30 and the name at 28, the
            // two spare bytes make the record malformed.
            if (sizetName != a_sizetEnd)
            {
                return Fail(OS_MDNSPARSE_RDATA, sizetName);
            }
            return OS_MDNSPARSE_OK;
        }
        case OS_MDNS_TYPE_TXT:
        {
            uint32_t u32Count = 0;
            // Each string is a length byte and that many bytes. Five data bytes with lengths 3 and
            // 0 take steps of 4 and 1, giving a count of 2; empty data gives 0.
            for (size_t sizet = a_sizetData; sizet < a_sizetEnd; ++u32Count)
            {
                sizet += 1u + m_pu8Message[sizet];
                if (sizet > a_sizetEnd)
                {
                    return Fail(OS_MDNSPARSE_RDATA, a_sizetData);
                }
            }
            a_prec->ulTxtCount = u32Count;
            return OS_MDNSPARSE_OK;
        }
        // Other types pass unchecked, and a callback gets their raw bytes through pu8Data and
        // usDataLength.
        default:
            return OS_MDNSPARSE_OK;
        }
    }

    // Notes where parsing failed and passes the code back, so a caller can return in one step.
    eosmdnsparse Fail(eosmdnsparse a_eosmdnsparse, size_t a_sizetOffset)
    {
        m_sizetFailed = a_sizetOffset;
        return a_eosmdnsparse;
    }

public:
    const uint8_t* m_pu8Message;
    // The reading limit: the datagram size, or the end of one record's data in the reader that
    // Data makes.
    size_t m_sizetMessage;
    // Counted from the message start; it has a meaning only after a failure.
    size_t m_sizetFailed = 0;
};

// Walks the sections; with a visitor each item is decoded and handed out.
eosmdnsparse Walk(CMdnsReader* a_preader, const OsMdnsHeader* a_pheader, const OsMdnsVisitor* a_pvisitor)
{
    size_t sizetPosition = OS_MDNS_HEADERSIZE;
    OsMdnsQuestion osmdnsquestion;
    // Questions are walked even when nobody wants them, because the records start only where the
    // questions end.
    bool blQuestions = a_pvisitor && a_pvisitor->pfnQuestion;
    // The counts come from the sender. One that is too high ends in a truncation error once the
    // bytes run out.
    for (uint32_t u32 = 0; u32 < a_pheader->usQuestions; ++u32)
    {
        eosmdnsparse eosmdnsparseItem = a_preader->Question(&sizetPosition, blQuestions ? &osmdnsquestion : nullptr);
        if (eosmdnsparseItem != OS_MDNSPARSE_OK)
        {
            return eosmdnsparseItem;
        }
        // The same question object is refilled on each round, so a callback must copy what it
        // wants to keep.
        if (blQuestions && !a_pvisitor->pfnQuestion(a_pvisitor->pvContext, &osmdnsquestion))
        {
            return OS_MDNSPARSE_STOPPED;
        }
    }
    // The sections follow each other in this order in the datagram, and the two arrays must stay
    // in step.
    const uint16_t ausCount[3] = {a_pheader->usAnswers, a_pheader->usAuthorities, a_pheader->usAdditionals};
    const eosmdnssection aeosmdnssection[3] = {OS_MDNSSECTION_ANSWER, OS_MDNSSECTION_AUTHORITY,
                                               OS_MDNSSECTION_ADDITIONAL};
    bool blRecords = a_pvisitor && a_pvisitor->pfnRecord;
    OsMdnsRecord osmdnsrecord;
    for (int iSection = 0; iSection < 3; ++iSection)
    {
        for (uint32_t u32 = 0; u32 < ausCount[iSection]; ++u32)
        {
            if (blRecords)
            {
                // The record is reused, so without this a port or target from an earlier record
                // would show up in a later one of another type.
                std::memset(&osmdnsrecord, 0, sizeof(osmdnsrecord));
                osmdnsrecord.eosmdnssection = aeosmdnssection[iSection];
            }
            eosmdnsparse eosmdnsparseItem = a_preader->Record(&sizetPosition, blRecords ? &osmdnsrecord : nullptr);
            if (eosmdnsparseItem != OS_MDNSPARSE_OK)
            {
                return eosmdnsparseItem;
            }
            if (blRecords && !a_pvisitor->pfnRecord(a_pvisitor->pvContext, &osmdnsrecord))
            {
                return OS_MDNSPARSE_STOPPED;
            }
        }
    }
    return OS_MDNSPARSE_OK;
}

// Copies the question into the context and returns false, which makes Walk stop at the first one.
bool FirstQuestionOnly(void* a_pvContext, const OsMdnsQuestion* a_posmdnsquestion)
{
    *static_cast<OsMdnsQuestion*>(a_pvContext) = *a_posmdnsquestion;
    return false;
}
} // namespace

const char* OsMdnsParseText(eosmdnsparse a_eosmdnsparse)
{
    switch (a_eosmdnsparse)
    {
    case OS_MDNSPARSE_OK:
        return "ok";
    case OS_MDNSPARSE_SHORT:
        return "short";
    case OS_MDNSPARSE_TRUNCATED:
        return "truncated";
    case OS_MDNSPARSE_LABEL:
        return "label";
    case OS_MDNSPARSE_NAME:
        return "name too long";
    case OS_MDNSPARSE_POINTER:
        return "pointer";
    case OS_MDNSPARSE_RDATA:
        return "record data";
    case OS_MDNSPARSE_STOPPED:
        return "stopped";
    }
    return "???";
}

// Returns OK after a full walk, STOPPED when a callback returned false, else the reason for
// dropping the datagram. The header is filled in once the size suffices, even if the rest proves
// malformed.
eosmdnsparse OsMdnsParse(const void* a_pvMessage, size_t a_sizetMessage, OsMdnsHeader* a_posmdnsheader,
                         const OsMdnsVisitor* a_posmdnsvisitor)
{
    if (!a_pvMessage || a_sizetMessage < OS_MDNS_HEADERSIZE)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns datagram dropped...%s %zu", OsMdnsParseText(OS_MDNSPARSE_SHORT),
                   a_sizetMessage);
        return OS_MDNSPARSE_SHORT;
    }
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvMessage);
    OsMdnsHeader osmdnsheader = {Get16(pu8),     Get16(pu8 + 2), Get16(pu8 + 4),
                                 Get16(pu8 + 6), Get16(pu8 + 8), Get16(pu8 + 10)};
    if (a_posmdnsheader)
    {
        *a_posmdnsheader = osmdnsheader;
    }
    CMdnsReader osmdnsreader(pu8, a_sizetMessage);
    eosmdnsparse eosmdnsparseCheck = Walk(&osmdnsreader, &osmdnsheader, nullptr);
    if (eosmdnsparseCheck != OS_MDNSPARSE_OK)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns datagram dropped...%s at %zu of %zu",
                   OsMdnsParseText(eosmdnsparseCheck), osmdnsreader.m_sizetFailed, a_sizetMessage);
        return eosmdnsparseCheck;
    }
    if (!a_posmdnsvisitor || (!a_posmdnsvisitor->pfnQuestion && !a_posmdnsvisitor->pfnRecord))
    {
        return OS_MDNSPARSE_OK;
    }
    // The bytes already passed the check, so if the callbacks leave the buffer alone this ends in
    // OK or STOPPED.
    return Walk(&osmdnsreader, &osmdnsheader, a_posmdnsvisitor);
}

// STOPPED is the success here, as only FirstQuestionOnly can cause it; OK means there was no
// question. A malformed record after the question also gives false, because the whole datagram is
// checked first.
bool OsMdnsFirstQuestion(const void* a_pvMessage, size_t a_sizetMessage, OsMdnsQuestion* a_posmdnsquestion)
{
    if (!a_posmdnsquestion)
    {
        return false;
    }
    OsMdnsHeader osmdnsheader;
    OsMdnsVisitor osmdnsvisitor = {FirstQuestionOnly, nullptr, a_posmdnsquestion};
    return OsMdnsParse(a_pvMessage, a_sizetMessage, &osmdnsheader, &osmdnsvisitor) == OS_MDNSPARSE_STOPPED;
}

// Steps through the strings of a TXT record; start with the offset at 0 and call until false. With
// data 3 "a=b" 0 the offset goes 0, 4, 5, yielding lengths 3 and 0, then false. The strings point
// into the datagram and have no terminator.
bool OsMdnsTxtNext(const OsMdnsRecord* a_posmdnsrecord, uint32_t* a_pu32Offset, const uint8_t** a_ppu8String,
                   uint32_t* a_pu32Length)
{
    if (!a_posmdnsrecord || !a_pu32Offset || !a_ppu8String || !a_pu32Length ||
        a_posmdnsrecord->usType != OS_MDNS_TYPE_TXT || !a_posmdnsrecord->pu8Data ||
        *a_pu32Offset >= a_posmdnsrecord->usDataLength)
    {
        return false;
    }
    uint32_t u32Length = a_posmdnsrecord->pu8Data[*a_pu32Offset];
    // The offset is below the data length here, so the subtraction cannot wrap. On false the
    // outputs and the offset stay as they were.
    if (u32Length > a_posmdnsrecord->usDataLength - *a_pu32Offset - 1u)
    {
        return false;
    }
    *a_ppu8String = a_posmdnsrecord->pu8Data + *a_pu32Offset + 1;
    *a_pu32Length = u32Length;
    *a_pu32Offset += 1u + u32Length;
    return true;
}

// Clears the whole header, so the question count that OsMdnsWriteQuestion raises starts at zero.
bool OsMdnsWriteHeader(uint8_t* a_pu8Buffer, size_t a_sizetBuffer, uint16_t a_usId)
{
    if (!a_pu8Buffer || a_sizetBuffer < OS_MDNS_HEADERSIZE)
    {
        return false;
    }
    std::memset(a_pu8Buffer, 0, OS_MDNS_HEADERSIZE);
    Put16(a_pu8Buffer, a_usId);
    return true;
}

// Appends one question and returns the position after it, to be passed in for the next. Zero means
// failure and cannot be a real end, since positions start after the header. On failure the buffer
// is unchanged.
size_t OsMdnsWriteQuestion(uint8_t* a_pu8Buffer, size_t a_sizetBuffer, size_t a_sizetPosition, const char* a_szName,
                           uint16_t a_usType, uint16_t a_usClass)
{
    if (!a_pu8Buffer || !a_szName || a_sizetPosition < OS_MDNS_HEADERSIZE || a_sizetPosition > a_sizetBuffer)
    {
        return 0;
    }
    uint16_t usQuestions = Get16(a_pu8Buffer + 4);
    // One more would wrap the count to zero and hide the questions already written.
    if (usQuestions == 0xFFFF)
    {
        return 0;
    }
    // Labels plus the root byte, type and class; checked before anything is written.
    size_t sizetNeeded = 1 + 4;
    // An empty name skips the loop and is written as the root byte alone.
    for (const char* pch = a_szName; *pch;)
    {
        const char* pchDot = std::strchr(pch, '.');
        size_t sizetLabel = pchDot ? static_cast<size_t>(pchDot - pch) : std::strlen(pch);
        // Refuses a leading dot and "a..b", as a zero length byte would end the name early.
        if (sizetLabel == 0 || sizetLabel > OS_MDNS_LABELMAX)
        {
            return 0;
        }
        sizetNeeded += 1 + sizetLabel;
        pch += sizetLabel + (pchDot ? 1 : 0);
        if (pchDot && !*pch)
        {
            return 0; // a trailing dot would end in an empty label
        }
    }
    // For "a.local" the need is 5 + 2 + 6 = 13 bytes, so a question written at 12 returns 25.
    if (std::strlen(a_szName) > OS_MDNS_NAMESIZE - 1 || sizetNeeded > a_sizetBuffer - a_sizetPosition)
    {
        return 0;
    }
    uint8_t* pu8 = a_pu8Buffer + a_sizetPosition;
    // Repeats the split of the first loop, which has already vetted each label and the room. Names
    // are written in full, without pointers.
    for (const char* pch = a_szName; *pch;)
    {
        const char* pchDot = std::strchr(pch, '.');
        size_t sizetLabel = pchDot ? static_cast<size_t>(pchDot - pch) : std::strlen(pch);
        *pu8++ = static_cast<uint8_t>(sizetLabel);
        std::memcpy(pu8, pch, sizetLabel);
        pu8 += sizetLabel;
        pch += sizetLabel + (pchDot ? 1 : 0);
    }
    *pu8++ = 0;
    Put16(pu8, a_usType);
    Put16(pu8 + 2, a_usClass);
    // Raised last, once the question it counts is in place.
    Put16(a_pu8Buffer + 4, static_cast<uint16_t>(usQuestions + 1));
    return a_sizetPosition + sizetNeeded;
}
