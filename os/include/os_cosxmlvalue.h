// Single-value XML helpers: read or replace the text between an opening and a
// closing marker without a full parse (replies, lists, records, the arguments
// text), and read the numbers of a task header. Nothing here allocates memory
// or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the text between the first opening marker and the next closing
// marker into the output, removing a CDATA wrapper when asked. With the CDATA
// flag (and always in place) a value that is a run of CDATA sections back to
// back, the closing marker right after it, reads as their contents joined:
// that is how the system writes a value holding "]]>", and markers inside
// the sections are then content, not the end of the value. Into a separate
// buffer: true when copied or when the value is empty; the size must be the
// buffer's real size (0 is refused). In place (the output is the text itself):
// the value replaces the text, a CDATA wrapper is always removed, size 0 means
// the text's own length, and every failure, an empty value too, empties the
// text and gives false. A value that does not fit logs "data overflow: %s %s".
bool OsXmlGetValue(char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut, size_t a_sizetOut,
                   bool a_blStripCdata);

// What a CDATA-aware read into a separate buffer found, for the readers that
// must tell a missing or empty value from one that does not fit.
enum eosxmlvalue
{
    OS_XML_VALUE_MISSING = 0, // a marker is missing (the output empty)
    OS_XML_VALUE_TOOLONG = 1, // the value does not fit (the output empty, "data overflow" logged)
    OS_XML_VALUE_EMPTY = 2,   // the markers enclose nothing, or an empty CDATA section
    OS_XML_VALUE_FOUND = 3,   // the value was copied
};
eosxmlvalue OsXmlReadValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut,
                           size_t a_sizetOut);
// The same for the element of that name ("<name>" to "</name>"; a name of
// 61 characters or more is missing); the array form takes the size from its type.
eosxmlvalue OsXmlReadElement(const char* a_szXml, const char* a_szName, char* a_szOut, size_t a_sizetOut);
template <size_t N>
eosxmlvalue OsXmlReadElement(const char* a_szXml, const char* a_szName, char (&a_szOut)[N])
{
    return OsXmlReadElement(a_szXml, a_szName, static_cast<char*>(a_szOut), N);
}

// The CDATA-aware read of repeated elements: the value of the first element
// between the markers into the string, and the text right after its closing
// marker, where the search for the next one starts; null (the string empty)
// when a marker is missing or a value that opens a CDATA section is not whole
// sections up to the closing marker. The caller bounds the text.
const char* OsXmlNextValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, std::string* a_pstrOut);

// Read-only form for texts the caller cannot change (the output is never the text).
bool OsXmlGetValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut,
                   size_t a_sizetOut, bool a_blStripCdata);

// The same into an array, whose size is taken from its type.
template <size_t N>
bool OsXmlGetValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char (&a_szOut)[N],
                   bool a_blStripCdata)
{
    return OsXmlGetValue(a_szXml, a_szOpen, a_szClose, static_cast<char*>(a_szOut), N, a_blStripCdata);
}

// UTF-16 form, the size in UTF-16 units. A missing marker or an empty value
// gives true with the output empty; only a value that does not fit gives false.
bool OsXmlGetValueW(char16_t* a_wszXml, const char16_t* a_wszOpen, const char16_t* a_wszClose, char16_t* a_wszOut,
                    size_t a_sizetOut, bool a_blStripCdata);
bool OsXmlGetValueW(const char16_t* a_wszXml, const char16_t* a_wszOpen, const char16_t* a_wszClose,
                    char16_t* a_wszOut, size_t a_sizetOut, bool a_blStripCdata);

// Replaces the first value between the markers by the new value, within the
// text's buffer size. False, with the text unchanged, when the old value
// cannot be read (missing marker, 1,024 bytes or more) or the replacement
// does not fit.
bool OsXmlSetValue(char* a_szXml, size_t a_sizetXml, const char* a_szOpen, const char* a_szClose,
                   const char* a_szValue);

// True when the marker occurs in the first a_iLength bytes (negative: the whole text).
bool OsXmlFind(const char* a_szXml, const char* a_szMarker, int a_iLength);
// True when both markers occur in that range (the second is searched first).
bool OsXmlFindBoth(const char* a_szXml, const char* a_szFirst, const char* a_szSecond, int a_iLength);

// The numbers of a task header ("<task bytes='...' id='...' reply='...'>"):
// the text must begin with "<task " and the attribute must lie within its
// first 256 characters. The digits are read as an unsigned 64-bit number; a
// number that does not fit gives false.
bool OsXmlTaskGetId(const char* a_szXml, uint64_t* a_pu64Id);
bool OsXmlTaskGetReply(const char* a_szXml, uint64_t* a_pu64Reply);
bool OsXmlTaskGetBytes(const char* a_szXml, uint64_t* a_pu64Bytes);
