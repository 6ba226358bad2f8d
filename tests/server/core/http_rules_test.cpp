/*
 * Checks the HTTP-level rules of the API handler through the ApiTest fixture. It covers CORS
 * headers for each origin, preflight answers, rejection of bad JSON and bad UTF-8 bodies, 404 and
 * 405 answers with Allow, body limits per route, redaction of logged paths, health, purge timing,
 * and use from several threads at once. Most tests send requests through the fixture helpers raw
 * and call, while a few build an HttpRequest and call api->handle or api->refuse directly. The
 * fixture's in-memory storage and its clock are shared state. Tests set storage.down, read
 * storage.purges and advance clock to steer behaviour that depends on time.
 */
#include "api_fixture.hpp"

#include <thread>

namespace quvira::server::testing {
namespace {

using nlohmann::json;

class HttpRules : public ApiTest {
  protected:
    HttpRules() : ApiTest(options()) {}
    static ApiOptions options() {
        // Starts from the fixture's quick_hashing options and changes only the origin list, so
        // every other setting stays as that helper leaves it.
        ApiOptions options = quick_hashing();
        // Origins are compared as whole strings: the test below expects near misses such as an
        // allowed origin with a suffix to get no CORS header.
        options.allowed_origins = {"quvira://localhost", "http://127.0.0.2:5173"};
        return options;
    }
};

// Each case ends in a different outcome: success, missing token, unknown path, wrong method,
// broken JSON, and the public health route. This shows that the CORS headers depend only on the
// origin, never on the status.
TEST_F(HttpRules, AllowedOriginsGetCorsHeadersOnEveryAnswerOthersNone) {
    const std::string token = register_user("anna");
    struct Case {
        std::string method, path, body, token;
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/todos", "", token, 200},   {"GET", "/api/todos", "", "", 401},
        {"GET", "/api/nothing", "", token, 404}, {"PUT", "/api/todos", "", token, 405},
        {"POST", "/api/todos", "{", token, 400}, {"GET", "/api/health", "", "", 200},
    };
    for (const Case& c : cases) {
        for (const std::string origin : {"quvira://localhost", "http://127.0.0.2:5173"}) {
            Answer answer = raw(c.method, c.path, c.body, c.token, origin);
            EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.path;
            // An allowed origin is echoed back exactly as sent, not replaced by a wildcard.
            EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), origin) << c.path;
            EXPECT_EQ(answer.header("Vary"), "Origin") << c.path;
        }
        // The near misses are another host, the literal origin "null", an allowed origin followed
        // by extra text, and no origin at all.
        for (const std::string origin :
             {"https://evil.example", "null", "quvira://localhost.evil", ""}) {
            Answer answer = raw(c.method, c.path, c.body, c.token, origin);
            // The origin never changes the status: a refused origin still gets the route's normal
            // answer, only without Access-Control-Allow-Origin, while Vary: Origin is still sent.
            EXPECT_EQ(answer.status(), c.status);
            EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << origin;
            EXPECT_EQ(answer.header("Vary"), "Origin");
        }
    }
}

// The preflight answer is the same for every path, including ones that do not accept PATCH.
TEST_F(HttpRules, PreflightsAnswerTheMethodsAndHeadersOfTheContract) {
    for (const std::string path : {"/api/todos", "/api/todos/abc", "/api/auth/login", "/api/me"}) {
        HttpRequest request{"OPTIONS", path, {}, "", ""};
        request.headers["origin"] = "quvira://localhost";
        request.headers["access-control-request-method"] = "PATCH";
        request.headers["access-control-request-headers"] = "authorization,content-type";
        // handle() is called directly because the OPTIONS request needs its own access-control
        // request headers.
        Answer answer{api->handle(request), nullptr};
        EXPECT_EQ(answer.status(), 204) << path;
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "quvira://localhost");
        // The method list does not depend on the route: even /api/auth/login, which accepts only
        // POST (see the 405 test), gets all four methods.
        EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE");
        EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
        // Only the presence of Max-Age is checked, not its value.
        EXPECT_TRUE(answer.header("Access-Control-Max-Age"));
        EXPECT_TRUE(answer.response.body.empty());

        // Same preflight from a refused origin: none of the three CORS headers may appear.
        request.headers["origin"] = "https://evil.example";
        Answer other{api->handle(request), nullptr};
        EXPECT_FALSE(other.header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(other.header("Access-Control-Allow-Methods"));
        EXPECT_FALSE(other.header("Access-Control-Allow-Headers"));
    }
}

TEST_F(HttpRules, BadBodiesAre400WithAChineseError) {
    const std::string token = register_user("anna");
    struct Case {
        std::string body, error;
    };
    // Three messages are expected: one for any syntax error, including ten thousand nested arrays;
    // one for JSON that parses but is not an object; and one for bytes inside a string that are
    // not valid UTF-8.
    const Case cases[] = {
        {"", "请求内容不是有效的 JSON"},
        {"{", "请求内容不是有效的 JSON"},
        {R"({"content": "买牛)", "请求内容不是有效的 JSON"}, // truncated
        {"{'content': 'x'}", "请求内容不是有效的 JSON"},
        {R"({"content": "x"} trailing)", "请求内容不是有效的 JSON"},
        {std::string(10000, '[') + std::string(10000, ']'), "请求内容不是有效的 JSON"},
        {"[]", "请求内容必须是 JSON 对象"},
        {"\"text\"", "请求内容必须是 JSON 对象"},
        {"{\"content\": \"\xff\xfe\"}", "请求内容不是有效的 UTF-8 文本"},
        {"{\"content\": \"\xc0\xaf\"}", "请求内容不是有效的 UTF-8 文本"},     // overlong '/'
        {"{\"content\": \"\xed\xa0\x80\"}", "请求内容不是有效的 UTF-8 文本"}, // a surrogate
        {"{\"content\": \"\xe4\xb9\"}", "请求内容不是有效的 UTF-8 文本"},     // cut short
    };
    for (const Case& c : cases) {
        for (const std::string path : {"/api/todos", "/api/auth/login"}) {
            // The login route gets the same 400, so the body is checked before any credentials are
            // looked at.
            Answer answer = raw("POST", path, c.body, token);
            EXPECT_EQ(answer.status(), 400) << path << " " << c.body.substr(0, 40);
            EXPECT_EQ(answer.error(), c.error) << c.body.substr(0, 40);
            EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
        }
    }
    // None of the refused bodies may have created a to-do.
    EXPECT_EQ(todos(token), json::array());
}

TEST_F(HttpRules, UnknownPathsAre404AndWrongMethods405WithAllow) {
    const std::string token = register_user("anna");
    // A trailing slash, an extra segment, different letter case or a path outside the API all
    // count as unknown, so route matching is exact and case-sensitive.
    for (const std::string path : {"/", "/api", "/api/", "/api/todos/", "/api/todos/a/b",
                                   "/api/images/", "/api/health/", "/API/todos", "/index.html"}) {
        Answer answer = raw("GET", path, "", token);
        EXPECT_EQ(answer.status(), 404) << path;
        EXPECT_EQ(answer.error(), "接口不存在") << path;
    }
    // Each entry is method, path and the Allow header expected with the 405. OPTIONS appears in
    // every Allow list, and HEAD on an image path is refused rather than treated as GET.
    const std::tuple<std::string, std::string, std::string> wrong[] = {
        {"DELETE", "/api/todos", "GET, POST, OPTIONS"},
        {"GET", "/api/todos/abc", "PATCH, DELETE, OPTIONS"},
        {"GET", "/api/auth/login", "POST, OPTIONS"},
        {"POST", "/api/health", "GET, OPTIONS"},
        {"PUT", "/api/me", "PATCH, OPTIONS"},
        {"HEAD", "/api/images/abc", "GET, OPTIONS"},
    };
    for (const auto& [method, path, allow] : wrong) {
        Answer answer = raw(method, path, "", token);
        EXPECT_EQ(answer.status(), 405) << method << " " << path;
        EXPECT_EQ(answer.error(), "不支持该请求方法");
        EXPECT_EQ(answer.header("Allow"), allow) << method << " " << path;
    }
}

TEST_F(HttpRules, BodyLimitsByRoute) {
    // 32u << 20 is 33,554,432 bytes (32 MiB) and 1u << 20 is 1,048,576 bytes (1 MiB). Only POST
    // /api/ingest gets the larger limit; GET on the same path gets the default.
    const std::tuple<std::string, std::string, std::size_t> cases[] = {
        {"POST", "/api/ingest", 32u << 20},    {"POST", "/api/todos", 1u << 20},
        {"PATCH", "/api/todos/abc", 1u << 20}, {"POST", "/api/auth/login", 1u << 20},
        {"GET", "/api/ingest", 1u << 20},
    };
    for (const auto& [method, path, limit] : cases) {
        EXPECT_EQ(body_limit(method, path), limit) << method << " " << path;
    }
    // A body past the limit that reached handle() all the same is refused there too.
    const std::string token = register_user("anna");
    // This sends 1,048,577 spaces, one byte over the limit. The answer is 413, not the 400 that
    // invalid JSON would get, so the size check runs before parsing.
    Answer answer = raw("POST", "/api/todos", std::string((1u << 20) + 1, ' '), token);
    EXPECT_EQ(answer.status(), 413);
    EXPECT_EQ(answer.error(), "请求内容过大");
}

TEST_F(HttpRules, LogPathsHideIds) {
    const std::pair<std::string, std::string> cases[] = {
        {"/api/todos/AbC-_123", "/api/todos/:id"},
        {"/api/images/xyz", "/api/images/:id"},
        {"/api/todos", "/api/todos"},
        {"/api/health", "/api/health"},
        {"/api/x\n127.0.0.1 GET /forged", "/api/x?127.0.0.1?GET?/forged"},
        {"/" + std::string(300, 'a'), "/" + std::string(199, 'a') + "..."},
    };
    for (const auto& [path, logged] : cases) {
        EXPECT_EQ(log_path(path), logged) << path;
    }
}

// refuse() must produce the same shape as handle(): a JSON body with an error field, the JSON
// content type, and CORS for an allowed origin.
TEST_F(HttpRules, RefusalsOfTheNetworkLayerHaveTheSameShape) {
    HttpRequest head{"POST", "/api/ingest", {{"origin", "quvira://localhost"}}, "", ""};
    Answer answer{api->refuse(head, 413, "请求内容过大"), nullptr};
    // An Answer built directly has no parsed body, so the body is filled in here from the raw
    // response text.
    answer.body = json::parse(answer.response.body);
    EXPECT_EQ(answer.status(), 413);
    EXPECT_EQ(answer.body, (json{{"error", "请求内容过大"}}));
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "quvira://localhost");
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HttpRules, HealthFollowsTheDatabase) {
    Answer up = raw("GET", "/api/health");
    EXPECT_EQ(up.status(), 200);
    EXPECT_EQ(up.body, (json{{"ok", true}}));
    // down makes the storage's ping fail, so health should switch to 503 with ok set to false and
    // the error message.
    storage.down = true;
    Answer down = raw("GET", "/api/health");
    EXPECT_EQ(down.status(), 503);
    EXPECT_EQ(down.body["ok"], false);
    EXPECT_EQ(down.error(), "数据库无法连接");
    // The storage's own failure text must not leak into the answer.
    EXPECT_EQ(down.response.body.find("database is gone"), std::string::npos);
}

TEST_F(HttpRules, PurgeRunsAtMostOnceAMinute) {
    const int before = storage.purges;
    // Ten requests 5 s apart span 45 s of clock, less than a minute, so at most one purge may run
    // during them.
    for (int i = 0; i < 10; ++i) {
        raw("GET", "/api/health");
        clock += 5 * 1000;
    }
    EXPECT_LE(storage.purges - before, 1);
    clock += 1 * minutes;
    raw("GET", "/api/health");
    // The bounds of 1 and 2 allow the first purge to fall either inside the loop or only after the
    // jump of one minute.
    EXPECT_GE(storage.purges - before, 1);
    EXPECT_LE(storage.purges - before, 2);
}

} // namespace
} // namespace quvira::server::testing

namespace quvira::server::testing {
namespace {

class Threads : public ApiTest {
  protected:
    Threads() : ApiTest(options()) {}
    static ApiOptions options() {
        ApiOptions options = quick_hashing();
        // Runs with hash_concurrency set to 1 while four threads register at the same time.
        options.hash_concurrency = 1;
        return options;
    }
};

// handle() runs on several worker threads at once: accounts, hashes and to-dos do not mix.
TEST_F(Threads, ConcurrentRequestsKeepAccountsApart) {
    // 4 workers × 20 posts gives 80 to-dos spread over four accounts.
    constexpr int workers = 4;
    constexpr int per_worker = 20;
    std::vector<std::string> tokens(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        // w is captured by value. Each thread writes only its own slot tokens[w], and the vector
        // is sized before any thread starts, so it never reallocates while the threads run.
        threads.emplace_back([&, w] {
            tokens[w] = register_user("user" + std::to_string(w));
            for (int i = 0; i < per_worker; ++i) {
                call("POST", "/api/todos",
                     nlohmann::json{{"content", std::to_string(w) + ":" + std::to_string(i)}},
                     tokens[w]);
                // All threads advance the same clock; in total 80 steps of 7 s add 560 s.
                clock += 7 * 1000; // crosses the purge interval now and then
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int w = 0; w < workers; ++w) {
        nlohmann::json listed = todos(tokens[w]);
        // ASSERT stops here on a wrong count, before the loop indexes into listed.
        ASSERT_EQ(listed.size(), static_cast<std::size_t>(per_worker)) << w;
        for (const auto& todo : listed) {
            // Every content string begins with its worker number and a colon, so a to-do that
            // landed in another account would fail here.
            EXPECT_TRUE(todo["content"].get<std::string>().starts_with(std::to_string(w) + ":"));
        }
    }
}

} // namespace
} // namespace quvira::server::testing
