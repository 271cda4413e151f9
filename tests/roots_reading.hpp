// A reading of a start body written for the tests alone, by the JSON grammar and independent of the library
// the service decodes with: the unit table and the fuzzer judge decodeRoots against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roots_reading {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The first value, when it is null (no roots) or an array of strings and nulls (a null element is the
    // empty string); nothing when it is anything else, malformed or cut short. What follows it is not read.
    std::optional<std::vector<std::string>> roots() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")  // a byte order mark before the value is passed over
            pos_ = 3;
        space();
        if (literal("null"))
            return std::vector<std::string>{};
        if (!take('['))
            return std::nullopt;
        std::vector<std::string> out;
        space();
        if (take(']'))
            return out;
        for (;;) {
            space();
            if (literal("null")) {
                out.emplace_back();
            } else {
                std::string s;
                if (!string(s))
                    return std::nullopt;
                out.push_back(std::move(s));
            }
            space();
            if (take(']'))
                return out;
            if (!take(','))
                return std::nullopt;
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;

    bool more() const { return pos_ < text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
    bool take(char c) {
        if (!more() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    static void put(char32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Four hexadecimal digits after \u.
    bool hex4(char32_t& value) {
        if (pos_ + 4 > text_.size())
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return true;
    }

    // A \u escape: a surrogate must be the first half of a pair whose second half follows at once.
    bool unicodeEscape(std::string& out) {
        char32_t cp;
        if (!hex4(cp))
            return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put(cp, out);
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes, copied as it is (RFC 3629: no overlong form, no
    // surrogate, nothing past U+10FFFF).
    bool utf8Sequence(std::string& out) {
        const unsigned char lead = peek();
        int length;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (pos_ + static_cast<std::size_t>(length) > text_.size())
            return false;
        for (int i = 1; i < length; ++i) {
            const auto c = static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]);
            if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
                return false;
        }
        out.append(text_.substr(pos_, static_cast<std::size_t>(length)));
        pos_ += static_cast<std::size_t>(length);
        return true;
    }

    bool string(std::string& out) {
        if (!take('"'))
            return false;
        while (more()) {
            const unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8Sequence(out))
                    return false;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (!more())
                return false;
            const char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (!unicodeEscape(out))
                    return false;
                break;
            default: return false;
            }
        }
        return false;
    }
};

inline std::optional<std::vector<std::string>> readRoots(std::string_view body) { return Reader(body).roots(); }

}  // namespace roots_reading
