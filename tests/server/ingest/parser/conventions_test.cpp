// The conventions that other parsers disagree on, checked at several "now"s.
#include "test_clock.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quvira::server {
namespace {

struct Case {
    std::string_view now; // local, Asia/Shanghai
    std::string_view phrase;
    std::string_view local;
};

TEST(Conventions, HoldAtEveryNow) {
    const std::vector<Case> cases{
        // A weekday said on that weekday is today; weeks run Monday to Sunday.
        {"2026-03-08T10:00:00", "周日", "2026-03-08T09:00"},
        {"2026-03-08T10:00:00", "周一", "2026-03-09T09:00"},
        {"2026-03-08T10:00:00", "下周一", "2026-03-09T09:00"},
        {"2026-03-08T10:00:00", "下周日", "2026-03-15T09:00"},
        {"2026-03-08T10:00:00", "这周一", "2026-03-02T09:00"},
        {"2026-03-08T10:00:00", "next Sunday", "2026-03-15T09:00"},
        {"2026-03-09T08:00:00", "周一", "2026-03-09T09:00"},
        {"2026-03-09T08:00:00", "下周一", "2026-03-16T09:00"},
        {"2026-03-09T08:00:00", "周日", "2026-03-15T09:00"},
        {"2026-03-09T08:00:00", "next Monday", "2026-03-16T09:00"},
        // A month and day without a year: next year once passed; today's date is today.
        {"2026-12-31T10:00:00", "12月31日", "2026-12-31T09:00"},
        {"2026-12-31T10:00:00", "1月1日", "2027-01-01T09:00"},
        {"2026-12-31T10:00:00", "12月30日", "2027-12-30T09:00"},
        {"2026-12-31T10:00:00", "月底", "2026-12-31T09:00"},
        {"2026-12-31T10:00:00", "月初", "2027-01-01T09:00"},
        {"2026-12-31T10:00:00", "下个月3号", "2027-01-03T09:00"},
        {"2026-04-01T08:00:00", "月初", "2026-04-01T09:00"},
        // A clock time without a date is its next occurrence; with 今晚 it is today's.
        {"2026-03-04T23:30:00", "十点", "2026-03-05T10:00"},
        {"2026-03-04T23:30:00", "晚上十一点", "2026-03-05T23:00"},
        {"2026-03-04T23:30:00", "今晚十一点", "2026-03-04T23:00"},
        {"2026-03-04T23:30:00", "at 11:45pm", "2026-03-04T23:45"},
        // N天后 with a clock is that day at that clock; alone it keeps the time of now.
        {"2026-03-04T16:20:00", "3天后", "2026-03-07T16:20"},
        {"2026-03-04T16:20:00", "3天后上午10点", "2026-03-07T10:00"},
        {"2026-03-04T16:20:00", "in 3 days", "2026-03-07T16:20"},
    };
    for (const Case& c : cases) {
        const ParseContext context = test::context_at("Asia/Shanghai", c.now);
        EXPECT_EQ(test::local_minute(parse_time_phrase(c.phrase, context), context), c.local)
            << c.phrase << " at " << c.now;
    }
}

struct SentenceCase {
    std::string_view text;
    std::string_view content;
    std::optional<std::string> time_text;
};

// The phrase leaves the content exactly as written; joining words go with it.
TEST(Conventions, ThePhraseLeavesTheContentAsWritten) {
    const std::vector<SentenceCase> cases{
        {"明天上午十点交报告", "交报告", "明天上午十点"},
        {"交周五的报告", "交报告", "周五"},
        {"在周五前交报告", "交报告", "周五前"},
        {"call mom tomorrow at 10am", "call mom", "tomorrow at 10am"},
        {"meet Bob at 3pm about the trip", "meet Bob about the trip", "at 3pm"},
        {"ＡＰＩ文档明天１０：３０写完", "ＡＰＩ文档写完", "明天１０：３０"},
        {"明天下午3点", "明天下午3点", "明天下午3点"},
        {"2月30日开会", "2月30日开会", std::nullopt},
        {"Sign the lease tomorrow, very important", "Sign the lease, very important", "tomorrow"},
        // A day in one phrase and a time in another make one due time; a range is one phrase.
        {"明天去医院，上午十点挂号", "去医院，挂号", "明天 上午十点"},
        {"Sunday brunch with the Smiths at 11", "brunch with the Smiths", "Sunday at 11"},
        {"下午3点到4点开会", "开会", "下午3点到4点"},
        {"meeting 3pm to 4pm", "meeting", "3pm to 4pm"},
    };
    for (const SentenceCase& c : cases) {
        const auto todos = parse_todos(c.text, test::shanghai());
        ASSERT_FALSE(todos.empty()) << c.text;
        ASSERT_EQ(todos.size(), 1u) << c.text;
        EXPECT_EQ(todos[0].content, c.content) << c.text;
        EXPECT_EQ(todos[0].time_text, c.time_text) << c.text;
        EXPECT_EQ(todos[0].time_millis.has_value(), c.time_text.has_value()) << c.text;
    }
    const auto joined = parse_todos("明天去医院，上午十点挂号", test::shanghai());
    EXPECT_EQ(test::local_minute(joined[0].time_millis, test::shanghai()), "2026-03-05T10:00");
}

} // namespace
} // namespace quvira::server
