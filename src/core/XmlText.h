// Text for XML documents: the escaping of the five characters XML gives a
// meaning to, for element text and attribute values alike, and the test
// whether a text can stand in an XML 1.0 document at all.
#pragma once

#include <string>
#include <string_view>

// &, <, >, " and ' as the predefined entities; every other byte as it is.
std::string XmlEscape(std::string_view text);
// Well-formed UTF-8 without the control characters XML 1.0 refuses (all
// below 0x20 but tab, line feed and carriage return).
bool XmlIsText(std::string_view text);
