/*
 * Produces a copy of the input that the parser can match with ASCII and plain newlines, recording
 * for each output byte the input offset it came from.
 */
#include "normalize.hpp"

namespace quvira::server::parser {

// Continuation bytes (0x80 to 0xBF) give one, so a stray one is copied alone.
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

Normalized normalize(std::string_view input) {
    Normalized out;
    out.text.reserve(input.size());
    out.origin.reserve(input.size() + 1);
    std::size_t i = 0;
    while (i < input.size()) {
        const auto lead = static_cast<unsigned char>(input[i]);
        std::size_t length = utf8_length(lead);
        if (i + length > input.size()) {
            length = 1;
        }
        if (length == 3) {
            // The three-byte sequence is decoded to test two ranges: U+FF01 to U+FF5E fold to
            // ASCII by subtracting 0xFEE0 (U+FF1A "：" becomes ':'), U+3000 becomes a space; any
            // other character falls through and is copied.
            const unsigned code = ((lead & 0x0Fu) << 12) |
                                  ((static_cast<unsigned char>(input[i + 1]) & 0x3Fu) << 6) |
                                  (static_cast<unsigned char>(input[i + 2]) & 0x3Fu);
            if (code >= 0xFF01 && code <= 0xFF5E) {
                out.text.push_back(static_cast<char>(code - 0xFEE0));
                out.origin.push_back(i);
                i += 3;
                continue;
            }
            if (code == 0x3000) {
                out.text.push_back(' ');
                out.origin.push_back(i);
                i += 3;
                continue;
            }
        }
        if (lead == '\r') {
            out.text.push_back('\n');
            out.origin.push_back(i);
            // "\r\n" and a lone "\r" both become one '\n' whose origin is the '\r'.
            i += (i + 1 < input.size() && input[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        if (lead == '\t') {
            out.text.push_back(' ');
            out.origin.push_back(i);
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < length; ++k) {
            out.text.push_back(input[i + k]);
            out.origin.push_back(i + k);
        }
        i += length;
    }
    // The extra end entry lets original() take end == text.size().
    out.origin.push_back(input.size());
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only A to Z change, so the length and every offset stay the same.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace quvira::server::parser
