#pragma once

#include <cstdint>

namespace quvira::server::parser {

// Part of the day a phrase names; it sets how a 12-hour clock reads and the default hour.
enum class Period { none, dawn, morning, noon, afternoon, dusk, evening, am, pm };

// What fixes the date of a phrase.
enum class Anchor {
    none,        // no date: a clock or a period alone is its next occurrence
    day_offset,  // 今天/明天/tomorrow: today + days
    weekday,     // 周五/下周五/next Friday
    date,        // year (0: the next one that has not passed), month (0: this or next), day
    month_shift, // 下个月3号: month + shift, day
    month_end,   // 月底, 3月底: the last day of the month
    month_start, // 月初: the first day of the next month
    year_end,    // 年底: 31 December
    next_week,   // 下周: Monday of the next week
    relative,    // 3天后, in 2 hours: an offset from now
};

struct TimeFields {
    Anchor anchor = Anchor::none;
    int days = 0;        // day_offset
    int weekday = 0;     // weekday: 1 Monday .. 7 Sunday
    int week_shift = -1; // weekday: -1 bare, 0 this week, 1 next, 2 the one after
    int year = 0;
    int month = 0;
    int day = 0;
    int month_offset = 0; // month_shift, month_end (0 this month)
    // relative: whole days (kept as calendar days) and seconds (kept exact).
    int offset_days = 0;
    int offset_months = 0;
    std::int64_t offset_seconds = 0;
    Period period = Period::none;
    int hour = -1; // as written, 0..24
    int minute = 0;
};

} // namespace quvira::server::parser
