/*
 * Reads a number in Arabic digits or Chinese numerals, giving its value, where it ends and which
 * script it used.
 */
#include "numbers.hpp"

#include "normalize.hpp"

#include <array>
#include <utility>

namespace quvira::server::parser {

namespace {

// Negative so 十 and 百 cannot pass for a digit; chinese_digit_at drops them by keeping only values
// of 0 and up.
constexpr int ten = -10;
constexpr int hundred = -100;

constexpr std::array<std::pair<std::string_view, int>, 14> numerals{{
    {"零", 0},
    {"〇", 0},
    {"一", 1},
    {"二", 2},
    {"两", 2},
    {"三", 3},
    {"四", 4},
    {"五", 5},
    {"六", 6},
    {"七", 7},
    {"八", 8},
    {"九", 9},
    {"十", ten},
    {"百", hundred},
}};

std::optional<int> numeral_at(std::string_view text, std::size_t i) {
    for (const auto& [word, value] : numerals) {
        if (starts_at(text, i, word)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<int> chinese_digit_at(std::string_view text, std::size_t i) {
    const auto value = numeral_at(text, i);
    if (value && *value >= 0) {
        return value;
    }
    return std::nullopt;
}

std::optional<Number> read_number(std::string_view text, std::size_t i) {
    if (i < text.size() && is_digit(text[i])) {
        Number number;
        std::size_t end = i;
        // At most six digits are read, so the value fits in int; a seventh is left where
        // number.end points.
        while (end < text.size() && is_digit(text[end]) && end - i < 6) {
            number.value = number.value * 10 + (text[end] - '0');
            ++end;
        }
        number.end = end;
        return number;
    }
    // Positional (十二, 二十三) when 十 or 百 occurs, digit by digit (二〇二七) otherwise.
    int total = 0;
    int current = 0;
    int digits = 0;
    bool positional = false;
    std::size_t end = i;
    // At most five characters, three bytes each in UTF-8. 二十三: 二 sets current 2, 十 adds 20 to
    // total and clears current, 三 sets current 3, giving 23; 十二 starts with current 0, counted as
    // one ten, giving 12; 一百二十三 gives 123. Without 十 or 百 the digits are concatenated: 二〇二七 gives
    // 2027.
    for (int count = 0; count < 5; ++count) {
        const auto value = numeral_at(text, end);
        if (!value) {
            break;
        }
        end += 3;
        if (*value == ten || *value == hundred) {
            positional = true;
            total += (current == 0 ? 1 : current) * (*value == ten ? 10 : 100);
            current = 0;
        } else {
            current = positional ? *value : current * 10 + *value;
            digits = digits * 10 + *value;
        }
    }
    if (end == i) {
        return std::nullopt;
    }
    Number number;
    number.value = positional ? total + current : digits;
    number.end = end;
    number.chinese = true;
    return number;
}

} // namespace quvira::server::parser
