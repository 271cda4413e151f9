// What platform_windows.cpp offers beyond the common seam, for its own use and its tests.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

// Conversions between the program's byte strings and the UTF-16 of Windows' wide-character calls, used
// throughout platform_windows.cpp. Both accept any input and never fail. File names on Windows are not always
// valid UTF-16: a lone surrogate becomes the three bytes of its code point, as in WTF-8, and comes back as
// the same unit, so that every listed name can be opened again. Any other ill-formed UTF-8 sequence becomes
// U+FFFD, and so does each half of a pair written as two surrogates, which no name ever turns into.
void appendWide(std::string_view utf8, std::wstring& out);
void appendUtf8(std::wstring_view utf16, std::string& out);

// The roots from A: to Z: whose drive type, by the query given, is removable or fixed, in letter order.
// listDrives asks GetDriveTypeW.
using DriveTypeQuery = UINT(WINAPI*)(LPCWSTR root);
std::vector<std::string> drivesOfType(DriveTypeQuery driveType);

// ntdll's RtlSetProcessPlaceholderCompatibilityMode, which exposePlaceholders calls; null where the system
// lacks it. Tests put a recording one in its place.
using PlaceholderModeCall = CHAR(NTAPI*)(CHAR mode);
extern PlaceholderModeCall placeholderModeCall;
