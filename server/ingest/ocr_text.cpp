/*
 * Makes OCR output plain for the parser. tidy_ocr_text cuts the text at each newline, tidy_line
 * decodes each line code point by code point and collapses its spaces, and each line is then
 * trimmed and kept only when something is left.
 */
#include "ocr_text.hpp"

#include <string>

namespace quvira::server {
namespace {

// Code point of the UTF-8 sequence at text[at]; advances at. Bytes that are not UTF-8 count
// as one character each.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // Lead below 0x80 is one byte, 110xxxxx two, 1110xxxx three, anything else four; a sequence
    // that would run past the end is taken as a single byte.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    if (at + length > text.size()) {
        length = 1;
    }
    // The mask keeps the lead's payload bits (0x1F, 0x0F, 0x07): for 中, E4 B8 AD gives 0x4, then
    // 0x138, then 0x4E2D.
    char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) {
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    at += length;
    return point;
}

bool is_wide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

std::string tidy_line(std::string_view line) {
    std::string out;
    char32_t before_space = 0; // the character before a run of spaces
    std::string spaces;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = at;
        const char32_t c = next_code_point(line, at);
        if (c == U' ' || c == U'\t') {
            spaces += ' ';
            continue;
        }
        // A run of spaces or tabs becomes one space, dropped at the start of the line and between
        // two wide characters: "中 文" gives "中文", "a  b" gives "a b", "中 a" stays. Trailing spaces
        // are never written.
        if (!spaces.empty() && !out.empty() && !(is_wide(before_space) && is_wide(c))) {
            out += ' ';
        }
        spaces.clear();
        out.append(line.substr(start, at - start));
        before_space = c;
    }
    return out;
}

} // namespace

std::string tidy_ocr_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string line = tidy_line(text.substr(start, end - start));
        const auto first = line.find_first_not_of(" \r\f\v");
        if (first != std::string::npos) {
            if (!out.empty()) {
                out += '\n';
            }
            out += line.substr(first, line.find_last_not_of(" \r\f\v") - first + 1);
        }
        start = end + 1;
    }
    return out;
}

} // namespace quvira::server
