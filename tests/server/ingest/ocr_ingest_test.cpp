// Images without a model key: real Tesseract on images rendered from captured sentences.
#include "builtin_ingestor.hpp"
#include "ingest_fixtures.hpp"
#include "ocr_text.hpp"
#include "parser/parser.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace quvira::server {
namespace {

using fixtures::describe;
using fixtures::read_fixture;

constexpr Millis now = 1772586000000; // 2026-03-04 09:00 in Shanghai, a Wednesday

IngestInput images_input(std::vector<std::string> images) {
    IngestInput input;
    input.images = std::move(images);
    input.model = {"https://api.x.ai/v1", "grok-4.7", ""};
    input.now = now;
    return input;
}

// One ingest of all fixture images, so each Tesseract run counts: every image gives the
// to-dos of the sentence it shows, each carrying its own image, and each picture without text
// (a plain one, a grainy one) one "查看图片".
TEST(OcrIngest, EachImageGivesTheToDosOfItsSentenceAndCarriesTheImage) {
    struct Fixture {
        const char* file;
        const char* sentence; // as make-images.sh renders it
    };
    const std::vector<Fixture> fixtures{
        {"meeting.png", "明天上午十点在星巴克和老王开会"},
        {"report.png", "周五前必须提交季度报告"},
        {"dentist.png", "Call the dentist tomorrow at 3pm"},
        {"list.png", "1. 下午三点取快递\n2. 有空买牛奶、鸡蛋和面包"},
    };
    IngestorOptions options;
    options.engines_module = QUVIRA_ENGINES_MODULE;
    ASSERT_TRUE(cctz::load_time_zone("Asia/Shanghai", &options.zone));
    std::vector<std::string> images;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
        images.push_back(read_fixture(fixtures[i].file));
        for (DraftTodo todo : parse_todos(fixtures[i].sentence, ParseContext{now, options.zone})) {
            todo.images = {i};
            expected.push_back(describe(todo));
        }
    }
    images.push_back(read_fixture("blank.png"));
    expected.push_back("{查看图片 | null | null | null | medium | should | null | images 4 }");
    images.push_back(read_fixture("grain.png"));
    expected.push_back("{查看图片 | null | null | null | medium | should | null | images 5 }");

    BuiltinIngestor ingestor(options);
    const auto todos = ingestor.ingest(images_input(images));
    ASSERT_TRUE(todos) << todos.error();
    std::vector<std::string> got;
    for (const DraftTodo& todo : todos.value()) {
        got.push_back(describe(todo));
    }
    EXPECT_EQ(got, expected);
}

TEST(OcrIngest, WithoutItsEnginesModuleTheServerStillMakesToDos) {
    IngestorOptions options;
    options.engines_module = "/nonexistent/quvira-server-engines.so";
    ASSERT_TRUE(cctz::load_time_zone("Asia/Shanghai", &options.zone));
    BuiltinIngestor ingestor(options);
    testing::internal::CaptureStderr();
    const auto todos = ingestor.ingest(images_input({read_fixture("meeting.png")}));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(todos);
    ASSERT_EQ(todos.value().size(), 1U);
    EXPECT_EQ(todos.value()[0].content, "查看图片");
    EXPECT_NE(log.find("cannot load /nonexistent/quvira-server-engines.so"), std::string::npos)
        << log;
}

TEST(OcrIngest, BytesThatAreNoImageStillGiveOneToDo) {
    IngestorOptions options;
    options.engines_module = QUVIRA_ENGINES_MODULE;
    ASSERT_TRUE(cctz::load_time_zone("Asia/Shanghai", &options.zone));
    BuiltinIngestor ingestor(options);
    testing::internal::CaptureStderr();
    const auto todos = ingestor.ingest(images_input({"GIF89a but cut short"}));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(todos);
    ASSERT_EQ(todos.value().size(), 1U);
    EXPECT_EQ(describe(todos.value()[0]),
              "{查看图片 | null | null | null | medium | should | null | images 0 }");
}

TEST(OcrText, TidiesTesseractSpacingForTheParser) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"明天 上 午 十 点 在 星巴克 开会", "明天上午十点在星巴克开会"},
        {"有 空 买 牛奶 、 鸡 蛋 和 面包", "有空买牛奶、鸡蛋和面包"},
        {"Call the  dentist   at 3pm", "Call the dentist at 3pm"},
        {"和 Tom 在 2 楼 开会", "和 Tom 在 2 楼开会"},
        {"\n\n  1. 下 午 三 点\n\n2. 有 空 \n", "1. 下午三点\n2. 有空"},
        {" \n \n", ""},
    };
    for (const auto& [raw, tidy] : cases) {
        EXPECT_EQ(tidy_ocr_text(raw), tidy) << raw;
    }
}

} // namespace
} // namespace quvira::server
