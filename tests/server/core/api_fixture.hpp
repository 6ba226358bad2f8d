/*
 * Test support shared by the server API suites. ApiTest builds an Api over MemoryStorage and a
 * RecordingIngestor, with a fixed secret key, a clock only the test advances and a list of the
 * texts reported through the options. Its helpers turn a method, path, JSON body and optional
 * token or origin into an HttpRequest and pass it to Api::handle. They return an Answer with the
 * response and its parsed JSON. Suites that do not test passwords pass quick_hashing() to keep
 * hashing cheap, and the remaining constants give sample file bytes and time spans in
 * milliseconds.
 */
#pragma once

#include "api.hpp"
#include "line_ingestor.hpp"
#include "memory_storage.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace quvira::server::testing {

// The line ingestor, plus what a test needs to see: the input it got, a failure on demand,
// one time phrase it understands.
class RecordingIngestor : public Ingestor {
  public:
    static constexpr const char* known_phrase = "明天上午十点";
    static constexpr double known_instant = 1772600400000.0;

    Result<std::vector<DraftTodo>> ingest(const IngestInput& input) override {
        // The lock covers last_input and failure, which tests read and set while the Api calls
        // ingest.
        std::lock_guard lock(mutex);
        last_input = input;
        // A non-empty failure makes every ingest fail with that text instead of parsing lines.
        if (!failure.empty()) {
            return Result<std::vector<DraftTodo>>::fail(failure);
        }
        return lines.ingest(input);
    }
    std::optional<double> resolve_time_text(const std::string& text, Millis) override {
        // Only the exact known_phrase resolves, always to known_instant whatever the current time;
        // any other text stays unresolved.
        return text == known_phrase ? std::optional<double>(known_instant) : std::nullopt;
    }

    std::mutex mutex;
    std::optional<IngestInput> last_input;
    std::string failure;
    LineIngestor lines;
};

inline std::string base64(std::string_view bytes) {
    // libsodium's encoded length counts a terminating NUL, which pop_back removes afterwards; 3
    // input bytes give 4 characters plus 1.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// Leading bytes of each accepted type, followed by a little payload.
inline const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "png-payload";
inline const std::string jpeg_bytes = std::string("\xff\xd8\xff\xe0", 4) + "jpeg-payload";
inline const std::string gif_bytes = "GIF89a-gif-payload";
inline const std::string webp_bytes = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "payload";

struct Answer {
    HttpResponse response;
    nlohmann::json body; // null when the body is not JSON

    int status() const { return response.status; }
    std::string error() const {
        return body.is_object() && body.contains("error") && body["error"].is_string()
                   ? body["error"].get<std::string>()
                   : std::string("<no error text>");
    }
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : response.headers) {
            // Header names compare without regard to ASCII case; the first match wins.
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        return std::nullopt;
    }
};

// An Api over memory storage with a clock the test moves.
class ApiTest : public ::testing::Test {
  protected:
    static constexpr Millis start = 1772600000000; // 2026-03-04 05:53:20 UTC

    // Default ApiOptions keep the full password cost; derived suites pass quick_hashing() to lower
    // it.
    explicit ApiTest(ApiOptions options = {}) {
        // The key, clock and report hook always replace whatever the caller set.
        options.secret_key = std::string(32, 'k');
        // The Api reads time only through this hook, so moving clock is how tests age tokens and
        // throttles.
        options.clock = [this] { return clock.load(); };
        options.report = [this](std::string_view what) {
            std::lock_guard lock(reports_mutex);
            reports.emplace_back(what);
        };
        api = std::make_unique<Api>(storage, ingestor, std::move(options));
    }

    Answer raw(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& token = "", const std::string& origin = "") {
        HttpRequest request;
        request.method = method;
        request.path = path;
        request.body = body;
        if (!token.empty()) {
            request.headers["authorization"] = "Bearer " + token;
        }
        if (!origin.empty()) {
            request.headers["origin"] = origin;
        }
        Answer answer{api->handle(request), nullptr};
        if (answer.response.shared_body) { // the tests read every answer from `body`
            answer.response.body = *answer.response.shared_body;
        }
        // Parsed without exceptions; a body that is not JSON, including an empty one, leaves body
        // null.
        answer.body = nlohmann::json::parse(answer.response.body, nullptr, false);
        if (answer.body.is_discarded()) {
            answer.body = nullptr;
        }
        return answer;
    }
    Answer call(const std::string& method, const std::string& path, const nlohmann::json& body,
                const std::string& token = "") {
        return raw(method, path, body.dump(), token);
    }
    Answer get(const std::string& path, const std::string& token) {
        return raw("GET", path, "", token);
    }

    // Registers an account and answers its token.
    std::string register_user(const std::string& name, const std::string& password = "secret1") {
        Answer answer = call("POST", "/api/auth/register",
                             nlohmann::json{{"username", name}, {"password", password}});
        EXPECT_EQ(answer.status(), 200) << answer.response.body;
        // Answers "" when registration failed, after the expectation has recorded the failure.
        return answer.body.value("token", "");
    }

    // Creates a to-do and answers its record.
    nlohmann::json create(const std::string& token, nlohmann::json body) {
        Answer answer = call("POST", "/api/todos", body, token);
        EXPECT_EQ(answer.status(), 201) << answer.response.body;
        return answer.body;
    }

    nlohmann::json todos(const std::string& token) {
        Answer answer = get("/api/todos", token);
        EXPECT_EQ(answer.status(), 200) << answer.response.body;
        return answer.body["todos"];
    }

    MemoryStorage storage;
    RecordingIngestor ingestor;
    // Atomic, so the clock hook and the test can touch it from different threads.
    std::atomic<Millis> clock{start};
    std::mutex reports_mutex;
    std::vector<std::string> reports;
    // Declared last, so it is destroyed before the storage and ingestor it was given.
    std::unique_ptr<Api> api;
};

// Options whose password hashes are cheap, for suites that are not about passwords.
inline ApiOptions quick_hashing() {
    ApiOptions options;
    // These are the libsodium minimum limits.
    options.password_cost = PasswordCost{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
    return options;
}

inline constexpr Millis minutes = 60LL * 1000;
// minutes is 60,000 ms, and days is 86,400,000 ms.
inline constexpr Millis days = 24LL * 60 * minutes;

} // namespace quvira::server::testing
