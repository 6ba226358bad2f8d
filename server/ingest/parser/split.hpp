#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace quvira::server::parser {

using Span = std::pair<std::size_t, std::size_t>; // [begin, end) in normalized text

// Bytes inside quotes ("…", “…”, 「…」, 『…』, 《…》, '…'), the marks included: never parsed.
std::vector<bool> quote_mask(std::string_view text);

struct Piece {
    Span span;
    bool heading = false; // "待办：" or "明天：" before items: introduces them, not a to-do
};

// The pieces of normalized text: lines, "；" ";" "。", sentences, numbered and bulleted
// items; never a split inside quotes or inside one of the `keep` spans (time phrases). Item
// markers are left out; pieces with no letters or digits are dropped.
std::vector<Piece> split_pieces(std::string_view text, const std::vector<bool>& quoted,
                                const std::vector<Span>& keep);

} // namespace quvira::server::parser
