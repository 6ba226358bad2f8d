/*
 * Turns the fields of a parsed time phrase into an epoch-milliseconds instant in the server's time
 * zone. resolve first fixes a calendar day from the anchor. It then sets an hour and minute from
 * the written clock or the period and converts that local time with cctz. Helpers map a period and
 * a 12-hour clock to a 24-hour hour, and check that a year, month and day exist. A nullopt result
 * means the phrase names a day that does not exist.
 */
#include "time_resolve.hpp"

#include <cctz/civil_time.h>
#include <chrono>

namespace quvira::server::parser {

namespace {

using cctz::civil_day;
using cctz::civil_month;
using cctz::civil_second;
using seconds_point = cctz::time_point<cctz::seconds>;

// Periods not listed here, including morning, am and none, use date_only_hour.
int default_hour(Period period) {
    switch (period) {
    case Period::dawn:
        return 5;
    case Period::noon:
        return 12;
    case Period::afternoon:
    case Period::pm:
        return 15;
    case Period::dusk:
        return 18;
    case Period::evening:
        return 20;
    default:
        return date_only_hour;
    }
}

// The 24-hour hour of a clock as written with its period. With no period, 1 to 6 read as
// afternoon ("三点开会" is 15:00) and 7 to 12 as morning and noon.
int clock_hour(int hour, Period period) {
    switch (period) {
    case Period::am:
        // 12 a.m. is midnight.
        return hour == 12 ? 0 : hour;
    case Period::dawn:
        return hour == 12 ? 0 : hour;
    case Period::morning:
        return hour;
    case Period::noon:
        // 中午一点 is 13:00, while 中午十二点 stays 12.
        return hour <= 5 ? hour + 12 : hour;
    case Period::afternoon:
    case Period::dusk:
    case Period::pm:
        return hour < 12 ? hour + 12 : hour;
    case Period::evening:
        if (hour >= 1 && hour <= 4) {
            return hour + 24; // 晚上一点: the night after
        }
        // 晚上十二点 gives 24, which civil_second carries over to 00:00 of the next day.
        return hour < 12 ? hour + 12 : (hour == 12 ? 24 : hour);
    case Period::none:
        return (hour >= 1 && hour <= 6) ? hour + 12 : hour;
    }
    return hour;
}

// Monday = 1 .. Sunday = 7.
int iso_weekday(const civil_day& day) {
    // cctz's weekday enum maps to 1..7 with Monday first; the final return is only reached outside
    // the enum.
    switch (cctz::get_weekday(day)) {
    case cctz::weekday::monday:
        return 1;
    case cctz::weekday::tuesday:
        return 2;
    case cctz::weekday::wednesday:
        return 3;
    case cctz::weekday::thursday:
        return 4;
    case cctz::weekday::friday:
        return 5;
    case cctz::weekday::saturday:
        return 6;
    case cctz::weekday::sunday:
        return 7;
    }
    return 1;
}

// civil_day normalizes out-of-range fields, so February 30 becomes a March day. The mismatch then
// reports the day as not existing.
std::optional<civil_day> valid_day(cctz::year_t year, int month, int day) {
    const civil_day result(year, month, day);
    if (result.month() != month || result.day() != day) {
        return std::nullopt;
    }
    return result;
}

double to_millis(const civil_second& local, const cctz::time_zone& zone) {
    // For a local time that is skipped or repeated by a transition, pre uses the offset in force
    // before it.
    const seconds_point instant = zone.lookup(local).pre;
    return static_cast<double>(instant.time_since_epoch().count()) * 1000.0;
}

} // namespace

std::optional<double> resolve(const TimeFields& fields, const ParseContext& context) {
    // now is truncated to whole seconds here; the relative branch adds the lost milliseconds back.
    const auto now_point = std::chrono::time_point_cast<cctz::seconds>(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(context.now)));
    const civil_second now = cctz::convert(now_point, context.zone);
    const civil_day today(now);
    const auto now_millis = static_cast<double>(context.now);

    // An offset in seconds ("in 2 hours") is exact from now and ignores any clock or period.
    if (fields.anchor == Anchor::relative && fields.offset_seconds != 0) {
        return now_millis + static_cast<double>(fields.offset_seconds) * 1000.0;
    }

    std::optional<civil_day> date;
    switch (fields.anchor) {
    case Anchor::none:
        break;
    case Anchor::day_offset:
        date = today + fields.days;
        break;
    case Anchor::weekday: {
        // Today minus (weekday − 1) days is this week's Monday. On a Wednesday, a bare 周一 gives
        // this Monday, which has passed, so it moves to next Monday. Today itself counts as not
        // passed.
        const civil_day monday = today - (iso_weekday(today) - 1);
        date = monday + (fields.weekday - 1);
        if (fields.week_shift > 0) {
            *date += 7 * fields.week_shift;
        } else if (fields.week_shift < 0 && *date < today) {
            *date += 7;
        }
        break;
    }
    case Anchor::next_week:
        // The Monday of next week, or week_shift weeks on when the shift is more than 1.
        date =
            today - (iso_weekday(today) - 1) + 7 * (fields.week_shift > 1 ? fields.week_shift : 1);
        break;
    case Anchor::date: {
        if (fields.month == 0) {
            // A day of the month alone: this month's, or next month's once it has passed.
            date = valid_day(today.year(), today.month(), fields.day);
            // A missing or passed day moves to next month. If the day is missing there too, date
            // stays empty and the function returns nullopt below.
            if (!date || *date < today) {
                const civil_month next = civil_month(today) + 1;
                date = valid_day(next.year(), next.month(), fields.day);
            }
            break;
        }
        cctz::year_t year = fields.year > 0 ? fields.year : today.year();
        // A year of -2 means next year.
        if (fields.year == -2) {
            year = today.year() + 1;
        }
        date = valid_day(year, fields.month, fields.day);
        // Only a date with no year rolls to next year once it has passed; an explicit year is
        // kept.
        if (fields.year == 0 && date && *date < today) {
            date = valid_day(year + 1, fields.month, fields.day);
        }
        break;
    }
    case Anchor::month_shift: {
        const civil_month month = civil_month(today) + fields.month_offset;
        // A day that does not exist in the shifted month gives nullopt.
        date = valid_day(month.year(), month.month(), fields.day);
        break;
    }
    case Anchor::month_end: {
        civil_month month = civil_month(today) + fields.month_offset;
        if (fields.month != 0) {
            cctz::year_t year = fields.year > 0 ? fields.year : today.year();
            year += fields.year == -2 ? 1 : 0;
            month = civil_month(year, fields.month);
            // With no year, a month whose last day has passed means that month next year.
            if (fields.year == 0 && civil_day(month + 1) - 1 < today) {
                month = civil_month(year + 1, fields.month);
            }
        }
        // The last day is the first day of the following month minus one.
        date = civil_day(month + 1) - 1;
        break;
    }
    case Anchor::month_start:
        date = today.day() == 1 ? today : civil_day(civil_month(today) + 1);
        break;
    case Anchor::year_end:
        date = civil_day(fields.year > 0 ? fields.year : today.year() + (fields.year == -2 ? 1 : 0),
                         12, 31);
        break;
    case Anchor::relative: {
        civil_day base = today;
        if (fields.offset_months != 0) {
            // Month offsets keep today's day of the month and clamp it to the month's end. January
            // 31 plus one month gives February 31, which normalizes into March, so the last day of
            // February is used.
            base = civil_day(civil_month(today) + fields.offset_months);
            const civil_day same_day(base.year(), base.month(), today.day());
            base =
                same_day.month() == base.month() ? same_day : civil_day(civil_month(base) + 1) - 1;
        }
        date = base + fields.offset_days;
        if (fields.hour < 0 && fields.period == Period::none) {
            // N天后 alone: the same time of day, N calendar days on.
            const civil_second local(date->year(), date->month(), date->day(), now.hour(),
                                     now.minute(), now.second());
            // Adds back the milliseconds of now that truncation to seconds dropped.
            return to_millis(local, context.zone) + static_cast<double>(context.now % 1000);
        }
        break;
    }
    }
    if (fields.anchor != Anchor::none && !date) {
        return std::nullopt;
    }

    // A written clock is read with its period. Otherwise the period's default hour is used with
    // minute 0.
    const int hour =
        fields.hour >= 0 ? clock_hour(fields.hour, fields.period) : default_hour(fields.period);
    const int minute = fields.hour >= 0 ? fields.minute : 0;
    const civil_day day = date ? *date : today;
    // Now 16:00 and "三点": clock_hour gives 15, and 15:00 today has passed, so the result is 15:00
    // tomorrow.
    double instant =
        to_millis(civil_second(day.year(), day.month(), day.day(), hour, minute, 0), context.zone);
    if (!date && instant <= now_millis) {
        // A clock time alone is its next occurrence.
        const civil_day tomorrow = today + 1;
        instant = to_millis(
            civil_second(tomorrow.year(), tomorrow.month(), tomorrow.day(), hour, minute, 0),
            context.zone);
    }
    return instant;
}

} // namespace quvira::server::parser
