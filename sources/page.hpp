// The page document, embedded from page.html at build time and sent unchanged.
#pragma once

#include <string_view>

extern const std::string_view pageDocument;
