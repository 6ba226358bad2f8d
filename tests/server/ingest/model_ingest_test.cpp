// The Ingestor with the account's model: real libcurl against the fake model server.
#include "builtin_ingestor.hpp"
#include "fake_model_process.hpp"
#include "ingest_fixtures.hpp"
#include "parser/parser.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>

namespace quvira::server {
namespace {

using fixtures::describe;
using fixtures::read_fixture;

using nlohmann::json;
using std::chrono::milliseconds;

constexpr Millis now = 1772586000000; // 2026-03-04 09:00 in Shanghai, a Wednesday
const std::string key = "sk-test-9f8e7d6c5b4a";
const std::string sentence = "明天上午十点在星巴克和老王开会";

cctz::time_zone zone_named(const std::string& name) {
    cctz::time_zone zone;
    EXPECT_TRUE(cctz::load_time_zone(name, &zone)) << name;
    return zone;
}

IngestorOptions options_for(const std::string& zone = "Asia/Shanghai") {
    IngestorOptions options;
    options.engines_module = QUVIRA_ENGINES_MODULE;
    options.zone = zone_named(zone);
    options.allow_private_model_hosts = true; // the fake listens on 127.0.0.2
    return options;
}

std::vector<DraftTodo> parser_todos(const std::string& text, const cctz::time_zone& zone,
                                    std::optional<std::size_t> image = std::nullopt) {
    auto todos = parse_todos(text, ParseContext{now, zone});
    for (DraftTodo& todo : todos) {
        if (image) {
            todo.images = {*image};
        }
    }
    return todos;
}

json todo(const std::string& content, json time = nullptr, json time_text = nullptr) {
    return {{"content", content},  {"time", time},           {"timeText", time_text},
            {"location", nullptr}, {"importance", "medium"}, {"necessity", "should"},
            {"note", nullptr}};
}

class ModelIngest : public testing::Test {
  protected:
    static void SetUpTestSuite() { fake_ = std::make_unique<test::FakeModelProcess>(); }
    static void TearDownTestSuite() { fake_.reset(); }
    void SetUp() override { fake_->forget(); }

    IngestInput input(const std::string& text, std::vector<std::string> images = {}) const {
        IngestInput in;
        in.text = text;
        in.images = std::move(images);
        in.model = {fake_->base_url(), "fake-model", key};
        in.now = now;
        return in;
    }
    json requests() const { return fake_->record()["requests"]; }

    static std::unique_ptr<test::FakeModelProcess> fake_;
};

std::unique_ptr<test::FakeModelProcess> ModelIngest::fake_;

TEST_F(ModelIngest, SendsOneChatCompletionsRequestWithTheKeySchemaAndLocalTime) {
    fake_->set_scenario({{"kind", "reply"}, {"todos", {todo("开会")}}});
    BuiltinIngestor ingestor(options_for());
    ASSERT_TRUE(ingestor.ingest(input(sentence)));

    const json sent = requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(sent[0]["authorization"], "Bearer " + key);
    const json& body = sent[0]["body"];
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_EQ(body["temperature"], 0);

    const json& format = body["response_format"];
    EXPECT_EQ(format["type"], "json_schema");
    EXPECT_EQ(format["json_schema"]["name"], "todos");
    EXPECT_EQ(format["json_schema"]["strict"], true);
    const json& schema = format["json_schema"]["schema"];
    EXPECT_EQ(schema["required"], json({"todos"}));
    EXPECT_EQ(schema["additionalProperties"], false);
    const json& item = schema["properties"]["todos"]["items"];
    EXPECT_EQ(item["additionalProperties"], false);
    std::set<std::string> required(item["required"].begin(), item["required"].end());
    std::set<std::string> properties;
    for (const auto& [name, property] : item["properties"].items()) {
        properties.insert(name);
    }
    const std::set<std::string> fields{"content",    "time",      "timeText", "location",
                                       "importance", "necessity", "note"};
    EXPECT_EQ(required, fields) << "strict mode wants every property required";
    EXPECT_EQ(properties, fields);
    for (const char* nullable : {"time", "timeText", "location", "note"}) {
        EXPECT_EQ(item["properties"][nullable]["type"], json({"string", "null"})) << nullable;
    }
    EXPECT_EQ(item["properties"]["content"]["type"], "string");
    EXPECT_EQ(item["properties"]["importance"]["enum"], json({"high", "medium", "low"}));
    EXPECT_EQ(item["properties"]["necessity"]["enum"], json({"must", "should", "optional"}));

    const json& messages = body["messages"];
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0]["role"], "system");
    const std::string system = messages[0]["content"];
    for (const char* part : {"2026-03-04 09:00", "Wednesday", "Asia/Shanghai", "UTC+08:00",
                             "Monday to Sunday", "without an hour is 09:00"}) {
        EXPECT_NE(system.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(messages[1], json({{"role", "user"}, {"content", sentence}}));

    // The same instant is still the evening before in New York.
    fake_->forget();
    BuiltinIngestor new_york(options_for("America/New_York"));
    ASSERT_TRUE(new_york.ingest(input(sentence)));
    const std::string evening = requests()[0]["body"]["messages"][0]["content"];
    for (const char* part : {"2026-03-03 20:00", "Tuesday", "America/New_York", "UTC-05:00"}) {
        EXPECT_NE(evening.find(part), std::string::npos) << part;
    }
}

TEST_F(ModelIngest, RepliesBecomeDraftsAtTheirInstantsInTheServerZone) {
    json full = {{"content", " 开会 "},  {"time", "2026-03-05T10:00"}, {"timeText", "明天上午十点"},
                 {"location", "星巴克"}, {"importance", "high"},       {"necessity", "must"},
                 {"note", "带电脑"}};
    json summer = todo("Call the dentist", "2026-07-01T09:00", "July 1st");
    summer["importance"] = "low";
    summer["necessity"] = "optional";
    summer["location"] = "";
    fake_->set_scenario(
        {{"kind", "reply"}, {"todos", {full, todo("买牛奶"), todo("早会", "2026-03-08T03:30")}}});

    struct Case {
        const char* zone;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"Asia/Shanghai",
         {"{开会 | 1772676000000 | \"明天上午十点\" | \"星巴克\" | high | must | \"带电脑\" | "
          "images }",
          "{买牛奶 | null | null | null | medium | should | null | images }",
          "{早会 | 1772911800000 | null | null | medium | should | null | images }"}},
        // The day daylight saving time starts: 03:30 is already EDT.
        {"America/New_York",
         {"{开会 | 1772722800000 | \"明天上午十点\" | \"星巴克\" | high | must | \"带电脑\" | "
          "images }",
          "{买牛奶 | null | null | null | medium | should | null | images }",
          "{早会 | 1772955000000 | null | null | medium | should | null | images }"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        BuiltinIngestor ingestor(options_for(c.zone));
        const auto todos = ingestor.ingest(input(sentence));
        ASSERT_TRUE(todos) << todos.error();
        EXPECT_EQ(describe(todos.value()), c.expected);
    }

    fake_->set_scenario({{"kind", "reply"}, {"todos", {summer}}});
    BuiltinIngestor ingestor(options_for("America/New_York"));
    const auto todos = ingestor.ingest(input("Call the dentist on July 1st if there is time"));
    ASSERT_TRUE(todos) << todos.error();
    EXPECT_EQ(describe(todos.value()),
              std::vector<std::string>{"{Call the dentist | 1782910800000 | \"July 1st\" | null | "
                                       "low | optional | null | images }"});
}

TEST_F(ModelIngest, EachImageIsOneRequestWithItsDataUrlAndItsToDosCarryIt) {
    fake_->set_scenario({{"kind", "reply"}, {"todos", {todo("看图里的事")}}});
    const std::string png("\x89PNG\r\n\x1a\n\x00\x01\xfe", 11);
    const std::string jpeg("\xff\xd8\xff\xe0JFIF", 8);
    BuiltinIngestor ingestor(options_for());
    const auto todos = ingestor.ingest(input("", {png, jpeg}));
    ASSERT_TRUE(todos) << todos.error();

    const json sent = requests();
    ASSERT_EQ(sent.size(), 2U);
    const std::vector<std::string> urls{"data:image/png;base64,iVBORw0KGgoAAf4=",
                                        "data:image/jpeg;base64,/9j/4EpGSUY="};
    for (std::size_t i = 0; i < 2; ++i) {
        const json& user = sent[i]["body"]["messages"][1];
        EXPECT_EQ(user["role"], "user");
        ASSERT_TRUE(user["content"].is_array());
        bool has_image = false;
        for (const json& part : user["content"]) {
            if (part["type"] == "image_url") {
                EXPECT_EQ(part["image_url"]["url"], urls[i]);
                has_image = true;
            }
        }
        EXPECT_TRUE(has_image) << "request " << i;
    }
    EXPECT_EQ(describe(todos.value()),
              (std::vector<std::string>{
                  "{看图里的事 | null | null | null | medium | should | null | images 0 }",
                  "{看图里的事 | null | null | null | medium | should | null | images 1 }"}));
}

TEST_F(ModelIngest, ARefusedKeyOrRequestIsAFailureNamingTheCause) {
    const std::vector<std::pair<int, std::string>> cases{
        {401, "模型接口拒绝了密钥（HTTP 401）"},
        {403, "模型接口拒绝了密钥（HTTP 403）"},
        {400, "模型接口拒绝了请求（HTTP 400）"},
        {404, "模型接口拒绝了请求（HTTP 404）"},
    };
    BuiltinIngestor ingestor(options_for());
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(status);
        fake_->set_scenario({{"kind", "status"}, {"status", status}});
        testing::internal::CaptureStderr();
        const auto todos = ingestor.ingest(input(sentence));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(todos);
        EXPECT_EQ(todos.error(), message);
        EXPECT_EQ(log.find(key), std::string::npos);
    }
    // A refusal of one image fails the whole input, as it would fail every other image.
    fake_->set_scenario({{"kind", "status"}, {"status", 401}});
    EXPECT_FALSE(ingestor.ingest(input("", {read_fixture("blank.png")})));
}

TEST_F(ModelIngest, AModelOutOfServiceOrOutOfSchemaLeavesTheToDosToTheParser) {
    const auto reply_with = [](const json& item) {
        return json{{"kind", "content"}, {"content", json{{"todos", {item}}}.dump()}};
    };
    json extra = todo("开会");
    extra["priority"] = 1;
    json bad_enum = todo("开会");
    bad_enum["importance"] = "urgent";
    json missing = todo("开会");
    missing.erase("note");
    json long_name = todo("开会");
    std::string name = "x\nquvira-server: forged line ";
    for (int i = 0; i < 300; ++i) {
        name += "长";
    }
    long_name[name] = true;
    json number_text = todo("开会");
    number_text["location"] = 5;
    struct Case {
        json scenario;
        std::string logged;
    };
    const std::vector<Case> cases{
        {{{"kind", "status"}, {"status", 500}}, "HTTP 500"},
        {{{"kind", "status"}, {"status", 503}}, "HTTP 503"},
        {{{"kind", "status"}, {"status", 429}}, "HTTP 429"},
        {{{"kind", "redirect"}}, "HTTP 302"},
        {{{"kind", "content"}, {"content", "明天上午十点开会"}}, "not JSON"},
        {{{"kind", "content"}, {"content", "{\"todos\": [}"}}, "not JSON"},
        {{{"kind", "content"}, {"content", "{\"todos\": []}"}}, "no to-dos"},
        {{{"kind", "content"}, {"content", "[]"}}, "not JSON"},
        {reply_with(extra), "unknown property priority"},
        {reply_with(long_name), "unknown property x quvira-server: forged line 长长"},
        {reply_with(bad_enum), "outside its set"},
        {reply_with(missing), "missing property note"},
        {reply_with(number_text), "location is neither"},
        {reply_with(todo("  ")), "empty content"},
        {reply_with(todo("开会", "2026-02-30T10:00")), "YYYY-MM-DDTHH:MM"},
        {reply_with(todo("开会", "2026-03-05T10:00:00+08:00")), "YYYY-MM-DDTHH:MM"},
        {reply_with(todo("开会", "明天上午十点")), "YYYY-MM-DDTHH:MM"},
    };
    const cctz::time_zone zone = zone_named("Asia/Shanghai");
    const auto expected = describe(parser_todos(sentence, zone));
    BuiltinIngestor ingestor(options_for());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario.dump());
        fake_->set_scenario(c.scenario);
        fake_->forget();
        testing::internal::CaptureStderr();
        const auto todos = ingestor.ingest(input(sentence));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(todos) << todos.error();
        EXPECT_EQ(describe(todos.value()), expected);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(key), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_LT(log.size(), 400U) << log;
        EXPECT_EQ(requests().size(), 1U) << "a redirect is not followed";
    }
}

TEST_F(ModelIngest, AReplyThatNeverComesFallsBackWithinTheTimeLimit) {
    fake_->set_scenario({{"kind", "hang"}});
    IngestorOptions options = options_for();
    options.model_total_timeout = milliseconds(1500);
    BuiltinIngestor ingestor(std::move(options));
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    const auto todos = ingestor.ingest(input(sentence));
    const std::string log = testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(todos) << todos.error();
    EXPECT_EQ(describe(todos.value()),
              describe(parser_todos(sentence, zone_named("Asia/Shanghai"))));
    EXPECT_GE(took, milliseconds(1400));
    EXPECT_LT(took, milliseconds(4500));
    EXPECT_NE(log.find("Timeout"), std::string::npos) << log;
}

TEST_F(ModelIngest, AModelThatCannotBeReachedFallsBack) {
    BuiltinIngestor ingestor(options_for());
    IngestInput in = input(sentence);
    in.model.base_url = "http://127.0.0.2:" + std::to_string(test::closed_port()) + "/v1";
    testing::internal::CaptureStderr();
    const auto todos = ingestor.ingest(in);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(todos) << todos.error();
    EXPECT_EQ(describe(todos.value()),
              describe(parser_todos(sentence, zone_named("Asia/Shanghai"))));
    EXPECT_NE(log.find("connect"), std::string::npos) << log;
}

TEST_F(ModelIngest, AnImageTheModelCannotTakeIsReadByOcr) {
    fake_->set_scenario({{"kind", "status"}, {"status", 502}});
    BuiltinIngestor ingestor(options_for());
    testing::internal::CaptureStderr();
    const auto todos = ingestor.ingest(input("", {read_fixture("meeting.png")}));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(todos) << todos.error();
    EXPECT_EQ(describe(todos.value()),
              describe(parser_todos(sentence, zone_named("Asia/Shanghai"), 0)));
}

TEST_F(ModelIngest, WithoutAKeyNoRequestGoesOutAndTheParserAnswers) {
    BuiltinIngestor ingestor(options_for());
    IngestInput in = input(sentence);
    in.model.api_key.clear();
    const auto todos = ingestor.ingest(in);
    ASSERT_TRUE(todos);
    EXPECT_EQ(describe(todos.value()),
              describe(parser_todos(sentence, zone_named("Asia/Shanghai"))));
    EXPECT_TRUE(requests().empty());
}

TEST_F(ModelIngest, ModelHostsOutsideThePolicyAreRefusedBeforeAnyRequest) {
    const std::string port = std::to_string(fake_->port());
    struct Case {
        std::string base_url;
        bool allow_private;
        std::string message_part;
    };
    const std::vector<Case> cases{
        {"http://169.254.169.254/v1", true, "链路本地"},
        {"http://[fe80::1]:" + port + "/v1", true, "链路本地"},
        {"http://[::ffff:169.254.169.254]/v1", true, "链路本地"},
        {fake_->base_url(), false, "本机或内网"},
        {"http://localhost:" + port + "/v1", false, "本机或内网"},
        {"http://[::1]:" + port + "/v1", false, "本机或内网"},
        {"http://10.1.2.3/v1", false, "本机或内网"},
        {"http://0.0.0.0:" + port + "/v1", false, "本机或内网"},
        {"ftp://127.0.0.2:" + port + "/v1", true, "地址无效"},
        {"file:///etc/passwd", true, "地址无效"},
        {"127.0.0.2:" + port + "/v1", true, "地址无效"},
        {"http://user:secret@127.0.0.2:" + port + "/v1", true, "用户名或密码"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_url);
        IngestorOptions options = options_for();
        options.allow_private_model_hosts = c.allow_private;
        BuiltinIngestor ingestor(std::move(options));
        IngestInput in = input(sentence);
        in.model.base_url = c.base_url;
        const auto todos = ingestor.ingest(in);
        ASSERT_FALSE(todos);
        EXPECT_NE(todos.error().find(c.message_part), std::string::npos) << todos.error();
    }
    EXPECT_TRUE(requests().empty());

    BuiltinIngestor ingestor(options_for());
    IngestInput in = input(sentence);
    in.model.api_key = key + "\r\nX-Injected: 1";
    const auto todos = ingestor.ingest(in);
    ASSERT_FALSE(todos);
    EXPECT_EQ(todos.error().find(key), std::string::npos);
    EXPECT_TRUE(requests().empty());
}

TEST_F(ModelIngest, ModelCallsAtOnceStayWithinTheBound) {
    fake_->set_scenario({{"kind", "reply"}, {"todos", {todo("开会")}}, {"delayMs", 500}});
    for (const int bound : {1, 3}) {
        SCOPED_TRACE(bound);
        fake_->forget();
        IngestorOptions options = options_for();
        options.max_concurrent_model_calls = bound;
        BuiltinIngestor ingestor(std::move(options));
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; ++i) {
            callers.emplace_back([&] { EXPECT_TRUE(ingestor.ingest(input(sentence))); });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        const json record = fake_->record();
        EXPECT_EQ(record["requests"].size(), 3U);
        if (bound == 1) {
            EXPECT_EQ(record["mostAtOnce"], 1);
        } else {
            EXPECT_GE(record["mostAtOnce"], 2) << "the bound, not chance, kept them apart";
        }
    }
}

TEST(TimeText, ResolvesInTheServerZone) {
    BuiltinIngestor shanghai(options_for("Asia/Shanghai"));
    BuiltinIngestor new_york(options_for("America/New_York"));
    // 2026-03-04 09:00 in Shanghai is 2026-03-03 20:00 in New York.
    EXPECT_EQ(shanghai.resolve_time_text("明天上午十点", now), 1772676000000.0);
    EXPECT_EQ(new_york.resolve_time_text("明天上午十点", now), 1772636400000.0);
    EXPECT_FALSE(shanghai.resolve_time_text("买牛奶", now));
}

} // namespace
} // namespace quvira::server
