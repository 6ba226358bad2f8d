/*
 * Table-driven checks of how parse_todos reads a single sentence in the fixed Shanghai context:
 * cue words that set importance and necessity, a place, and a note. Each row gives the text, the
 * expected field value and the content that should remain. The helper `only` insists on exactly
 * one to-do, so a wrong split shows up as its own failure instead of as a field mismatch. The
 * NeverEatWords tests check that titles, quoted phrases and words that merely contain time words
 * keep every character and get no time.
 */
#include "test_clock.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace quvira::server {
namespace {

// On an empty result, the failed count is recorded and a default DraftTodo is returned. The
// caller's checks then run against empty fields instead of indexing an empty vector.
DraftTodo only(std::string_view text) {
    auto todos = parse_todos(text, test::shanghai());
    EXPECT_EQ(todos.size(), 1u) << text;
    return todos.empty() ? DraftTodo{} : todos[0];
}

// Expected values for one cue row. The table uses "low", "medium" and "high" for importance and
// "optional", "should" and "must" for necessity.
struct CueCase {
    std::string_view text;
    std::string_view importance;
    std::string_view necessity;
    std::string_view content;
};

TEST(Cues, SetImportanceAndNecessity) {
    // Plain text gets medium and should. A cue set off by a colon, exclamation mark or brackets is
    // removed from the content ("紧急：交报告" leaves "交报告"), while a cue inside the phrase stays
    // ("必须交报告" keeps all of it). Two cues combine, so "不急，有空交报告" is low and optional. The last
    // rows show that "mustard" does not set must and that a quoted brand name does not set high.
    const std::vector<CueCase> cases{
        {"交报告", "medium", "should", "交报告"},
        {"必须交报告", "medium", "must", "必须交报告"},
        {"一定要交报告", "medium", "must", "一定要交报告"},
        {"务必交报告", "medium", "must", "务必交报告"},
        {"有空交报告", "medium", "optional", "有空交报告"},
        {"顺便交报告", "medium", "optional", "顺便交报告"},
        {"可以的话交报告", "medium", "optional", "可以的话交报告"},
        {"重要的报告", "high", "should", "重要的报告"},
        {"紧急：交报告", "high", "should", "交报告"},
        {"急！交报告", "high", "should", "交报告"},
        {"【紧急】交报告", "high", "should", "交报告"},
        {"不急，交报告", "low", "should", "交报告"},
        {"不重要的报告", "low", "should", "不重要的报告"},
        {"不着急的报告", "low", "should", "不着急的报告"},
        {"重要 务必交报告", "high", "must", "务必交报告"},
        {"不急，有空交报告", "low", "optional", "有空交报告"},
        {"must file taxes", "medium", "must", "must file taxes"},
        {"if there is time, file taxes", "medium", "optional", "file taxes"},
        {"urgent: file taxes", "high", "should", "file taxes"},
        {"urgent call with the bank", "high", "should", "urgent call with the bank"},
        {"important", "high", "should", "important"},
        {"low priority: file taxes", "low", "should", "file taxes"},
        {"not urgent: file taxes", "low", "should", "file taxes"},
        {"mustard and ketchup", "medium", "should", "mustard and ketchup"},
        {"买“紧急”牌灭火器", "medium", "should", "买“紧急”牌灭火器"},
    };
    for (const CueCase& c : cases) {
        const DraftTodo todo = only(c.text);
        EXPECT_EQ(todo.importance, c.importance) << c.text;
        EXPECT_EQ(todo.necessity, c.necessity) << c.text;
        EXPECT_EQ(todo.content, c.content) << c.text;
    }
}

// value is nullopt when the text names no such field. content is what remains once the field and
// its marker are taken out.
struct FieldCase {
    std::string_view text;
    std::optional<std::string> value;
    std::string_view content;
};

TEST(Place, AClearPlaceBeforeTheActionOnly) {
    // A place after 在 or "at" is removed together with its marker, and a day word leaves the
    // content too ("明天在公司开会" gives 公司 and "开会"). Words that merely contain 在 ("在线", "现在"), or 在
    // after the verb, name no place. "look at the data" and "laugh at it" keep "at" and get no
    // location.
    const std::vector<FieldCase> cases{
        {"下午三点在星巴克和老王开会", "星巴克", "和老王开会"},
        {"明天在公司开会", "公司", "开会"},
        {"我在家做饭", "家", "我做饭"},
        {"在学校开家长会", "学校", "开家长会"},
        {"在超市买牛奶", "超市", "买牛奶"},
        {"在3楼会议室开周会", "3楼会议室", "开周会"},
        {"在线开会", std::nullopt, "在线开会"},
        {"现在开会", std::nullopt, "现在开会"},
        {"他说在家", std::nullopt, "他说在家"},
        {"去超市买菜", std::nullopt, "去超市买菜"},
        {"meet at the office", "office", "meet"},
        {"work at home today", "home", "work"},
        {"coffee at Starbucks at 3pm", "Starbucks", "coffee"},
        {"lunch at the Golden Dragon", "Golden Dragon", "lunch"},
        {"look at the data", std::nullopt, "look at the data"},
        {"Meet at Gate 5", "Gate 5", "Meet"},
        {"drop off the parcel at the post office", "post office", "drop off the parcel"},
        {"be at home by 6pm", "home", "be"},
        {"laugh at it", std::nullopt, "laugh at it"},
    };
    for (const FieldCase& c : cases) {
        const DraftTodo todo = only(c.text);
        EXPECT_EQ(todo.location, c.value) << c.text;
        EXPECT_EQ(todo.content, c.content) << c.text;
    }
}

TEST(Note, AfterAMarkerOrInClosingBrackets) {
    // Text after 备注： or "note:" in either case becomes the note. A marker with nothing after it
    // gives no note but is still dropped from the content. Closing brackets at the end hold a
    // note, except a cue word such as （重要）, which gives no note. Brackets inside the phrase stay
    // in the content, and "keynote:" is not a marker.
    const std::vector<FieldCase> cases{
        {"买菜 备注：记得带袋子", "记得带袋子", "买菜"},
        {"买菜 备注:", std::nullopt, "买菜"},
        {"Buy milk note: 2% fat", "2% fat", "Buy milk"},
        {"Buy milk Note: skimmed", "skimmed", "Buy milk"},
        {"明天交报告（用新模板）", "用新模板", "交报告"},
        {"订机票【靠窗座位】", "靠窗座位", "订机票"},
        {"call the bank (ask about the fee)", "ask about the fee", "call the bank"},
        {"买牛奶（重要）", std::nullopt, "买牛奶"},
        {"(重要)买牛奶", std::nullopt, "买牛奶"},
        {"买(两盒)牛奶", std::nullopt, "买(两盒)牛奶"},
        {"keynote: slides", std::nullopt, "keynote: slides"},
    };
    for (const FieldCase& c : cases) {
        const DraftTodo todo = only(c.text);
        EXPECT_EQ(todo.note, c.value) << c.text;
        EXPECT_EQ(todo.content, c.content) << c.text;
    }
}

// Titles, quotes and words that contain time words keep every word and name no time.
TEST(NeverEatWords, TextStaysWholeWithoutATime) {
    // Every text must come back unchanged, with neither an instant nor a time text.
    for (const std::string_view text : {
             "watch The 5th Wave",
             "clean 2nd Floor Bath",
             "check money transfer",
             "buy Mayday concert tickets",
             "take kids to Sunday school",
             "update the Monday.com board",
             "I may call Ann",
             "buy \"tomorrow\" book",
             "watch 'Next Friday' movie",
             "don't forget Mom's birthday card",
             "看《明天会更好》",
             "读「下周三的约定」",
             "“周五”这个词怎么翻译",
             "买一点水果",
             "3号楼开会",
             "坐2号线去公司",
             "每周一开例会",
             "上周五的发票报销",
             "Pay $20 at 7-Eleven",
             "Mon-Fri gym routine",
             "watch The Day After Tomorrow",
             "Read Tuesdays with Morrie",
             "看一下午书",
         }) {
        const DraftTodo todo = only(text);
        EXPECT_EQ(todo.content, text);
        EXPECT_FALSE(todo.time_millis.has_value()) << text;
        EXPECT_FALSE(todo.time_text.has_value()) << text;
    }
}

TEST(NeverEatWords, AQuotedPhraseIsSkippedAndTheNextOneRead) {
    // The quoted time is skipped. The next time word sets the time, and only that word leaves the
    // content. From Wednesday 2026-03-04 in the context, 后天 lands on 2026-03-06.
    const DraftTodo todo = only("把“明天下午三点”写进通知，后天发");
    EXPECT_EQ(todo.time_text, "后天");
    EXPECT_EQ(test::local_minute(todo.time_millis, test::shanghai()), "2026-03-06T09:00");
    EXPECT_EQ(todo.content, "把“明天下午三点”写进通知，发");
}

} // namespace
} // namespace quvira::server
