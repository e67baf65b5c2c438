// Text written as XML character data that no content can end early.
#pragma once

#include <string>
#include <string_view>

// Appends the text as "<![CDATA[...]]>". Each "]]>" inside it is split
// between two sections ("]]" ends one, ">" starts the next), so a value can
// never close the section it sits in; an empty text gives an empty section.
void OsXmlAppendCdata(std::string* a_pstr, std::string_view a_svText);
