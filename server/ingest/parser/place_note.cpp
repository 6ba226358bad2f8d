/*
 * Finds a note and a place phrase inside one piece of normalized text and returns byte spans into
 * that text, so the caller can cut them out of the to-do's content. find_note tries the note
 * markers first and then a bracket that closes the piece. find_place tries the Chinese 在 form and,
 * only if that fails, the English "at" form. Every finder reads the quote mask and skips quoted
 * bytes. The place finders also skip bytes flagged in `removed`, so a place cannot overlap a time
 * phrase or note that was cut earlier.
 */
#include "place_note.hpp"

#include "cues.hpp"
#include "normalize.hpp"

#include <array>
#include <string>

namespace quvira::server::parser {

namespace {

// Verbs and joining words that end a place name after 在 ("在星巴克和老王开会").
constexpr std::array<std::string_view, 52> place_stops{
    "和", "跟", "与", "同", "给", "把", "对", "找", "见", "开", "买", "吃", "喝",
    "看", "做", "等", "取", "拿", "交", "办", "参", "打", "写", "讨", "聊", "面",
    "接", "送", "修", "学", "练", "玩", "洗", "谈", "签", "领", "借", "还", "寄",
    "复", "准", "整", "处", "检", "听", "讲", "陪", "聚", "上", "加", "约", "坐"};

// What may stand before 在 in a piece: the speaker.
constexpr std::array<std::string_view, 6> place_subjects{"", "我", "我们", "要", "我要", "先"};

// Places said without a name ("at home", "at the office"); other lower-case words after
// "at the" are things ("look at the data").
constexpr std::array<std::string_view, 36> place_nouns{
    "home",   "work",    "school",  "office",     "church",   "gym",         "college", "uni",
    "park",   "bank",    "station", "airport",    "hospital", "library",     "store",   "shop",
    "mall",   "cafe",    "café",    "restaurant", "clinic",   "dentist",     "hotel",   "club",
    "pool",   "studio",  "lab",     "post",       "market",   "supermarket", "campus",  "site",
    "cinema", "theater", "stadium", "pharmacy"};

// Words that end an English place name. A word that starts with a digit also ends it, unless it
// follows a capitalized name.
constexpr std::array<std::string_view, 17> english_stops{
    "to",     "for",   "with", "and",  "about",    "on",    "at",      "by",  "in",
    "before", "after", "from", "then", "tomorrow", "today", "tonight", "next"};

bool ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// Returns the end of the ASCII word that starts at i, never past limit. Apostrophes and hyphens
// stay inside the word, so "drop-in" is one word.
std::size_t word_end(std::string_view text, std::size_t i, std::size_t limit) {
    while (i < limit && (is_ascii_alnum(text[i]) || text[i] == '\'' || text[i] == '-')) {
        ++i;
    }
    return i;
}

// Looks only at the first unquoted 在 that is not in a removed span. At most a short subject may
// stand before it. The name after it runs to a stop word, space, comma, removed or quoted byte.
// Example: "在星巴克和老王开会" has nothing before 在, takes 星巴克, stops at 和 and returns whole 在星巴克 and name
// 星巴克.
std::optional<PlaceSpan> chinese_place(std::string_view text, Span piece,
                                       const std::vector<bool>& quoted,
                                       const std::vector<bool>& removed) {
    std::string before;
    for (std::size_t i = piece.first; i < piece.second;) {
        const std::size_t length = utf8_length(static_cast<unsigned char>(text[i]));
        // Removed bytes, spaces and commas neither count as the subject nor block the search.
        if (removed[i] || text[i] == ' ' || text[i] == ',') {
            i += length;
            continue;
        }
        // Any other character before 在 is collected, including a quoted 在. More than 6 bytes (two
        // CJK characters) means 在 does not open the request.
        if (quoted[i] || !starts_at(text, i, "在")) {
            before.append(text.substr(i, length));
            if (before.size() > 6) {
                return std::nullopt;
            }
            i += length;
            continue;
        }
        // Every path from here returns, so only the first unquoted 在 is judged.
        bool subject = false;
        for (const std::string_view word : place_subjects) {
            subject = subject || before == word;
        }
        if (!subject) {
            return std::nullopt;
        }
        // 在 is 3 bytes in UTF-8.
        const std::size_t name_begin = i + 3;
        std::size_t p = name_begin;
        int chars = 0;
        while (p < piece.second && chars < 10) {
            if (removed[p] || quoted[p] || text[p] == ' ' || text[p] == ',') {
                break;
            }
            bool stop = false;
            for (const std::string_view word : place_stops) {
                stop = stop || starts_at(text, p, word);
            }
            // A stop word ends the name only after its first character, so a name may begin with
            // one of those characters.
            if (stop && chars >= 1) {
                break;
            }
            p += utf8_length(static_cast<unsigned char>(text[p]));
            ++chars;
        }
        // Something must follow the name inside the piece. The name must be 1 to 9 characters,
        // because reaching 10 means no clear end was found.
        const bool ends_well = p < piece.second && chars >= 1 && chars < 10 && !quoted[p];
        // A name that starts with one of these forms an ordinary word with 在 (在线, 在意, 在这里…), not a
        // place.
        for (const std::string_view word : {"线", "意", "乎", "于", "内", "此", "这", "那", "一"}) {
            if (starts_at(text, name_begin, word)) {
                return std::nullopt;
            }
        }
        if (!ends_well) {
            return std::nullopt;
        }
        return PlaceSpan{{i, p}, {name_begin, p}};
    }
    return std::nullopt;
}

// Tries each "at " from the start of the piece and returns the first one that yields a non-empty
// name. lower is cut at the piece end, so find never matches past it, and positions found in lower
// are used directly in text.
std::optional<PlaceSpan> english_place(std::string_view text, Span piece,
                                       const std::vector<bool>& quoted,
                                       const std::vector<bool>& removed) {
    const std::string lower = ascii_lower(text.substr(0, piece.second));
    for (std::size_t i = lower.find("at ", piece.first); i != std::string::npos && i < piece.second;
         i = lower.find("at ", i + 1)) {
        // A quoted or removed "at" is skipped, and so is one glued to a word before it ("that ",
        // "what ").
        if (quoted[i] || removed[i] || (i > 0 && is_ascii_alnum(lower[i - 1]))) {
            continue;
        }
        std::size_t p = i + 3;
        bool article = false;
        if (starts_at(lower, p, "the ")) {
            article = true;
            p += 4;
        }
        const std::size_t name_begin = p;
        std::size_t name_end = p;
        // Takes at most three words and stops at removed or quoted bytes.
        for (int words = 0; words < 3 && p < piece.second && !removed[p] && !quoted[p]; ++words) {
            const std::size_t end = word_end(text, p, piece.second);
            if (end == p) {
                break;
            }
            const std::string_view word = std::string_view(lower).substr(p, end - p);
            // "Gate 5", "Room 201": a number after a name belongs to it.
            if (is_digit(word[0]) && name_end > name_begin && ascii_upper(text[name_begin])) {
                name_end = end;
                break;
            }
            bool stop = is_digit(word[0]);
            for (const std::string_view other : english_stops) {
                stop = stop || word == other;
            }
            bool noun = false;
            for (const std::string_view place : place_nouns) {
                noun = noun || word == place;
            }
            // A lower-case word that is not a place noun ends the name. For "look at the data" the
            // name stays empty and the loop goes on to the next "at ".
            if (stop || (!ascii_upper(text[p]) && !noun)) {
                break;
            }
            name_end = end;
            if (!article && noun && !ascii_upper(text[p])) {
                break; // "at home", not "at home today"
            }
            // Words join only across one space; any punctuation ends the name.
            if (end >= piece.second || text[end] != ' ') {
                break;
            }
            p = end + 1;
        }
        if (name_end > name_begin) {
            return PlaceSpan{{i, name_end}, {name_begin, name_end}};
        }
    }
    return std::nullopt;
}

} // namespace

// Returns at the first marker occurrence that is not quoted, not glued to a word and not part of
// 备注. Otherwise it tries a closing bracket at the end of the piece. lower is cut at the piece end,
// so no marker match runs past it.
std::optional<NoteSpan> find_note(std::string_view text, Span piece,
                                  const std::vector<bool>& quoted) {
    const std::string lower = ascii_lower(text.substr(0, piece.second));
    for (const std::string_view marker : {"备注:", "备注 :", "注:", "note:", "notes:", "ps:"}) {
        for (std::size_t i = lower.find(marker, piece.first); i != std::string::npos;
             i = lower.find(marker, i + 1)) {
            const bool english = static_cast<unsigned char>(marker[0]) < 0x80;
            // An English marker glued to a word ("keynote:") is skipped. A "注:" that is the tail
            // of "备注:" is also skipped, since 备 is the 3 bytes before it.
            if (quoted[i] || (english && i > 0 && is_ascii_alnum(lower[i - 1])) ||
                (marker == "注:" && i >= 3 && starts_at(text, i - 3, "备"))) {
                continue;
            }
            std::size_t begin = i + marker.size();
            while (begin < piece.second && text[begin] == ' ') {
                ++begin;
            }
            // The whole span runs from the marker to the piece end. text stays empty when only
            // spaces follow the marker.
            NoteSpan note{{i, piece.second}, std::nullopt};
            if (begin < piece.second) {
                note.text = Span{begin, piece.second};
            }
            return note;
        }
    }
    // Trailing spaces are ignored, so "买牛奶 (两盒) " still ends with its bracket.
    std::size_t end = piece.second;
    while (end > piece.first && text[end - 1] == ' ') {
        --end;
    }
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> brackets{{
        {"(", ")"},
        {"【", "】"},
        {"[", "]"},
    }};
    for (const auto& [open, close] : brackets) {
        // The closing mark must end the piece and must not be quoted.
        if (end < piece.first + close.size() || !starts_at(text, end - close.size(), close) ||
            quoted[end - 1]) {
            continue;
        }
        const std::size_t inner_end = end - close.size();
        const std::size_t open_at = text.rfind(open, inner_end);
        // The opener is the last one before the close, and it must come after the first byte of
        // the piece. A piece that is one bracket from start to end keeps its content.
        if (open_at == std::string_view::npos || open_at < piece.first || open_at == piece.first) {
            continue;
        }
        const std::size_t inner_begin = open_at + open.size();
        NoteSpan note{{open_at, end}, std::nullopt};
        const std::string_view inner = text.substr(inner_begin, inner_end - inner_begin);
        // Empty brackets or a cue word inside still leave the content, but give no note text.
        if (!inner.empty() && !is_cue_word(inner)) {
            note.text = Span{inner_begin, inner_end};
        }
        return note;
    }
    return std::nullopt;
}

std::optional<PlaceSpan> find_place(std::string_view text, Span piece,
                                    const std::vector<bool>& quoted,
                                    const std::vector<bool>& removed) {
    if (auto place = chinese_place(text, piece, quoted, removed)) {
        return place;
    }
    return english_place(text, piece, quoted, removed);
}

} // namespace quvira::server::parser
