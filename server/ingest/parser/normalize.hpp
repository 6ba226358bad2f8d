#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server::parser {

// The input with full-width ASCII folded to half-width and "\r\n" to "\n", plus where each
// byte came from, so that what the user wrote can be handed back unchanged.
struct Normalized {
    std::string text;
    std::vector<std::size_t> origin; // origin[i]: offset in the input of text[i]; one extra at end

    // The input's own bytes behind text[begin, end).
    std::string_view original(std::string_view input, std::size_t begin, std::size_t end) const {
        return input.substr(origin[begin], origin[end] - origin[begin]);
    }
};

Normalized normalize(std::string_view input);

std::size_t utf8_length(unsigned char lead);
inline bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool starts_at(std::string_view s, std::size_t i, std::string_view word) {
    return i <= s.size() && s.substr(i, word.size()) == word;
}
std::string ascii_lower(std::string_view s);

} // namespace quvira::server::parser
