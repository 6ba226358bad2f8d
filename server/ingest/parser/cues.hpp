#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server::parser {

struct Cues {
    std::string importance = "medium"; // high, medium, low
    std::string necessity = "should";  // must, should, optional
};

// Reads the cue words of normalized text, outside quoted bytes. A negative cue is read before
// the word inside it (不急 before 急); the first cue of each kind that is written decides.
Cues read_cues(std::string_view text, const std::vector<bool>& quoted);

// The length of a leading cue marker ("紧急：", "【重要】", "urgent:") at `begin`, or 0.
std::size_t leading_marker(std::string_view text, std::size_t begin);

// Whether `text` is exactly one cue word (a bracket that holds only a cue is a marker).
bool is_cue_word(std::string_view text);

} // namespace quvira::server::parser
