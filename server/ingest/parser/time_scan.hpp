/*
 * Declares a scanner that finds time phrases in a text and reports each one as a TimeMatch with
 * its byte span and parsed TimeFields. `find` and `phrase_at` are the public entry points. A set
 * of language- and shape-specific recognizers each take a start index, fill a shared TimeFields by
 * reference and return an optional index. Smaller helpers test words, spaces and connectors.
 */
#pragma once

#include "time_fields.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server::parser {

// Holds the byte offsets of a found phrase in the scanned text, together with the fields parsed
// from it.
struct TimeMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    TimeFields fields;
};

// Finds time phrases in normalized text; bytes marked in `quoted` are never part of one.
class TimeScanner {
  public:
    // The scanner keeps `text` as a view and `quoted` as a reference, so both must outlive it;
    // passing a temporary vector leaves `quoted_` dangling.
    TimeScanner(std::string_view text, const std::vector<bool>& quoted);

    // The first phrase that starts at or after `from`.
    std::optional<TimeMatch> find(std::size_t from) const;
    // A phrase that starts exactly at `i`.
    std::optional<TimeMatch> phrase_at(std::size_t i) const;

  private:
    // Shares its signature and result type with `phrase_at`, but is declared private.
    std::optional<TimeMatch> phrase_raw(std::size_t i) const;
    // Each recognizer here writes into the caller's `fields` and returns an empty optional when
    // nothing matches at `i`.
    std::optional<std::size_t> component(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> zh_day(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> zh_weekday(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> zh_date(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> zh_period(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> zh_clock(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> zh_relative(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> numeric_date(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_prefix(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_day(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_weekday(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_date(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_period(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_clock(std::size_t i, TimeFields& fields) const;
    std::optional<std::size_t> en_relative(std::size_t i, TimeFields& fields) const;

    bool word_at(std::size_t i, std::string_view word) const;
    bool word_start(std::size_t i) const;
    bool preceded_by_word(std::size_t i, std::string_view word) const;
    std::size_t skip_spaces(std::size_t i) const;
    std::size_t connector(std::size_t i) const;
    std::size_t deadline(std::size_t i) const;
    std::size_t dated_weekday(std::size_t i, const TimeFields& fields) const;
    bool title_case(std::size_t begin, std::size_t end) const;
    std::size_t range_end(std::size_t i, const TimeFields& fields) const;

    std::string_view text_;
    // Unlike `text_`, this is an owned string, so it stays valid however long the caller's buffer
    // lives.
    std::string lower_;
    const std::vector<bool>& quoted_;
};

} // namespace quvira::server::parser
