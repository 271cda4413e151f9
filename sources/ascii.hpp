// ASCII case, for the protocol's case-insensitive names and the scan's name rules alike.
#pragma once

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
