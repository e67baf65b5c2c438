// Single-value XML helpers: read the text between an opening and a closing
// marker without a full parse (replies, lists, records, the arguments text).
#pragma once

#include <cstddef>

// Copies the text between the first opening marker and the next closing
// marker into the output (size 0: no limit), removing a CDATA wrapper when
// asked. When the output is the text itself the value replaces the text and a
// CDATA wrapper is always removed.
bool OsXmlGetValue(char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut, size_t a_sizetOut,
                   bool a_blStripCdata);

// Read-only form for texts the caller cannot change (the output is never the text).
bool OsXmlGetValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut,
                   size_t a_sizetOut, bool a_blStripCdata);

// True when the marker occurs in the first a_iLength bytes (negative: the whole text).
bool OsXmlFind(const char* a_szXml, const char* a_szMarker, int a_iLength);
