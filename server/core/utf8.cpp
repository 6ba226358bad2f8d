/*
 * Decodes UTF-8 one code point at a time through decode, which every public function uses.
 * valid_utf8 stops at the first malformed sequence. code_points, utf16_length and trim keep going
 * and treat each malformed byte as one U+FFFD.
 */
#include "utf8.hpp"

namespace quvira::server {
namespace {

// Decodes one code point at text[at]; returns the number of bytes, 0 when malformed.
std::size_t decode(std::string_view text, std::size_t at, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller must pass an offset below text.size(), because the lead byte is read without a
    // check.
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    // Continuation bytes (10xxxxxx) and leads from F8 to FF fall through to the last branch and
    // count as malformed.
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // The smallest value rules out overlong forms: C0 80 decodes to 0, which is below 0x80, so it
    // is refused. Surrogate values are refused too.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    out = value;
    return length;
}

bool is_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

} // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode(text, at, c);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode(text, at, c);
        if (length == 0) {
            out.push_back(0xFFFD);
            // Moving on by one byte lets decoding pick up again at the next byte, so "A\xFFB"
            // gives A, U+FFFD, B.
            ++at;
            continue;
        }
        out.push_back(c);
        at += length;
    }
    return out;
}

std::size_t code_point_count(std::string_view text) {
    return code_points(text).size();
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (char32_t c : code_points(text)) {
        // Code points above U+FFFF take a surrogate pair: a 4-byte emoji counts 2 units and a
        // 3-byte CJK character counts 1.
        units += c >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::string trim(std::string_view text) {
    // Byte offsets of the first code point that is not white space and the end of the last.
    std::size_t first = text.size();
    std::size_t last_end = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        std::size_t length = decode(text, at, c);
        if (length == 0) {
            // A malformed byte counts as not white space, so it stays inside the trimmed text.
            length = 1, c = 0xFFFD;
        }
        if (!is_space(c)) {
            if (first == text.size()) {
                first = at;
            }
            last_end = at + length;
        }
        at += length;
    }
    // Empty or all-white-space text trims to an empty string.
    if (first == text.size()) {
        return {};
    }
    return std::string(text.substr(first, last_end - first));
}

} // namespace quvira::server
