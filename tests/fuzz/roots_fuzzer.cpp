// The start body's decoding on any bytes, judged by the tests' own reading of the JSON grammar
// (roots_reading.hpp), which shares no code with the library the service decodes with: decodeRoots accepts
// exactly when the first value is a non-empty array of strings and nulls, gives those strings, and whatever it
// accepts survives being written out and read again.
#include "../roots_reading.hpp"
#include "http.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> roots;
    const bool ok = decodeRoots(body, roots);
    if (ok == roots.empty())
        __builtin_trap();

    const auto expected = roots_reading::readRoots(body);
    const bool listed = expected.has_value() && !expected->empty();
    if (ok != listed || (ok && roots != *expected))
        __builtin_trap();

    if (ok) {
        std::vector<std::string> again;
        if (!decodeRoots(encodeDrives(roots), again) || again != roots)
            __builtin_trap();
    }
    return 0;
}
