/*
 * Checks how parse_todos splits one text into several to-dos in the Shanghai context. It covers
 * which separators and list markers start a new to-do, which punctuation stays inside one, how
 * items under a heading inherit its day and cues, and that any non-empty input yields at least one
 * to-do. The helper `contents` reduces a result to its ordered content strings, so each row
 * compares the whole split at once.
 */
#include "test_clock.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quvira::server {
namespace {

std::vector<std::string> contents(std::string_view text) {
    std::vector<std::string> out;
    for (const DraftTodo& todo : parse_todos(text, test::shanghai())) {
        out.push_back(todo.content);
    }
    return out;
}

struct SplitCase {
    std::string_view text;
    std::vector<std::string> contents;
};

TEST(Split, SeparatorsAndItemMarkersMakeOneTodoEach) {
    // Line breaks (LF or CRLF), semicolons of both widths, full stops, and numbered, circled or
    // bulleted markers each start a to-do. A heading that ends in a colon before a list is
    // dropped, yet "备注：" on its own stays as content. Blank lines give no empty to-dos.
    const std::vector<SplitCase> cases{
        {"买牛奶\n交电费", {"买牛奶", "交电费"}},
        {"买牛奶\r\n交电费", {"买牛奶", "交电费"}},
        {"买牛奶；交电费;取快递", {"买牛奶", "交电费", "取快递"}},
        {"买牛奶。交电费。", {"买牛奶", "交电费"}},
        {"1. 买菜\n2. 做饭", {"买菜", "做饭"}},
        {"1、买菜 2、做饭 3、洗碗", {"买菜", "做饭", "洗碗"}},
        {"今天要做：1、买菜 2、做饭", {"买菜", "做饭"}},
        {"待办：\n- 买菜\n- 做饭", {"买菜", "做饭"}},
        {"Tasks:\n1. pay rent", {"pay rent"}},
        {"备注：", {"备注："}},
        {"①买菜②做饭③洗碗", {"买菜", "做饭", "洗碗"}},
        {"- 买菜\n- 做饭\n* 洗碗\n• 扫地", {"买菜", "做饭", "洗碗", "扫地"}},
        {"1) pay rent\n2) call mom", {"pay rent", "call mom"}},
        {"Call the bank. Email the landlord.", {"Call the bank", "Email the landlord"}},
        {"买菜\n\n\n做饭\n", {"买菜", "做饭"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(contents(c.text), c.contents) << c.text;
    }
}

TEST(Split, ListsNumbersAndPhrasesStayWhole) {
    // Enumeration commas, a decimal like "3.5", "Dr." and a semicolon inside quotes do not split.
    const std::vector<std::string_view> whole{
        "买牛奶、鸡蛋和面包", "buy apples, pears and grapes",
        "买3、4个苹果",       "review chapter 3.5 again",
        "meet Dr. Smith",     "「买牛奶；交电费」这句话",
        "周一、周三去健身房",
    };
    for (const std::string_view text : whole) {
        EXPECT_EQ(parse_todos(text, test::shanghai()).size(), 1u) << text;
    }
    // The dot of "10 a.m." stays with the phrase and still ends the sentence.
    const auto todos = parse_todos("Meet Bob at 10 a.m. Bring slides", test::shanghai());
    ASSERT_EQ(todos.size(), 2u);
    EXPECT_EQ(todos[0].content, "Meet Bob");
    EXPECT_EQ(todos[0].time_text, "at 10 a.m.");
    EXPECT_EQ(todos[1].content, "Bring slides");
}

// Items under a heading take its day and its cues; their own clock joins the day.
TEST(Split, ItemsTakeTheirHeadingsDayAndCues) {
    const auto todos = parse_todos("明天：\n- 买菜\n- 下午3点做饭\n- 周五交报告", test::shanghai());
    ASSERT_EQ(todos.size(), 3u);
    // The heading's day joins an item's own clock ("明天 下午3点" becomes 15:00 on 03-05). An item's
    // own day, such as 周五, replaces the heading's day.
    const std::vector<std::pair<std::string, std::string>> want{
        {"明天", "2026-03-05T09:00"},
        {"明天 下午3点", "2026-03-05T15:00"},
        {"周五", "2026-03-06T09:00"},
    };
    for (std::size_t i = 0; i < todos.size(); ++i) {
        EXPECT_EQ(todos[i].time_text, want[i].first) << i;
        EXPECT_EQ(test::local_minute(todos[i].time_millis, test::shanghai()), want[i].second) << i;
    }
    // The heading's cue makes the first item high, but the second item's own "不急" overrides it to
    // low and is removed from its content.
    const auto urgent = parse_todos("紧急：\n1. 交报告\n2. 不急，回邮件", test::shanghai());
    ASSERT_EQ(urgent.size(), 2u);
    EXPECT_EQ(urgent[0].importance, "high");
    EXPECT_EQ(urgent[0].content, "交报告");
    EXPECT_EQ(urgent[1].importance, "low");
    EXPECT_EQ(urgent[1].content, "回邮件");
}

TEST(Split, NonEmptyInputAlwaysGivesATodoWithContent) {
    // Punctuation only, spaces, a bare time word or a bare marker still yield one to-do with
    // non-empty content. Only the empty string yields none.
    for (const std::string_view text : {"。。。", "   ", "!!!", "；；", "明天", "- ", "①"}) {
        const auto todos = parse_todos(text, test::shanghai());
        ASSERT_EQ(todos.size(), 1u) << text;
        EXPECT_FALSE(todos[0].content.empty()) << text;
    }
    EXPECT_TRUE(parse_todos("", test::shanghai()).empty());
}

} // namespace
} // namespace quvira::server
