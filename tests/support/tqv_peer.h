// Real peers for tests that check an encoding, digest or document against
// another implementation: python3's standard library and the openssl, iconv
// and xmllint command lines.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Lower-case hexadecimal text of the bytes, and back.
std::string TqvHex(const void* a_pvData, size_t a_sizetData);
std::string TqvUnhex(const std::string& a_strHex);

// Runs python3 with the expression evaluated once per argument (named a, a
// text) and answers the printed result of each, one per argument ("ERR" when
// the expression raised). The standard modules base64, binascii, hashlib and
// urllib.parse are imported.
std::vector<std::string> TqvPythonEach(const std::string& a_strExpression, const std::vector<std::string>& a_vstrArgs);

// Runs the openssl command line with the arguments, the data as its input
// file ("-in") and an output file ("-out"), and answers what it wrote; an
// empty text with a test failure when it failed.
std::string TqvOpenssl(const std::vector<std::string>& a_vstrArgs, const std::string& a_strInput);

// Converts the bytes from one character set to another with the iconv
// program: whether it succeeded, and what it wrote (its messages when not).
std::pair<bool, std::string> TqvIconv(const char* a_szFrom, const char* a_szTo, const std::string& a_strInput);

// Reads the text with "xmllint --noout": whether it is a well-formed document,
// and xmllint's messages (namespace warnings included).
std::pair<bool, std::string> TqvXmllint(const std::string& a_strText);
