// ASCII case, for the protocol's case-insensitive names and the scan's name rules alike.
#pragma once

#include <string_view>

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls each with every element of a comma-separated header list, the blanks around it trimmed; empty elements,
// which the list syntax allows, are passed too. Stops when each returns false; returns false then.
template <typename Each>
bool forEachListElement(std::string_view list, Each each) {
    for (;;) {
        const auto comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (!each(element))
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}
