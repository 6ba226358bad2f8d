// Other zones and daylight-saving changes: local wall times resolve in the context's zone;
// a skipped or repeated local time takes cctz's `pre` instant.
#include "test_clock.hpp"

#include <gtest/gtest.h>

namespace quvira::server {
namespace {

constexpr double hour = 3'600'000.0;

// Milliseconds of a UTC wall time.
double utc(int year, int month, int day, int hour_of_day, int minute) {
    const auto point = cctz::convert(cctz::civil_second(year, month, day, hour_of_day, minute, 0),
                                     cctz::utc_time_zone());
    return static_cast<double>(point.time_since_epoch().count()) * 1000.0;
}

TEST(Zones, TheSameWordsNameLocalTimesOfTheContextZone) {
    const ParseContext tokyo = test::context_at("Asia/Tokyo", "2026-03-04T09:00:00");
    const ParseContext london = test::context_at("Europe/London", "2026-03-04T09:00:00");
    EXPECT_EQ(parse_time_phrase("明天上午十点", tokyo), utc(2026, 3, 5, 1, 0));
    EXPECT_EQ(parse_time_phrase("明天上午十点", london), utc(2026, 3, 5, 10, 0));
    EXPECT_EQ(test::local_minute(parse_time_phrase("next Friday", london), london),
              "2026-03-13T09:00");
}

TEST(Zones, SpringForwardGapTakesTheInstantBeforeTheChange) {
    // New York skips 02:00-03:00 on Sunday 2026-03-08.
    const ParseContext context = test::context_at("America/New_York", "2026-03-07T12:00:00");
    // 02:30 does not exist: read with the offset before the change (EST), it is 03:30 EDT.
    EXPECT_EQ(parse_time_phrase("明天凌晨2点半", context), utc(2026, 3, 8, 7, 30));
    EXPECT_EQ(test::local_minute(parse_time_phrase("tomorrow at 2:30am", context), context),
              "2026-03-08T03:30");
    // After the change the offset is -4.
    EXPECT_EQ(parse_time_phrase("明天上午10点", context), utc(2026, 3, 8, 14, 0));
    // Calendar days keep the local time across the change; hours stay exact.
    EXPECT_EQ(test::local_minute(parse_time_phrase("3天后", context), context), "2026-03-10T12:00");
    EXPECT_EQ(parse_time_phrase("in 24 hours", context), context.now + 24 * hour);
}

TEST(Zones, FallBackRepeatTakesTheFirstInstant) {
    // New York repeats 01:00-02:00 on Sunday 2026-11-01.
    const ParseContext context = test::context_at("America/New_York", "2026-10-31T12:00:00");
    EXPECT_EQ(parse_time_phrase("tomorrow at 1:30am", context), utc(2026, 11, 1, 5, 30));
    EXPECT_EQ(parse_time_phrase("明天上午10点", context), utc(2026, 11, 1, 15, 0));
}

} // namespace
} // namespace quvira::server
