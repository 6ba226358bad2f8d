/*
 * Tests the PATCH /api/me profile route through the ApiTest fixture: a user from register_user
 * edits the display name and AI settings, and each test checks both the JSON answer and the stored
 * UserRow. The model key may reach storage only in sealed form. It opens under the server's
 * 32-byte key and not under another, and comes back in plain form to its owner at the next login.
 * Refused bodies answer 400 with an error that names the field and never echo the key, and a
 * request without a token answers 401.
 */
#include "api_fixture.hpp"
#include "sealing.hpp"

namespace quvira::server::testing {
namespace {

using nlohmann::json;

// Builds the ApiTest from quick_hashing(), the same options the replaced-key test starts from
// before it changes secret_key.
class Profile : public ApiTest {
  protected:
    Profile() : ApiTest(quick_hashing()) {}
};

// A distinctive plaintext, so that finding it, or a fragment of it, in a stored or answered text
// shows that it leaked.
const std::string model_key = "xai-SECRET-key-0123456789";

TEST_F(Profile, PatchMeAnswersTheUserRecordAndKeepsTheKeySealed) {
    const std::string token = register_user("anna");
    const json ai = {
        {"baseUrl", " http://127.0.0.2:11434/v1 "}, {"model", "llama3"}, {"apiKey", model_key}};
    // The padding around the display name and around baseUrl is there to show that both come back
    // trimmed.
    Answer answer = call("PATCH", "/api/me", json{{"displayName", " 安娜 "}, {"ai", ai}}, token);
    ASSERT_EQ(answer.status(), 200) << answer.response.body;
    EXPECT_EQ(answer.body["username"], "anna");
    EXPECT_EQ(answer.body["displayName"], "安娜");
    EXPECT_EQ(answer.body["ai"], (json{{"baseUrl", "http://127.0.0.2:11434/v1"},
                                       {"model", "llama3"},
                                       {"apiKey", model_key}}));

    const UserRow stored = *storage.user_named("anna");
    // The stored sealed value may contain neither the whole key nor any recognisable fragment of
    // it.
    EXPECT_EQ(stored.ai.sealed_api_key.find(model_key), std::string::npos);
    EXPECT_EQ(stored.ai.sealed_api_key.find("SECRET"), std::string::npos);
    // It opens under the server's key, and only under it.
    EXPECT_EQ(KeySealer(std::string(32, 'k')).open(stored.ai.sealed_api_key).value(), model_key);
    // Under a different 32-byte key, open yields an empty optional rather than a wrong plaintext.
    EXPECT_FALSE(KeySealer(std::string(32, 'x')).open(stored.ai.sealed_api_key));

    // The owner gets the key back at the next sign-in.
    Answer signed_in =
        call("POST", "/api/auth/login", json{{"username", "anna"}, {"password", "secret1"}});
    // Login answers the user record with the key opened again, so the sealing is invisible to the
    // owner.
    EXPECT_EQ(signed_in.body["user"]["ai"]["apiKey"], model_key);
    EXPECT_EQ(signed_in.body["user"]["displayName"], "安娜");
}

TEST_F(Profile, FieldsLeftOutStayAsTheyWere) {
    const std::string token = register_user("anna");
    ASSERT_EQ(call("PATCH", "/api/me",
                   json{{"displayName", "安娜"}, {"ai", {{"model", "m1"}, {"apiKey", model_key}}}},
                   token)
                  .status(),
              200);
    // The ai object is left out entirely, so the model and key set by the first patch must
    // survive. baseUrl was never sent, so the answer shows the server's default.
    Answer answer = call("PATCH", "/api/me", json{{"displayName", "Anna"}}, token);
    EXPECT_EQ(answer.body["ai"],
              (json{{"baseUrl", "https://api.x.ai/v1"}, {"model", "m1"}, {"apiKey", model_key}}));
    // An empty apiKey clears only the key; the display name and model from earlier patches stay.
    answer = call("PATCH", "/api/me", json{{"ai", {{"apiKey", ""}}}}, token);
    EXPECT_EQ(answer.body["displayName"], "Anna");
    EXPECT_EQ(answer.body["ai"]["apiKey"], "");
    EXPECT_EQ(answer.body["ai"]["model"], "m1");
}

TEST_F(Profile, RefusalsNameTheFieldAndNeverEchoTheKey) {
    const std::string token = register_user("anna");
    const std::pair<json, std::string> cases[] = {
        {{{"displayName", std::string(41, 'a')}}, "显示名不能超过 40 个字符"},
        {{{"displayName", 7}}, "字段“displayName”类型不正确"},
        {{{"ai", "grok"}}, "字段“ai”类型不正确"},
        {{{"ai", {{"model", 4}}}}, "字段“ai.model”类型不正确"},
        {{{"ai", {{"apiKey", json::array({model_key})}}}}, "字段“ai.apiKey”类型不正确"},
        {{{"ai", {{"baseUrl", "file:///etc/passwd"}, {"apiKey", model_key}}}},
         "模型接口地址必须以 http:// 或 https:// 开头"},
    };
    // Each case must answer 400 with exactly its error text, and the raw response must not contain
    // the key. This includes the last case, where a valid key travels with a bad baseUrl.
    for (const auto& [body, error] : cases) {
        Answer answer = call("PATCH", "/api/me", body, token);
        EXPECT_EQ(answer.status(), 400) << body;
        EXPECT_EQ(answer.error(), error);
        EXPECT_EQ(answer.response.body.find(model_key), std::string::npos);
    }
    // 40 characters of any script are fine.
    std::string forty;
    // Forty copies of a 3-byte UTF-8 character make 120 bytes, so the 40 limit must count
    // characters, not bytes.
    for (int i = 0; i < 40; ++i) {
        forty += "名";
    }
    EXPECT_EQ(call("PATCH", "/api/me", json{{"displayName", forty}}, token).status(), 200);
    // Every body that would have set the model was refused, so the stored model is still the
    // default.
    EXPECT_EQ(storage.user_named("anna")->ai.model, "grok-4.7") << "nothing refused was stored";
}

TEST_F(Profile, AKeySealedUnderAnotherServerKeyOpensAsEmptyAndIsReported) {
    const std::string token = register_user("anna");
    // Seals the key under the fixture's server key before the Api is rebuilt with another one.
    ASSERT_EQ(call("PATCH", "/api/me", json{{"ai", {{"apiKey", model_key}}}}, token).status(), 200);
    // The same data served with a new server key, as after a lost key file.
    ApiOptions options = quick_hashing();
    options.secret_key = std::string(32, 'n');
    std::vector<std::string> seen;
    options.report = [&](std::string_view what) { seen.emplace_back(what); };
    // The new Api shares the fixture's storage and ingestor, so it sees anna's row sealed under
    // the old key.
    Api replaced(storage, ingestor, options);
    HttpRequest login{"POST",
                      "/api/auth/login",
                      {},
                      json{{"username", "anna"}, {"password", "secret1"}}.dump(),
                      ""};
    HttpResponse answer = replaced.handle(login);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The key cannot be opened, and login still succeeds with an empty apiKey instead of failing.
    EXPECT_EQ(json::parse(answer.body)["user"]["ai"]["apiKey"], "");
    // At least one report line must name the failure, and none of them may carry the plaintext.
    ASSERT_FALSE(seen.empty());
    for (const std::string& line : seen) {
        EXPECT_EQ(line.find(model_key), std::string::npos) << line;
    }
}

TEST_F(Profile, ProfileNeedsAToken) {
    // No token is passed, so the route refuses with 401 before it looks at the body.
    Answer answer = call("PATCH", "/api/me", json{{"displayName", "x"}});
    EXPECT_EQ(answer.status(), 401);
    EXPECT_EQ(answer.error(), "登录已失效，请重新登录");
}

} // namespace
} // namespace quvira::server::testing
