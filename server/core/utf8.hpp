#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server {

// Whole text is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

// Code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view text);

std::size_t code_point_count(std::string_view text);

// Length as the page counts it: UTF-16 code units.
std::size_t utf16_length(std::string_view text);

// Without Unicode white space at both ends (ASCII white space, U+00A0, U+3000 and friends).
std::string trim(std::string_view text);

} // namespace quvira::server
