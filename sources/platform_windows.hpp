// Conversions between the program's UTF-8 and the UTF-16 of Windows' wide-character calls, used throughout
// platform_windows.cpp. Both accept any input and never fail: an ill-formed UTF-8 sequence and an unpaired
// surrogate each become U+FFFD, since file names on Windows are not always valid UTF-16.
#pragma once

#include <string>
#include <string_view>

void appendWide(std::string_view utf8, std::wstring& out);
void appendUtf8(std::wstring_view utf16, std::string& out);
