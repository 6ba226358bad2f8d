/*
 * Turns free text into draft to-dos. parse_todos normalizes the input, marks quoted bytes,
 * collects every time phrase in order and hands their spans to split_pieces; a heading piece
 * replaces the heading later items inherit, and every other piece becomes one DraftTodo through
 * build_todo. build_todo keeps a per-byte removed mask over the normalized text, marking leading
 * markers, the chosen time phrases, the note and the place in that order; what stays is the
 * content. Returned text comes from the input's own bytes through the origin map, so the user's
 * spelling and full-width characters survive.
 */
#include "parser.hpp"

#include "cues.hpp"
#include "normalize.hpp"
#include "place_note.hpp"
#include "split.hpp"
#include "time_resolve.hpp"
#include "time_scan.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quvira::server {

namespace {

using parser::Span;

// What may be left at either end of the content once the phrase, place and note are gone.
constexpr std::array<std::string_view, 22> edge_junk{" ", ",",  "，", "、", ":", "：", ";", "；",
                                                     ".", "。", "-",  "—",  "!", "！", "~", "～",
                                                     "?", "？", "　", "的", "…", "·"};

// edge_junk holds both ASCII and full-width punctuation because content is cut from the input's
// own bytes, which were never folded. Only the first matching entry is stripped; the caller
// repeats.
bool strip_front(std::string& text) {
    for (const std::string_view junk : edge_junk) {
        // A trailing 的 can be part of what is wanted ("买红色的"), a leading one never.
        if (text.starts_with(junk)) {
            text.erase(0, junk.size());
            return true;
        }
    }
    return false;
}

bool strip_back(std::string& text) {
    for (const std::string_view junk : edge_junk) {
        if (junk != "的" && text.ends_with(junk)) {
            text.erase(text.size() - junk.size());
            return true;
        }
    }
    return false;
}

// Strips until nothing more matches at either end: "：买菜，" becomes "买菜".
std::string trim_edges(std::string text) {
    while (strip_front(text)) {
    }
    while (strip_back(text)) {
    }
    return text;
}

std::string trim_spaces(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \n\r\t");
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(" \n\r\t");
    return std::string(text.substr(begin, end - begin + 1));
}

// The input's own text of the bytes in `span` that are not removed, spaces collapsed.
std::string kept_text(std::string_view input, const parser::Normalized& norm, Span span,
                      const std::vector<bool>& removed) {
    std::string out;
    // Indexes are normalized offsets; each run of kept bytes is copied from the input through
    // original(), so folded characters come back as written.
    std::size_t i = span.first;
    while (i < span.second) {
        if (removed[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < span.second && !removed[end]) {
            ++end;
        }
        // Two runs meet where something was removed between them; a space goes back when both
        // sides are ASCII letters or digits, so "Call明天Bob" reads "Call Bob".
        if (!out.empty() && out.back() != ' ' && norm.text[i] != ' ' &&
            parser::is_ascii_alnum(out.back()) && parser::is_ascii_alnum(norm.text[i])) {
            out.push_back(' ');
        }
        // "Sign the lease , very important": no space left before punctuation.
        if (!out.empty() && out.back() == ' ' &&
            std::string_view(",.;:!?").find(norm.text[i]) != std::string_view::npos) {
            out.pop_back();
        }
        for (const char c : norm.original(input, i, end)) {
            // Consecutive ASCII spaces, inside a run or across a join, collapse to one.
            if (c != ' ' || out.empty() || out.back() != ' ') {
                out.push_back(c);
            }
        }
        i = end;
    }
    return out;
}

void mark(std::vector<bool>& removed, Span span) {
    for (std::size_t k = span.first; k < span.second; ++k) {
        removed[k] = true;
    }
}

bool date_only(const parser::TimeFields& fields) {
    return fields.anchor != parser::Anchor::none && fields.offset_seconds == 0 && fields.hour < 0 &&
           fields.period == parser::Period::none;
}

bool clock_only(const parser::TimeFields& fields) {
    return fields.anchor == parser::Anchor::none &&
           (fields.hour >= 0 || fields.period != parser::Period::none);
}

// One phrase with the day of one and the clock of the other, when they split that way.
std::optional<parser::TimeFields> merge(const parser::TimeFields& a, const parser::TimeFields& b) {
    // Works in either order; two days or two clocks give nullopt, since no phrase is both. The
    // day's fields stay and only hour, minute and period come from the clock.
    const parser::TimeFields* day = date_only(a) ? &a : (date_only(b) ? &b : nullptr);
    const parser::TimeFields* clock = clock_only(a) ? &a : (clock_only(b) ? &b : nullptr);
    if (day == nullptr || clock == nullptr) {
        return std::nullopt;
    }
    parser::TimeFields joined = *day;
    joined.hour = clock->hour;
    joined.minute = clock->minute;
    joined.period = clock->period;
    return joined;
}

// The phrase leaves the content, with joining words that only served it: 在周五前, 于3月5日,
// 周五的会.
void remove_phrase(std::string_view norm, Span piece, const parser::TimeMatch& phrase,
                   std::vector<bool>& removed) {
    mark(removed, {phrase.begin, phrase.end});
    for (const std::string_view word : {"在", "于"}) {
        // 在 and 于 are three bytes; they, like a following 的, are removed only when inside the
        // piece, so nothing of a neighbouring piece goes. 周五的会 leaves 会.
        if (phrase.begin >= piece.first + 3 && parser::starts_at(norm, phrase.begin - 3, word)) {
            mark(removed, {phrase.begin - 3, phrase.begin});
        }
    }
    if (parser::starts_at(norm, phrase.end, "的") && phrase.end + 3 <= piece.second) {
        mark(removed, {phrase.end, phrase.end + 3});
    }
}

// Views of the whole input shared by every piece; they refer to parse_todos' locals and must not
// outlive that call.
struct Text {
    std::string_view input;
    const parser::Normalized& norm;
    const std::vector<bool>& quoted;
    const std::vector<parser::TimeMatch>& phrases;
};

// The first phrase in `span` that names an instant.
const parser::TimeMatch* first_phrase(const Text& text, Span span, const ParseContext& context) {
    // phrases is in scan order, so this is the leftmost phrase wholly inside the span that resolve
    // accepts.
    for (const parser::TimeMatch& phrase : text.phrases) {
        if (phrase.begin >= span.first && phrase.end <= span.second &&
            parser::resolve(phrase.fields, context)) {
            return &phrase;
        }
    }
    return nullptr;
}

// What a heading ("明天：", "紧急：") gives the items listed under it.
struct Heading {
    const parser::TimeMatch* phrase = nullptr;
    parser::Cues cues;
};

Heading read_heading(const Text& text, Span span, const ParseContext& context) {
    // read_cues indexes quoted from 0, so the mask is cut to the span to line up with the
    // substring.
    const std::vector<bool> quoted(text.quoted.begin() + span.first,
                                   text.quoted.begin() + span.second);
    return Heading{
        first_phrase(text, span, context),
        parser::read_cues(
            std::string_view(text.norm.text).substr(span.first, span.second - span.first), quoted)};
}

DraftTodo build_todo(const Text& text, Span piece, const Heading& under,
                     const ParseContext& context) {
    const std::string_view norm = text.norm.text;
    std::vector<bool> removed(norm.size(), false);
    DraftTodo todo;

    const std::vector<bool> piece_quoted(text.quoted.begin() + piece.first,
                                         text.quoted.begin() + piece.second);
    const parser::Cues cues =
        parser::read_cues(norm.substr(piece.first, piece.second - piece.first), piece_quoted);
    // The item's own cue wins only when it differs from the default, else the heading's applies:
    // "紧急：" then "- 买药" gives high. No cue means medium or should, so an item cannot undo a
    // heading.
    todo.importance = cues.importance != "medium" ? cues.importance : under.cues.importance;
    todo.necessity = cues.necessity != "should" ? cues.necessity : under.cues.necessity;
    std::size_t first = piece.first;
    while (first < piece.second && norm[first] == ' ') {
        ++first;
    }
    // Markers are removed one after another from the first non-space byte: "【重要】紧急：买药" loses both.
    // leading_marker reads the whole text, so its length is clamped to the piece. Cues elsewhere
    // stay in the content.
    for (std::size_t at = first, marker = 0;
         at < piece.second && (marker = parser::leading_marker(norm, at)) > 0; at += marker) {
        mark(removed, {at, std::min(at + marker, piece.second)});
    }

    // The piece's first phrase that names an instant, joined by a second one when one gives
    // only the day and the other only the time ("明天去医院，上午十点挂号").
    const parser::TimeFields* own = nullptr;
    std::size_t own_parts = 0;
    std::vector<const parser::TimeMatch*> inside;
    for (const parser::TimeMatch& phrase : text.phrases) {
        if (phrase.begin >= piece.first && phrase.end <= piece.second) {
            inside.push_back(&phrase);
        }
    }
    for (std::size_t k = 0; k < inside.size(); ++k) {
        const auto instant = parser::resolve(inside[k]->fields, context);
        if (!instant) {
            continue; // an impossible date stays in the content as written
        }
        // Only the first phrase that resolves is used, joined with the very next phrase when merge
        // pairs a day with a clock and the pair resolves; time_text then holds both as written,
        // space-separated. Other phrases stay in the content.
        std::vector<const parser::TimeMatch*> taken{inside[k]};
        todo.time_millis = instant;
        own = &inside[k]->fields;
        if (k + 1 < inside.size()) {
            if (const auto joined = merge(inside[k]->fields, inside[k + 1]->fields)) {
                if (const auto both = parser::resolve(*joined, context)) {
                    todo.time_millis = both;
                    taken.push_back(inside[k + 1]);
                }
            }
        }
        std::string time_text;
        for (const parser::TimeMatch* phrase : taken) {
            time_text += time_text.empty() ? "" : " ";
            time_text += text.norm.original(text.input, phrase->begin, phrase->end);
            remove_phrase(norm, piece, *phrase, removed);
        }
        todo.time_text = std::move(time_text);
        own_parts = taken.size();
        break;
    }
    // Items under a heading ("明天：" then "- 买菜") take its day; a clock of their own joins it.
    if (const parser::TimeMatch* heading = under.phrase; heading != nullptr) {
        const std::string heading_text(
            text.norm.original(text.input, heading->begin, heading->end));
        // An item with no phrase of its own takes the heading's instant and text; one with a
        // single clock-only phrase gets the heading's day and a prefixed text. One with a day, or
        // an already merged pair, keeps its own.
        if (own == nullptr) {
            todo.time_millis = parser::resolve(heading->fields, context);
            todo.time_text = heading_text;
        } else if (own_parts == 1 && clock_only(*own)) {
            if (const auto joined = merge(heading->fields, *own)) {
                if (const auto both = parser::resolve(*joined, context)) {
                    todo.time_millis = both;
                    todo.time_text = heading_text + " " + *todo.time_text;
                }
            }
        }
    }

    // The note's text leaves out bytes already removed, then its whole span is removed before
    // find_place is handed the mask.
    if (const auto note = parser::find_note(norm, piece, text.quoted)) {
        if (note->text) {
            std::string note_text =
                trim_spaces(kept_text(text.input, text.norm, *note->text, removed));
            if (!note_text.empty()) {
                todo.note = std::move(note_text);
            }
        }
        mark(removed, note->whole);
    }

    if (const auto place = parser::find_place(norm, piece, text.quoted, removed)) {
        todo.location =
            std::string(text.norm.original(text.input, place->name.first, place->name.second));
        mark(removed, place->whole);
    }

    todo.content = trim_edges(kept_text(text.input, text.norm, piece, removed));
    // When removals and stripping leave nothing, the piece's own trimmed text is kept.
    if (todo.content.empty()) {
        todo.content = trim_spaces(text.norm.original(text.input, piece.first, piece.second));
    }
    return todo;
}

} // namespace

std::vector<DraftTodo> parse_todos(std::string_view text, const ParseContext& context) {
    std::vector<DraftTodo> todos;
    // Empty input gives no to-dos; the fallback below serves only non-empty text.
    if (text.empty()) {
        return todos;
    }
    const parser::Normalized norm = parser::normalize(text);
    const std::vector<bool> quoted = parser::quote_mask(norm.text);
    const parser::TimeScanner scanner(norm.text, quoted);

    std::vector<parser::TimeMatch> phrases;
    std::vector<Span> keep;
    // Each search resumes at the previous match's end, so phrases are in order and never overlap.
    for (auto match = scanner.find(0); match; match = scanner.find(match->end)) {
        phrases.push_back(*match);
        keep.emplace_back(match->begin, match->end);
    }
    const Text whole{text, norm, quoted, phrases};
    Heading heading;
    for (const parser::Piece& piece : parser::split_pieces(norm.text, quoted, keep)) {
        if (piece.heading) {
            heading = read_heading(whole, piece.span, context);
            continue;
        }
        todos.push_back(build_todo(whole, piece.span, heading, context));
    }
    // When no item piece came out, the whole input becomes one to-do without a time: trimmed, or
    // as given when it is only whitespace.
    if (todos.empty()) {
        DraftTodo todo;
        todo.content = trim_spaces(text);
        if (todo.content.empty()) {
            todo.content = std::string(text);
        }
        todos.push_back(std::move(todo));
    }
    return todos;
}

std::optional<double> parse_time_phrase(std::string_view phrase, const ParseContext& context) {
    const parser::Normalized norm = parser::normalize(phrase);
    const std::vector<bool> quoted = parser::quote_mask(norm.text);
    const parser::TimeScanner scanner(norm.text, quoted);
    // The first phrase that resolves is returned, impossible ones skipped; nullopt when none does.
    for (auto match = scanner.find(0); match; match = scanner.find(match->end)) {
        if (const auto instant = parser::resolve(match->fields, context)) {
            return instant;
        }
    }
    return std::nullopt;
}

} // namespace quvira::server
