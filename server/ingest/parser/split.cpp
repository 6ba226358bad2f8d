/*
 * Cuts normalized text into to-do pieces in two passes. quote_mask marks every byte inside a quote
 * pair, marks included. split_pieces takes that mask and the spans of time phrases found earlier,
 * and walks the text once byte by byte. It closes a piece at line breaks, semicolons, 。, sentence
 * ends and item markers, and leaves the markers out. A last loop flags a piece that ends in an
 * unquoted colon as a heading when another piece follows it.
 */
#include "split.hpp"

#include "normalize.hpp"

#include <array>
#include <optional>
#include <string>

namespace quvira::server::parser {

namespace {

// The ASCII double quote both opens and closes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> quote_pairs{{
    {"“", "”"},
    {"「", "」"},
    {"『", "』"},
    {"《", "》"},
    {"‘", "’"},
    {"\"", "\""},
}};

// Is true only when a whole 3-byte sequence fits at i.
bool is_circled_number(std::string_view text, std::size_t i) {
    // ① .. ⑳: U+2460 .. U+2473
    if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2 ||
        static_cast<unsigned char>(text[i + 1]) != 0x91) {
        return false;
    }
    const auto last = static_cast<unsigned char>(text[i + 2]);
    return last >= 0xA0 && last <= 0xB3;
}

// length is the number of bytes the marker takes, so the next piece starts right after it.
struct Marker {
    int number = 0; // 0 for bullets and circled numbers
    std::size_t length = 0;
};

// A numbered item marker at i: "1." (not a decimal), "1、", "1)", or a bullet "- ".
std::optional<Marker> marker_at(std::string_view text, std::size_t i, bool line_start) {
    // Circled numbers count anywhere. Bullets count only at line start, since "- " mid-line is a
    // dash.
    if (is_circled_number(text, i)) {
        return Marker{0, 3};
    }
    if (line_start) {
        for (const std::string_view bullet : {"- ", "* ", "• ", "· ", "+ "}) {
            if (starts_at(text, i, bullet)) {
                return Marker{0, bullet.size()};
            }
        }
    }
    std::size_t end = i;
    int number = 0;
    // Reads at most two digits. If a third digit follows, there is no marker, so "2024." is not
    // one.
    while (end < text.size() && is_digit(text[end]) && end - i < 2) {
        number = number * 10 + (text[end] - '0');
        ++end;
    }
    if (end == i || (end < text.size() && is_digit(text[end]))) {
        return std::nullopt;
    }
    // 、 is 3 bytes, so the length is the digits plus 3.
    if (starts_at(text, end, "、")) {
        return Marker{number, end + 3 - i};
    }
    // A "." followed by a digit is a decimal ("1.5"), not a marker.
    if (starts_at(text, end, ")") ||
        (starts_at(text, end, ".") && !(end + 1 < text.size() && is_digit(text[end + 1])))) {
        return Marker{number, end + 1 - i};
    }
    return std::nullopt;
}

// Returns true at the first ASCII letter or digit. Text made only of ASCII spaces and punctuation
// gives false.
bool has_substance(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_ascii_alnum(text[i])) {
            return true;
        }
        if (c >= 0x80) {
            // CJK punctuation and symbols (U+3000..U+303F, U+FF00 block) are not content.
            const bool cjk_punct =
                c == 0xE3 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80;
            const bool general_punct =
                c == 0xE2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80;
            if (!cjk_punct && !general_punct) {
                return true;
            }
        }
    }
    return false;
}

// "Call mom. Buy milk": a sentence ends at ". " before a capital, not after an abbreviation.
bool sentence_end(std::string_view text, std::size_t i) {
    // Needs a character before the dot, and a space and at least one more character after it.
    if (text[i] != '.' || i == 0 || i + 2 >= text.size() || text[i + 1] != ' ') {
        return false;
    }
    std::size_t next = i + 1;
    while (next < text.size() && text[next] == ' ') {
        ++next;
    }
    if (next >= text.size() || !(text[next] >= 'A' && text[next] <= 'Z')) {
        return false;
    }
    // Walks back over letters, digits and dots to find the word that ends at the dot.
    std::size_t word = i;
    while (word > 0 && (is_ascii_alnum(text[word - 1]) || text[word - 1] == '.')) {
        --word;
    }
    const std::string before = ascii_lower(text.substr(word, i - word));
    // A one-letter word (an initial) or a dotted word such as "e.g" or "U.S" does not end a
    // sentence.
    if (before.size() < 2 || before.find('.') != std::string::npos) {
        return false;
    }
    for (const std::string_view abbreviation :
         {"mr", "mrs", "ms", "dr", "st", "vs", "etc", "no", "jr", "sr"}) {
        if (before == abbreviation) {
            return false;
        }
    }
    // "Call mom. Buy milk": "mom" is two or more letters, has no dot and is no abbreviation, and a
    // capital follows.
    return true;
}

} // namespace

// Scans left to right. A quote opened at i must close on the same line, and scanning resumes after
// the close, so quotes never nest or overlap.
std::vector<bool> quote_mask(std::string_view text) {
    std::vector<bool> quoted(text.size(), false);
    std::size_t i = 0;
    while (i < text.size()) {
        bool matched = false;
        for (const auto& [open, close] : quote_pairs) {
            if (!starts_at(text, i, open)) {
                continue;
            }
            std::size_t end = text.find(close, i + open.size());
            const std::size_t line_end = text.find('\n', i);
            if (end == std::string_view::npos || end > line_end) {
                // An opener with no close on its line stops the pair search, and that byte is
                // treated as plain text.
                break;
            }
            for (std::size_t k = i; k < end + close.size(); ++k) {
                quoted[k] = true;
            }
            i = end + close.size();
            matched = true;
            break;
        }
        // '…' is a quote only between non-letters: "don't" and "Mom's" are words.
        if (!matched && text[i] == '\'' && (i == 0 || !is_ascii_alnum(text[i - 1]))) {
            // The closing apostrophe must not be followed by a letter or digit, and it must be on
            // the same line.
            for (std::size_t end = i + 1; end < text.size() && text[end] != '\n'; ++end) {
                if (text[end] == '\'' &&
                    (end + 1 >= text.size() || !is_ascii_alnum(text[end + 1]))) {
                    for (std::size_t k = i; k <= end; ++k) {
                        quoted[k] = true;
                    }
                    i = end + 1;
                    matched = true;
                    break;
                }
            }
        }
        if (!matched) {
            // Advances one whole UTF-8 character, so i never lands inside a multibyte character.
            i += utf8_length(static_cast<unsigned char>(text[i]));
        }
    }
    return quoted;
}

std::vector<Piece> split_pieces(std::string_view text, const std::vector<bool>& quoted,
                                const std::vector<Span>& keep) {
    // Both vectors have size + 1 because a phrase may end at text.size().
    std::vector<bool> kept(text.size() + 1, false);
    std::vector<bool> phrase_end(text.size() + 1, false);
    for (const auto& [begin, end] : keep) {
        // phrase_end marks the byte just after a phrase; kept marks its inner bytes.
        phrase_end[end] = true;
        for (std::size_t k = begin + 1; k < end; ++k) {
            kept[k] = true; // no split strictly inside a phrase
        }
    }
    std::vector<Span> pieces;
    std::size_t start = 0;
    bool line_start = true;
    // "1. milk 2. eggs": the line-start "1." sets expected to 2, so the inline "2." splits. A
    // stray inline "3." stays part of the text. A bullet sets expected to 1.
    int expected = 0; // the number the next inline item marker must carry
    // Closes [start, end) as a piece; empty or content-free spans are dropped.
    const auto close = [&](std::size_t end) {
        if (end > start && has_substance(text.substr(start, end - start))) {
            pieces.emplace_back(start, end);
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // Quoted bytes and bytes inside a phrase never split. The one exception is a phrase's
        // final dot ("a.m."), which is left for the check below.
        if (quoted[i] || (kept[i] && !(text[i] == '.' && phrase_end[i + 1]))) {
            i += utf8_length(static_cast<unsigned char>(text[i]));
            continue;
        }
        // Leading spaces on a line move the piece start forward.
        if (text[i] == ' ' && line_start) {
            ++i;
            start = i;
            continue;
        }
        if (is_circled_number(text, i)) {
            close(i);
            i += 3;
            start = i;
            line_start = false;
            continue;
        }
        const char previous = i > 0 ? text[i - 1] : ' ';
        // An item marker is looked for only at line start or after a space, colon, comma or
        // full-width comma.
        const bool after_break = line_start || previous == ' ' || previous == ':' ||
                                 previous == ',' || starts_at(text, i >= 3 ? i - 3 : i, "，");
        if (after_break) {
            if (const auto marker = marker_at(text, i, line_start)) {
                // Inline numbers must carry the expected number, or be 1 right after a colon:
                // "清单:1.买菜 2.做饭" splits at both.
                const bool accept = line_start || marker->number == 0 ||
                                    marker->number == expected ||
                                    (marker->number == 1 && previous == ':');
                if (accept) {
                    close(i);
                    expected = marker->number + 1;
                    i += marker->length;
                    start = i;
                    line_start = false;
                    continue;
                }
            }
        }
        // Any other byte ends the line start, so later bullets on this line are text.
        line_start = false;
        if (text[i] == '\n' || text[i] == ';') {
            close(i);
            start = ++i;
            line_start = true;
            continue;
        }
        if (starts_at(text, i, "。")) {
            close(i);
            i += 3;
            start = i;
            line_start = true;
            continue;
        }
        // "at 10 a.m. Bring slides": the phrase keeps its dot, the sentence still ends there.
        if (text[i] == '.' && phrase_end[i + 1] && i + 2 < text.size() && text[i + 1] == ' ' &&
            text[i + 2] >= 'A' && text[i + 2] <= 'Z') {
            // close(i + 1) keeps the phrase's dot in the piece it ends.
            close(i + 1);
            start = ++i;
            line_start = true;
            continue;
        }
        if (sentence_end(text, i)) {
            // Here the dot is left out of the piece.
            close(i);
            start = ++i;
            line_start = true;
            continue;
        }
        i += utf8_length(static_cast<unsigned char>(text[i]));
    }
    // The text after the last split becomes the final piece, if it has content.
    close(text.size());
    // A heading ("待办：", "Tasks:") introduces the items after it.
    std::vector<Piece> out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        std::size_t end = pieces[k].second;
        while (end > pieces[k].first && text[end - 1] == ' ') {
            --end;
        }
        // A colon inside quotes does not make a heading, and the last piece is never one.
        const bool heading = end > pieces[k].first && text[end - 1] == ':' && !quoted[end - 1];
        out.push_back(Piece{pieces[k], heading && k + 1 < pieces.size()});
    }
    return out;
}

} // namespace quvira::server::parser
