#pragma once

#include "parser.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quvira::server::test {

// A context at a local wall time of a named zone: "2026-03-04T09:00:00".
ParseContext context_at(std::string_view zone_name, std::string_view local_time);

// The fixed context of the unit tables: Wednesday 2026-03-04 09:00 in Asia/Shanghai.
const ParseContext& shanghai();

// An instant as local "YYYY-MM-DDTHH:MM" in the context's zone, or "none".
std::string local_minute(const std::optional<double>& millis, const ParseContext& context);

} // namespace quvira::server::test
