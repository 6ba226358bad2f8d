#pragma once

#include "split.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace quvira::server::parser {

struct NoteSpan {
    Span whole;               // what leaves the content: marker or brackets included
    std::optional<Span> text; // the note itself
};

// "备注：…" / "note: …" to the end, or a bracket that ends the piece.
std::optional<NoteSpan> find_note(std::string_view text, Span piece,
                                  const std::vector<bool>& quoted);

struct PlaceSpan {
    Span whole; // "在星巴克", "at the office"
    Span name;  // "星巴克", "office"
};

// A clear place before the action: "在X" at the start of what the piece asks (after the
// time phrase, 我 or 我们), or "at the X" / "at Home" in English. `removed` marks bytes that
// already left the content (the time phrase, the note).
std::optional<PlaceSpan> find_place(std::string_view text, Span piece,
                                    const std::vector<bool>& quoted,
                                    const std::vector<bool>& removed);

} // namespace quvira::server::parser
