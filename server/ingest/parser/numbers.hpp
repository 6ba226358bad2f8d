#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quvira::server::parser {

struct Number {
    int value = 0;
    std::size_t end = 0;
    bool chinese = false; // written in Chinese numerals
};

// Arabic digits or Chinese numerals (十二, 二十三, 两, 二〇二七) starting at i.
std::optional<Number> read_number(std::string_view text, std::size_t i);

// One Chinese numeral character at i (一..九, 两, 零, 〇), its value.
std::optional<int> chinese_digit_at(std::string_view text, std::size_t i);

} // namespace quvira::server::parser
