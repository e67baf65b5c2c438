// What the test family libraries read from a task text: the text between two
// markers, and the request (the first element name after the task header).
#pragma once

#include <string>

namespace tqvtasktext
{
inline std::string Between(const std::string& a_strText, const std::string& a_strOpen, const std::string& a_strClose)
{
    size_t posOpen = a_strText.find(a_strOpen);
    if (posOpen == std::string::npos)
    {
        return "";
    }
    posOpen += a_strOpen.size();
    size_t posClose = a_strText.find(a_strClose, posOpen);
    return posClose == std::string::npos ? "" : a_strText.substr(posOpen, posClose - posOpen);
}

inline std::string Request(const std::string& a_strTask)
{
    size_t pos = a_strTask.find('>');
    pos = pos == std::string::npos ? std::string::npos : a_strTask.find('<', pos);
    if (pos == std::string::npos)
    {
        return "";
    }
    size_t posEnd = a_strTask.find_first_of("> \t\r\n/", pos + 1);
    return a_strTask.substr(pos + 1, posEnd == std::string::npos ? std::string::npos : posEnd - pos - 1);
}
} // namespace tqvtasktext
