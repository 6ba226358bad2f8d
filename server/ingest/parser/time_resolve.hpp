#pragma once

#include "parser.hpp"
#include "time_fields.hpp"

#include <optional>

namespace quvira::server::parser {

// The fixed time of day of a date said without a clock time ("明天", "Friday"), and the hour
// a period alone stands for.
constexpr int date_only_hour = 9;

// The instant a phrase names, in milliseconds since the epoch, or nullopt for an impossible
// date (2月30日). Local times that a daylight-saving change skips or repeats resolve to cctz's
// `pre` instant: the one computed with the offset in force before the change.
std::optional<double> resolve(const TimeFields& fields, const ParseContext& context);

} // namespace quvira::server::parser
