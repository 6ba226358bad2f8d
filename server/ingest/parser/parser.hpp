#pragma once

#include "ingest.hpp"

#include <cctz/time_zone.h>
#include <optional>
#include <string_view>
#include <vector>

namespace quvira::server {

struct ParseContext {
    Millis now = 0;
    cctz::time_zone zone; // the server's zone: --time-zone, else TZ, else the machine's
};

// The built-in parser: one input (a sentence, pasted text, OCR text) becomes one or more
// to-dos; a non-empty input always gives at least one. Images are left to the caller.
std::vector<DraftTodo> parse_todos(std::string_view text, const ParseContext& context);

// The instant a time phrase names ("明天上午十点", "next Friday"), if it names one.
std::optional<double> parse_time_phrase(std::string_view phrase, const ParseContext& context);

} // namespace quvira::server
