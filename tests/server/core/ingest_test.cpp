/*
 * Tests POST /api/ingest, which turns free text or a list of images into to-dos by way of the
 * fixture's ingestor and answers with their count. Text yields one to-do per non-blank line, each
 * tagged with the whole text as sourceText. Each image yields one to-do carrying it. The fixture's
 * ingestor records its last input under its mutex and can be set to fail, which lets the tests
 * check what reaches it and what happens when it fails. Input is validated before the ingestor
 * runs, and the route needs a token.
 */
#include "api_fixture.hpp"

namespace quvira::server::testing {
namespace {

using nlohmann::json;

class IngestRoute : public ApiTest {
  protected:
    IngestRoute() : ApiTest(quick_hashing()) {}
};

TEST_F(IngestRoute, TextBecomesOneToDoPerLineWithTheWholeTextAsSource) {
    const std::string token = register_user("anna");
    // The blank middle line is dropped, and each line is trimmed of spaces and the trailing \r.
    // sourceText is trimmed only at the two ends of the whole text, so its inner newlines and
    // spaces stay.
    const std::string text = "  买牛奶\n\n  交季度报告 \r\n预约体检  ";
    Answer answer = call("POST", "/api/ingest", json{{"text", text}}, token);
    ASSERT_EQ(answer.status(), 200) << answer.response.body;
    EXPECT_EQ(answer.body, (json{{"count", 3}}));
    json listed = todos(token);
    ASSERT_EQ(listed.size(), 3u);
    const char* contents[] = {"买牛奶", "交季度报告", "预约体检"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i]["content"], contents[i]);
        EXPECT_EQ(listed[i]["sourceText"], "买牛奶\n\n  交季度报告 \r\n预约体检");
        EXPECT_EQ(listed[i]["imageUrls"], json::array());
    }
}

TEST_F(IngestRoute, TheIngestorGetsTheAccountsModelSettingsInClear) {
    const std::string token = register_user("anna");
    // These model settings are saved on the account through PATCH /api/me and must reach the
    // ingestor unchanged, including the key.
    ASSERT_EQ(call("PATCH", "/api/me",
                   json{{"ai",
                         {{"baseUrl", "https://model.example/v1"},
                          {"model", "m1"},
                          {"apiKey", "sk-clear"}}}},
                   token)
                  .status(),
              200);
    clock += 1234;
    ASSERT_EQ(call("POST", "/api/ingest", json{{"text", "x"}}, token).status(), 200);
    std::lock_guard lock(ingestor.mutex);
    ASSERT_TRUE(ingestor.last_input);
    EXPECT_EQ(ingestor.last_input->model.base_url, "https://model.example/v1");
    EXPECT_EQ(ingestor.last_input->model.model, "m1");
    EXPECT_EQ(ingestor.last_input->model.api_key, "sk-clear");
    // The ingestor's now is the clock at the time of the request: start plus the 1234 ms added
    // above.
    EXPECT_EQ(ingestor.last_input->now, start + 1234);
}

TEST_F(IngestRoute, EachImageBecomesAToDoCarryingIt) {
    const std::string token = register_user("anna");
    Answer answer = call("POST", "/api/ingest",
                         json{{"images", {base64(png_bytes), base64(jpeg_bytes)}}}, token);
    ASSERT_EQ(answer.status(), 200) << answer.response.body;
    EXPECT_EQ(answer.body["count"], 2);
    json listed = todos(token);
    ASSERT_EQ(listed.size(), 2u);
    const std::string bytes[] = {png_bytes, jpeg_bytes};
    for (std::size_t i = 0; i < 2; ++i) {
        // To-dos made from images get fixed content text and no sourceText, and they are listed in
        // the order the images were sent.
        EXPECT_EQ(listed[i]["content"], "查看图片");
        EXPECT_EQ(listed[i]["sourceText"], nullptr);
        ASSERT_EQ(listed[i]["imageUrls"].size(), 1u);
        EXPECT_EQ(get(listed[i]["imageUrl"], token).response.body, bytes[i]);
    }
}

TEST_F(IngestRoute, AFailedIngestIs502WithItsMessageAndStoresNothing) {
    const std::string token = register_user("anna");
    // The ingestor's failure message is passed through as the error of the 502.
    ingestor.failure = "模型接口拒绝了密钥（HTTP 401）";
    Answer answer = call("POST", "/api/ingest", json{{"text", "买牛奶"}}, token);
    EXPECT_EQ(answer.status(), 502);
    EXPECT_EQ(answer.error(), "模型接口拒绝了密钥（HTTP 401）");
    answer = call("POST", "/api/ingest", json{{"images", {base64(png_bytes)}}}, token);
    EXPECT_EQ(answer.status(), 502);
    // Both failed attempts, the text one and the image one, must leave no to-do and no image row
    // behind.
    EXPECT_EQ(todos(token), json::array());
    EXPECT_EQ(storage.image_count(), 0u);
}

TEST_F(IngestRoute, InputIsCheckedBeforeTheIngestorSeesIt) {
    const std::string token = register_user("anna");
    json too_many = json::array();
    for (int i = 0; i < 21; ++i) {
        too_many.push_back(base64(png_bytes));
    }
    // Just over 10 MB of PNG, as Base64.
    const std::string huge = base64(png_bytes + std::string(10u * 1024 * 1024, 'x'));
    const std::pair<json, std::pair<int, std::string>> cases[] = {
        {json::object(), {400, "请提供要记下的文字或图片"}},
        {{{"text", " \n\t "}}, {400, "请提供要记下的文字或图片"}},
        {{{"images", json::array()}}, {400, "请提供要记下的文字或图片"}},
        {{{"text", 42}}, {400, "字段“text”类型不正确"}},
        {{{"images", "abc"}}, {400, "字段“images”类型不正确"}},
        {{{"images", too_many}}, {413, "每次最多 20 张图片"}},
        {{{"images", {base64("%PDF-1.7")}}},
         {400, "不支持的图片格式，仅支持 PNG、JPEG、GIF 和 WebP"}},
        {{{"images", {huge}}}, {413, "单张图片不能超过 10 MB"}},
    };
    for (const auto& [body, expected] : cases) {
        Answer answer = call("POST", "/api/ingest", body, token);
        EXPECT_EQ(answer.status(), expected.first) << body.dump().substr(0, 60);
        EXPECT_EQ(answer.error(), expected.second) << body.dump().substr(0, 60);
    }
    std::lock_guard lock(ingestor.mutex);
    EXPECT_FALSE(ingestor.last_input) << "nothing reached the ingestor";
}

TEST_F(IngestRoute, IngestNeedsAToken) {
    // Without a token the request is refused with 401.
    EXPECT_EQ(call("POST", "/api/ingest", json{{"text", "x"}}).status(), 401);
}

} // namespace
} // namespace quvira::server::testing
