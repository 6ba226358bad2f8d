/*
 * Exercises the account endpoints of Api through ApiTest with its default, full password cost. The
 * tests cover registration with its name, display name and password rules, password hashing and
 * rehashing, and bearer tokens stored only as hashes. They also cover idle expiry, hourly last-use
 * writes, password change and per-name throttling of failed sign-ins. Time moves only when a test
 * adds to the fixture's clock, and storage is inspected directly through MemoryStorage.
 */
#include "api_fixture.hpp"
#include "tokens.hpp"

namespace quvira::server::testing {
namespace {

using nlohmann::json;

// No options are passed, so passwords are hashed at the real cost that the Argon2id test checks.
class Accounts : public ApiTest {};

TEST_F(Accounts, RegisterAnswersTokenAndUserWithDefaultModelSettings) {
    Answer answer =
        call("POST", "/api/auth/register",
             json{{"username", "Anna"}, {"password", "secret1"}, {"displayName", "  安娜 "}});
    ASSERT_EQ(answer.status(), 200) << answer.response.body;
    const json& user = answer.body["user"];
    EXPECT_EQ(user["username"], "Anna");
    EXPECT_EQ(user["displayName"], "安娜");
    // A new user starts with these model settings and an empty key.
    EXPECT_EQ(user["ai"],
              (json{{"baseUrl", "https://api.x.ai/v1"}, {"model", "grok-4.7"}, {"apiKey", ""}}));
    ASSERT_TRUE(user["id"].is_string());
    const std::string token = answer.body["token"];
    // 32 bytes are 256 bits; at 6 bits per character without padding that is ceil(256 / 6) = 43
    // characters.
    EXPECT_EQ(token.size(), 43u); // 32 bytes, URL-safe Base64
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos);
    // The token works at once on an authenticated route.
    EXPECT_EQ(get("/api/todos", token).status(), 200);
}

TEST_F(Accounts, UserNamesAreCheckedByCodePointsAndCharacterClass) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The rule counts code points, not bytes, and allows letters of any script with their
    // combining marks, digits and _ . -; every refusal shares one error text.
    const Case cases[] = {
        {"ab", true},
        {"张三", true},                     // two code points, six bytes
        {"Ünal_9.x-y", true},               // letters of any script, digits, _ . -
        {std::string(24, 'a'), true},       // the longest
        {"ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", true}, // 24 Cyrillic letters, 48 bytes
        {"नमस्ते", true},                     // letters with their combining vowel signs
        {"\u0301ab", false},                // a name cannot start with a combining mark
        {"a", false},
        {"", false},
        {std::string(25, 'a'), false},
        {"张三李四王五赵六钱七孙八周九吴十郑一冯二陈三褚四卫", false}, // 25 code points
        {"a b", false},
        {"ab!", false},
        {"a@b", false},
        {"ab\n", false},
        {"😀😀", false},
        {"' OR 1=1 --", false},
    };
    // Each case has a distinct name, so an accepted one never collides with a later case.
    for (const Case& c : cases) {
        Answer answer =
            call("POST", "/api/auth/register", json{{"username", c.name}, {"password", "secret1"}});
        if (c.accepted) {
            EXPECT_EQ(answer.status(), 200) << c.name << ": " << answer.response.body;
        } else {
            EXPECT_EQ(answer.status(), 400) << c.name;
            EXPECT_EQ(answer.error(), "用户名需要 2 到 24 个字符，只能包含字母、数字和 _ . -")
                << c.name;
        }
    }
}

TEST_F(Accounts, NamesAreUniqueRegardlessOfLetterCaseAndWidth) {
    register_user("Anna");
    // Full-width letters count as the same name as their plain forms.
    for (const std::string name : {"anna", "ANNA", "ａｎｎａ"}) {
        Answer answer =
            call("POST", "/api/auth/register", json{{"username", name}, {"password", "secret1"}});
        EXPECT_EQ(answer.status(), 409) << name;
        // Every variant gets the conflict status and the same text.
        EXPECT_EQ(answer.error(), "用户名已被注册");
    }
    // Signing in with another case finds the same account, shown with its own spelling.
    Answer answer =
        call("POST", "/api/auth/login", json{{"username", "aNNa"}, {"password", "secret1"}});
    // Sign-in matches names the same way registration does.
    ASSERT_EQ(answer.status(), 200) << answer.response.body;
    // The account keeps the spelling it was registered with.
    EXPECT_EQ(answer.body["user"]["username"], "Anna");
}

TEST_F(Accounts, PasswordsNeedSixCharactersCountedAsCodePoints) {
    const std::pair<std::string, int> cases[] = {
        {"12345", 400}, {"", 400}, {"密码密码密", 400}, {"123456", 200}, {"密码密码密码", 200}};
    // Each case uses a fresh name, so accepted passwords do not clash on the user name.
    int n = 0;
    for (const auto& [password, status] : cases) {
        Answer answer =
            call("POST", "/api/auth/register",
                 json{{"username", "user" + std::to_string(n++)}, {"password", password}});
        EXPECT_EQ(answer.status(), status) << password;
        if (status == 400) {
            EXPECT_EQ(answer.error(), "密码至少 6 位");
        }
    }
}

TEST_F(Accounts, PasswordsAreStoredAsArgon2idAtLeastAtOwaspCost) {
    register_user("anna", "secret1");
    const std::string hash = storage.user_named("anna")->password_hash;
    // The prefix fixes the algorithm and its parameters: 19456 KiB of memory, 2 passes, 1 lane.
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
    // The plain password must not appear anywhere in the stored text.
    EXPECT_EQ(hash.find("secret1"), std::string::npos);
}

TEST_F(Accounts, WrongPasswordAndUnknownUserGetTheSameSignInText) {
    register_user("anna", "secret1");
    Answer wrong =
        call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret2"}});
    Answer unknown =
        call("POST", "/api/auth/login", json{{"username", "nobody"}, {"password", "secret1"}});
    Answer malformed =
        call("POST", "/api/auth/login", json{{"username", "a b c"}, {"password", "secret1"}});
    for (const Answer* answer : {&wrong, &unknown, &malformed}) {
        EXPECT_EQ(answer->status(), 401);
        // All three get one answer, so it does not tell whether the name exists or is even valid.
        EXPECT_EQ(answer->error(), "用户名或密码错误，请重新登录");
        EXPECT_FALSE(answer->body.contains("token"));
    }
}

TEST_F(Accounts, SignInRehashesAPasswordHashedAtALowerCost) {
    register_user("anna", "secret1");
    UserRow user = *storage.user_named("anna");
    char weak[crypto_pwhash_STRBYTES];
    // 7 is the length of "secret1"; the minimum limits give a hash far below the configured cost.
    ASSERT_EQ(crypto_pwhash_str_alg(weak, "secret1", 7, crypto_pwhash_OPSLIMIT_MIN,
                                    crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13),
              0);
    // Putting the weak hash in storage makes the account look as if it had been hashed under lower
    // settings.
    storage.update_password_hash(user.id, weak);

    ASSERT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
                  .status(),
              200);
    const std::string rehashed = storage.user_named("anna")->password_hash;
    // The successful sign-in replaced the hash with one at the full cost.
    EXPECT_NE(rehashed, weak);
    EXPECT_TRUE(rehashed.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << rehashed;
    // The new hash still verifies the same password.
    EXPECT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
                  .status(),
              200);
}

TEST_F(Accounts, OnlyTheTokensHashIsStored) {
    const std::string token = register_user("anna");
    // Looking up the raw token finds nothing, so the row is keyed by the token's hash only.
    EXPECT_FALSE(storage.find_token(token).value());
    // The token_hash of the token finds the row, and it belongs to the registered user.
    auto row = storage.find_token(token_hash(token)).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->user_id, storage.user_named("anna")->id);
}

TEST_F(Accounts, MissingForgedAndUnknownTokensGetTheSessionLostText) {
    register_user("anna");
    // The request is built by hand because raw() always puts "Bearer " in front of a token and
    // could not send these shapes.
    HttpRequest request{"GET", "/api/todos", {}, "", ""};
    const std::string headers[] = {
        "", "Bearer", "Bearer ", "Basic abc", "Bearer " + std::string(43, 'A'), "Bearer ../../etc"};
    for (const std::string& header : headers) {
        request.headers.clear();
        // The empty case sends no authorization header at all.
        if (!header.empty()) {
            request.headers["authorization"] = header;
        }
        HttpResponse response = api->handle(request);
        EXPECT_EQ(response.status, 401) << header;
        EXPECT_EQ(json::parse(response.body)["error"], "登录已失效，请重新登录") << header;
    }
}

TEST_F(Accounts, TokenStopsWorkingAfterNinetyDaysUnused) {
    const std::string idle = register_user("anna");
    const std::string busy = register_user("bert");
    // Used every 30 days, a token lives on; the one left alone expires.
    for (int month = 1; month <= 3; ++month) {
        clock += 30 * days;
        EXPECT_EQ(get("/api/todos", busy).status(), 200) << month;
    }
    // One more day puts idle 91 days past its last use, while busy was used only a day ago.
    clock += 1 * days;
    Answer expired = get("/api/todos", idle);
    EXPECT_EQ(expired.status(), 401);
    // Only a common part of the sign-in texts is checked, not the exact wording.
    EXPECT_NE(expired.error().find("登录"), std::string::npos);
    EXPECT_EQ(get("/api/todos", busy).status(), 200);
}

TEST_F(Accounts, LastUseIsWrittenAtMostOnceAnHour) {
    const std::string token = register_user("anna");
    const int before = storage.touches;
    // Five steps of 10 minutes reach 50 minutes, still within the hour, so no write happens.
    for (int i = 0; i < 5; ++i) {
        clock += 10 * minutes;
        get("/api/todos", token);
    }
    EXPECT_EQ(storage.touches - before, 0);
    clock += 15 * minutes; // 65 minutes since the token was issued
    get("/api/todos", token);
    EXPECT_EQ(storage.touches - before, 1);
    // The stored last use is the clock of the request that wrote it.
    EXPECT_EQ(storage.find_token(token_hash(token)).value()->last_used, clock.load());
}

TEST_F(Accounts, PasswordChangeEndsEveryOtherTokenAndKeepsTheOneUsed) {
    const std::string used = register_user("anna", "secret1");
    // A second sign-in gives the same account another token.
    const std::string other =
        call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
            .body["token"];
    const std::string stranger = register_user("bert");

    Answer wrong = call("POST", "/api/auth/password",
                        json{{"oldPassword", "nope123"}, {"newPassword", "better1"}}, used);
    // A wrong current password changes nothing and leaves the other token working.
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(wrong.error(), "当前密码不正确，登录密码未更改");
    EXPECT_EQ(get("/api/todos", other).status(), 200) << "nothing changed yet";

    Answer short_one = call("POST", "/api/auth/password",
                            json{{"oldPassword", "secret1"}, {"newPassword", "12345"}}, used);
    // A too-short new password is refused even with the right current password.
    EXPECT_EQ(short_one.status(), 400);

    Answer changed = call("POST", "/api/auth/password",
                          json{{"oldPassword", "secret1"}, {"newPassword", "better1"}}, used);
    ASSERT_EQ(changed.status(), 200) << changed.response.body;
    // The token that made the change stays valid; only the other tokens of that account end.
    EXPECT_EQ(get("/api/todos", used).status(), 200);
    Answer ended = get("/api/todos", other);
    EXPECT_EQ(ended.status(), 401);
    EXPECT_EQ(ended.error(), "登录已失效，请重新登录");
    // Another account's token is untouched.
    EXPECT_EQ(get("/api/todos", stranger).status(), 200);

    EXPECT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
                  .status(),
              401);
    EXPECT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "better1"}})
                  .status(),
              200);
}

TEST_F(Accounts, TenFailedSignInsThrottleThatNameOnlyForFifteenMinutes) {
    register_user("anna", "secret1");
    register_user("bert", "secret1");
    // Ten failures, half of them spelled "ANNA", all count against one account.
    for (int i = 0; i < 10; ++i) {
        // Any spelling of the name counts against the same account.
        Answer failed = call("POST", "/api/auth/login",
                             json{{"username", i % 2 ? "ANNA" : "anna"}, {"password", "wrong!!"}});
        ASSERT_EQ(failed.status(), 401) << i;
    }
    Answer throttled =
        call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}});
    // Even the right password is refused while throttled, and no token is issued.
    EXPECT_EQ(throttled.status(), 429);
    EXPECT_EQ(throttled.error(), "登录失败次数过多，请 15 分钟后再试");
    EXPECT_FALSE(throttled.body.contains("token"));

    // The throttle is per name, so another account signs in normally.
    EXPECT_EQ(call("POST", "/api/auth/login", json{{"username", "bert"}, {"password", "secret1"}})
                  .status(),
              200);

    // The clock counts milliseconds, so this is one millisecond past the fifteen-minute window.
    clock += 15 * minutes + 1;
    EXPECT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
                  .status(),
              200);
}

TEST_F(Accounts, GuessesOfTheCurrentPasswordCountWithFailedSignIns) {
    const std::string token = register_user("anna", "secret1");
    auto change = [&](const std::string& current) {
        return call("POST", "/api/auth/password",
                    json{{"oldPassword", current}, {"newPassword", "better1"}}, token);
    };
    // Five wrong current passwords plus five failed sign-ins make the ten that trigger the
    // throttle.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(change("wrong!!").status(), 401) << i;
        ASSERT_EQ(
            call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "no!!!!"}})
                .status(),
            401)
            << i;
    }
    Answer throttled = change("secret1");
    EXPECT_EQ(throttled.status(), 429);
    EXPECT_EQ(throttled.error(), "登录失败次数过多，请 15 分钟后再试");
    EXPECT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
                  .status(),
              429);
    // The throttle blocks password checks, not the existing session, which still reads its empty
    // to-do list.
    EXPECT_EQ(todos(token), json::array()); // the session itself goes on

    clock += 15 * minutes + 1;
    EXPECT_EQ(change("secret1").status(), 200);
}

TEST_F(Accounts, SuccessfulSignInClearsTheFailures) {
    register_user("anna", "secret1");
    auto fail = [&] {
        return call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "wrong!!"}})
            .status();
    };
    // Nine failures stay one short of the throttle.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(fail(), 401);
    }
    ASSERT_EQ(call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}})
                  .status(),
              200);
    // Had the success not reset the count, the second attempt here would follow ten failures and
    // get 429.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fail(), 401) << i;
    }
}

TEST_F(Accounts, WronglyTypedCredentialFieldsAreNamed) {
    const std::pair<json, std::string> cases[] = {
        {json{{"username", 12}, {"password", "secret1"}}, "username"},
        {json{{"username", "anna"}, {"password", json::array()}}, "password"},
        {json{{"username", "anna"}, {"password", "secret1"}, {"displayName", false}},
         "displayName"},
    };
    for (const auto& [body, field] : cases) {
        Answer answer = call("POST", "/api/auth/register", body);
        EXPECT_EQ(answer.status(), 400) << body;
        // The error text names the field that has the wrong JSON type.
        EXPECT_EQ(answer.error(), "字段“" + field + "”类型不正确");
    }
}

} // namespace
} // namespace quvira::server::testing
