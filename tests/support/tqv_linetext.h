// Texts on one line of a helper program's output: the program escapes a text
// so that it stays on its line ("\\" "\n" "\r" "\t" stand for those
// characters), the test reads it back.
#pragma once

#include <string>

inline std::string TqvEscapeLine(const char* a_szText)
{
    std::string str;
    for (const char* p = a_szText; *p; ++p)
    {
        switch (*p)
        {
        case '\\':
            str += "\\\\";
            break;
        case '\n':
            str += "\\n";
            break;
        case '\r':
            str += "\\r";
            break;
        case '\t':
            str += "\\t";
            break;
        default:
            str += *p;
        }
    }
    return str;
}

inline std::string TqvUnescapeLine(const std::string& a_str)
{
    std::string str;
    for (size_t pos = 0; pos < a_str.size(); ++pos)
    {
        if (a_str[pos] != '\\' || pos + 1 == a_str.size())
        {
            str += a_str[pos];
            continue;
        }
        const char ch = a_str[++pos];
        str += ch == 'n' ? '\n' : ch == 'r' ? '\r' : ch == 't' ? '\t' : ch;
    }
    return str;
}
