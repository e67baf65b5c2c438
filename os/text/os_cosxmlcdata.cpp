#include "os_cosxmlcdata.h"

void OsXmlAppendCdata(std::string* a_pstr, std::string_view a_svText)
{
    static constexpr std::string_view s_svEnd = "]]>";
    a_pstr->append("<![CDATA[");
    size_t sizetFrom = 0;
    for (size_t sizet = a_svText.find(s_svEnd); sizet != std::string_view::npos;
         sizet = a_svText.find(s_svEnd, sizet + 1))
    {
        // Up to and with the two brackets, then a section break before the ">".
        a_pstr->append(a_svText.substr(sizetFrom, sizet + 2 - sizetFrom));
        a_pstr->append("]]><![CDATA[");
        sizetFrom = sizet + 2;
    }
    a_pstr->append(a_svText.substr(sizetFrom));
    a_pstr->append(s_svEnd);
}
