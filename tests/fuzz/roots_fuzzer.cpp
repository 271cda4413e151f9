// The start body's decoding on any bytes, checked against a plain reading of the same text: when the whole
// input is one JSON value, decodeRoots accepts it exactly when it is a non-empty array of strings and nulls,
// and gives those strings; whatever it accepts survives being written out and read again.
#include "http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> roots;
    const bool ok = decodeRoots(body, roots);
    if (ok == roots.empty())
        __builtin_trap();

    const auto whole = nlohmann::json::parse(body, nullptr, false);
    if (!whole.is_discarded()) {
        std::vector<std::string> expected;
        bool list = whole.is_array() && !whole.empty();
        if (list) {
            for (const auto& element : whole) {
                if (element.is_string())
                    expected.push_back(element.get<std::string>());
                else if (element.is_null())
                    expected.emplace_back();
                else
                    list = false;
            }
        }
        if (ok != list || (ok && roots != expected))
            __builtin_trap();
    }

    if (ok) {
        std::vector<std::string> again;
        if (!decodeRoots(encodeDrives(roots), again) || again != roots)
            __builtin_trap();
    }
    return 0;
}
