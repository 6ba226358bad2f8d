#include "api_fixture.hpp"

namespace quvira::server::testing {
namespace {

using nlohmann::json;

class Todos : public ApiTest {
  protected:
    Todos() : ApiTest(quick_hashing()) {}

    // Every field a create accepts. The content is padded to show trimming, and the null single
    // image and empty image list mean the record starts without images.
    static json full_body() {
        return {{"content", " 交季度报告 "},    {"timeMillis", 1772600400000},
                {"timeText", "今天下午"},       {"location", "办公室"},
                {"importance", "high"},         {"necessity", "must"},
                {"note", "带上 U 盘"},          {"imageBase64", nullptr},
                {"imagesBase64", json::array()}};
    }
};

TEST_F(Todos, CreatedToDoCarriesEveryFieldOfTheRecord) {
    const std::string token = register_user("anna");
    json created = create(token, full_body());
    json listed = todos(token);
    ASSERT_EQ(listed.size(), 1u);
    // The listed record must equal the create answer exactly, so both routes serialise a to-do the
    // same way.
    EXPECT_EQ(listed[0], created);
    // The content is trimmed, the fields not sent are null or empty, and createdAt and updatedAt
    // both equal the clock's start.
    const json expected = {
        {"id", created["id"]},    {"content", "交季度报告"},    {"timeMillis", 1772600400000},
        {"timeText", "今天下午"}, {"location", "办公室"},       {"importance", "high"},
        {"necessity", "must"},    {"note", "带上 U 盘"},        {"completedAt", nullptr},
        {"sourceText", nullptr},  {"imageUrls", json::array()}, {"imageUrl", nullptr},
        {"createdAt", start},     {"updatedAt", start}};
    EXPECT_EQ(created, expected);
    // Integral instants are written as integers, as the page's clock makes them.
    EXPECT_NE(
        raw("GET", "/api/todos", "", token).response.body.find("\"timeMillis\":1772600400000,"),
        std::string::npos);
    const std::string id = created["id"];
    // 128 bits at 6 bits per character round up to 22 characters, with no padding.
    EXPECT_EQ(id.size(), 22u); // 16 random bytes, URL-safe Base64
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
}

TEST_F(Todos, MinimalBodyGetsTheDefaults) {
    const std::string token = register_user("anna");
    // The unknown key is ignored rather than refused, and the defaults fill importance and
    // necessity.
    json created = create(token, {{"content", "买牛奶"}, {"note", "  "}, {"whatever", 1}});
    EXPECT_EQ(created["importance"], "medium");
    EXPECT_EQ(created["necessity"], "should");
    EXPECT_EQ(created["timeMillis"], nullptr);
    EXPECT_EQ(created["note"], nullptr); // blank becomes null
    // A fractional instant is kept as is, not rounded to an integer.
    EXPECT_EQ(create(token, {{"content", "x"}, {"timeMillis", 1.5}})["timeMillis"], 1.5);
}

TEST_F(Todos, BodiesAreValidatedNamingTheWrongField) {
    const std::string token = register_user("anna");
    const std::string type_error = "类型不正确";
    // One body with the status it must get; the error is checked only when it is non-empty.
    struct Case {
        json body;
        int status;
        std::string error; // empty: accepted
    };
    // Each emoji is 4 UTF-8 bytes but a surrogate pair in UTF-16, so 1000 of them are 2000 units,
    // exactly at the limit, while bytes would give 4000 and code points 1000.
    const std::string emoji_1000 = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) {
            s += "😀";
        }
        return s;
    }();
    const Case cases[] = {
        {json::object(), 400, "内容不能为空"},
        {{{"content", " \t\n　"}}, 400, "内容不能为空"},
        {{{"content", nullptr}}, 400, "字段“content”类型不正确"},
        {{{"content", 5}}, 400, "字段“content”类型不正确"},
        {{{"content", std::string(2000, 'a')}}, 201, ""},
        {{{"content", std::string(2001, 'a')}}, 400, "内容不能超过 2000 个字符"},
        {{{"content", emoji_1000}}, 201, ""}, // 2,000 UTF-16 units
        {{{"content", emoji_1000 + "a"}}, 400, "内容不能超过 2000 个字符"},
        {{{"content", "x"}, {"importance", "urgent"}}, 400, "重要程度只能是 high、medium 或 low"},
        {{{"content", "x"}, {"importance", 1}}, 400, "字段“importance”类型不正确"},
        {{{"content", "x"}, {"necessity", "may"}}, 400, "必要程度只能是 must、should 或 optional"},
        {{{"content", "x"}, {"necessity", "MUST"}}, 400, "必要程度只能是 must、should 或 optional"},
        {{{"content", "x"}, {"timeMillis", "tomorrow"}}, 400, "字段“timeMillis”类型不正确"},
        {{{"content", "x"}, {"timeMillis", 1e300}}, 400, "时间必须是有效的毫秒数或 null"},
        {{{"content", "x"}, {"timeMillis", nullptr}}, 201, ""},
        {{{"content", "x"}, {"completedAt", true}}, 400, "字段“completedAt”类型不正确"},
        {{{"content", "x"}, {"timeText", 5}}, 400, "字段“timeText”类型不正确"},
        {{{"content", "x"}, {"location", json::array()}}, 400, "字段“location”类型不正确"},
        {{{"content", "x"}, {"note", json::object()}}, 400, "字段“note”类型不正确"},
        {{{"content", "x"}, {"location", std::string(201, 'a')}},
         400,
         "时间原文、地点不能超过 200 个字符，备注不能超过 2000 个字符"},
        {{{"content", "x"}, {"imagesBase64", "abc"}}, 400, "字段“imagesBase64”类型不正确"},
        {{{"content", "x"}, {"imagesBase64", {1}}}, 400, "字段“imagesBase64[0]”类型不正确"},
        {{{"content", "x"}, {"imageBase64", 7}}, 400, "字段“imageBase64”类型不正确"},
        {{{"content", "x"}, {"id", 7}}, 400, "字段“id”类型不正确"},
    };
    // The body dump is cut to 80 characters so that the 2000-character cases keep failure messages
    // readable.
    for (const Case& c : cases) {
        Answer answer = call("POST", "/api/todos", c.body, token);
        EXPECT_EQ(answer.status(), c.status) << c.body.dump().substr(0, 80);
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error) << c.body.dump().substr(0, 80);
        }
    }
    // Only the accepted ones were stored.
    EXPECT_EQ(todos(token).size(), 3u);
}

TEST_F(Todos, PatchChangesOnlyTheFieldsPresent) {
    const std::string token = register_user("anna");
    json body = full_body();
    // Adds one image so that the later edit with an empty image list can show that images are
    // kept.
    body["imagesBase64"] = {base64(png_bytes)};
    json created = create(token, body);
    const std::string path = "/api/todos/" + created["id"].get<std::string>();

    // Moving the clock five minutes makes updatedAt differ from createdAt after the patch.
    clock += 5 * minutes;
    Answer done = call("PATCH", path, json{{"completedAt", start + 1234}}, token);
    ASSERT_EQ(done.status(), 200) << done.response.body;
    json expected = created;
    expected["completedAt"] = start + 1234;
    expected["updatedAt"] = start + 5 * minutes;
    EXPECT_EQ(todos(token)[0], expected);

    // An edit from the review form: every field, no completion, an empty image list.
    json edit = full_body();
    edit["content"] = "交年度报告";
    edit["note"] = nullptr;
    ASSERT_EQ(call("PATCH", path, edit, token).status(), 200);
    expected["content"] = "交年度报告";
    expected["note"] = nullptr;
    EXPECT_EQ(todos(token)[0], expected) << "completion and images stay";

    // An explicit null clears completedAt, unlike a missing key, which keeps it.
    ASSERT_EQ(call("PATCH", path, json{{"completedAt", nullptr}}, token).status(), 200);
    expected["completedAt"] = nullptr;
    EXPECT_EQ(todos(token)[0], expected);

    // The empty content refuses the whole body, so the valid note in it must not be written
    // either.
    Answer refused = call("PATCH", path, json{{"content", ""}, {"note", "lost?"}}, token);
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(todos(token)[0], expected) << "a refused patch changes nothing";
}

TEST_F(Todos, DeleteRemovesAndUnknownIdsAreNotFound) {
    const std::string token = register_user("anna");
    const std::string id = create(token, {{"content", "x"}})["id"];
    const std::string keep = create(token, {{"content", "y"}})["id"];
    EXPECT_EQ(raw("DELETE", "/api/todos/" + id, "", token).status(), 200);
    json listed = todos(token);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], keep);
    // These are the id deleted just above, an unknown id, one shaped like SQL, and an overlong
    // one. Each must give 404 for both DELETE and PATCH, not a 400 or 500.
    for (const std::string& gone :
         {id, std::string("nope"), std::string("a'b;DROP"), std::string(100, 'a')}) {
        Answer deleted = raw("DELETE", "/api/todos/" + gone, "", token);
        EXPECT_EQ(deleted.status(), 404) << gone;
        EXPECT_EQ(deleted.error(), "待办不存在");
        EXPECT_EQ(call("PATCH", "/api/todos/" + gone, json{{"completedAt", 1}}, token).status(),
                  404);
    }
}

TEST_F(Todos, TheListFollowsEveryChangeIncludingOnesMadeBehindThisServer) {
    const std::string token = register_user("anna");
    const json first = create(token, {{"content", "one"}});
    ASSERT_EQ(todos(token).size(), 1u);
    // Repeating the list with no change in between must give an identical answer.
    EXPECT_EQ(todos(token)[0], first); // the same bytes again

    // Another process on the same database changes the list: the storage's version moves.
    const std::string id = first["id"];
    // Writing through storage directly stands in for another process sharing the database, and the
    // Api must not serve a stale list afterwards.
    const std::string owner = storage.find_user_by_key("anna").value()->id;
    TodoPatch patch;
    patch.content = "changed elsewhere";
    ASSERT_EQ(storage.update_todo(owner, id, patch, start + 1).value(), Outcome::done);
    EXPECT_EQ(todos(token)[0]["content"], "changed elsewhere");

    ASSERT_EQ(call("PATCH", "/api/todos/" + id, json{{"completedAt", 9}}, token).status(), 200);
    EXPECT_EQ(todos(token)[0]["completedAt"], 9);
    ASSERT_EQ(raw("DELETE", "/api/todos/" + id, "", token).status(), 200);
    EXPECT_EQ(todos(token), json::array());
    // The id was deleted just now, well inside the grace period, so this POST is a restore and
    // answers 200, not 201.
    ASSERT_EQ(call("POST", "/api/todos", json{{"id", id}, {"content", "back"}}, token).status(),
              200);
    EXPECT_EQ(todos(token)[0]["content"], "back");
}

TEST_F(Todos, AnotherAccountsToDoIsNotFound) {
    const std::string anna = register_user("anna");
    const std::string bert = register_user("bert");
    json body = full_body();
    body["imagesBase64"] = {base64(png_bytes)};
    json created = create(anna, body);
    const std::string path = "/api/todos/" + created["id"].get<std::string>();

    // Each account's list, patch, delete and image fetch see only its own to-dos, and another
    // account's record answers 404 rather than revealing that it exists.
    EXPECT_EQ(todos(bert), json::array());
    EXPECT_EQ(call("PATCH", path, json{{"content", "mine now"}}, bert).status(), 404);
    EXPECT_EQ(raw("DELETE", path, "", bert).status(), 404);
    EXPECT_EQ(get(created["imageUrl"], bert).status(), 404);
    // A restore body carrying anna's id makes bert a new to-do and leaves anna's alone.
    json restore = {{"id", created["id"]}, {"content", "copy"}};
    // Bert's create gets a fresh id, and anna's list still holds her record unchanged.
    EXPECT_NE(create(bert, restore)["id"], created["id"]);
    EXPECT_EQ(todos(anna), json::array({created}));
}

TEST_F(Todos, RestoreWithinTheGracePeriodBringsTheToDoBackWhole) {
    const std::string token = register_user("anna");
    // Ingesting text makes a to-do whose sourceText the restore body never sends.
    ASSERT_EQ(call("POST", "/api/ingest", json{{"text", "交季度报告"}}, token).status(), 200);
    json original = todos(token)[0];
    const std::string id = original["id"];
    ASSERT_EQ(call("PATCH", "/api/todos/" + id,
                   json{{"imagesBase64", {base64(png_bytes)}}, {"completedAt", start}}, token)
                  .status(),
              200);
    original = todos(token)[0];
    ASSERT_EQ(original["imageUrls"].size(), 1u);

    // The delete comes one minute after start, and the restore below at 30 minutes, which is 29
    // minutes after the delete and inside the grace period.
    clock += 1 * minutes;
    ASSERT_EQ(raw("DELETE", "/api/todos/" + id, "", token).status(), 200);
    clock += 29 * minutes;
    // The page's restore body: the eight fields as the record had them, and the id.
    json restore = {{"id", id}};
    for (const char* field : {"content", "timeMillis", "timeText", "location", "importance",
                              "necessity", "note", "completedAt"}) {
        restore[field] = original[field];
    }
    Answer restored = call("POST", "/api/todos", restore, token);
    ASSERT_EQ(restored.status(), 200) << restored.response.body;
    json listed = todos(token);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["sourceText"], "交季度报告");
    EXPECT_EQ(listed[0]["imageUrls"], original["imageUrls"]);
    EXPECT_EQ(listed[0]["completedAt"], start);
    // The restored image URL serves again, so the image was kept while the record was deleted.
    EXPECT_EQ(get(listed[0]["imageUrl"], token).status(), 200);
}

TEST_F(Todos, RestoreAfterTheGracePeriodCreatesANewToDo) {
    const std::string token = register_user("anna");
    json body = full_body();
    body["imagesBase64"] = {base64(png_bytes)};
    json original = create(token, body);
    ASSERT_EQ(raw("DELETE", "/api/todos/" + original["id"].get<std::string>(), "", token).status(),
              200);
    // A request at 29.5 minutes runs the purge, which keeps the deleted to-do, so the
    // restore just past 30 minutes is refused by the grace period itself.
    clock += 29 * minutes + 30 * 1000;
    EXPECT_EQ(todos(token), json::array());
    clock += 54 * 1000;
    json restore = {{"id", original["id"]}, {"content", "交季度报告"}, {"completedAt", 99}};
    json created = create(token, restore);
    // Past the grace period the id is not reused. The body's completedAt is taken, but the old
    // images are not.
    EXPECT_NE(created["id"], original["id"]);
    EXPECT_EQ(created["completedAt"], 99);
    EXPECT_EQ(created["imageUrls"], json::array());
    EXPECT_EQ(todos(token).size(), 1u);
    // The purge that handle() runs a minute later removes the old one with its image.
    clock += 1 * minutes;
    EXPECT_EQ(get(original["imageUrl"], token).status(), 404);
    // The purge has run, and the only stored image, the deleted to-do's, is gone.
    EXPECT_GE(storage.purges, 1);
    EXPECT_EQ(storage.image_count(), 0u);
}

TEST_F(Todos, RestoringALiveToDoCreatesASecondOne) {
    const std::string token = register_user("anna");
    json original = create(token, {{"content", "x"}});
    // The id belongs to a live to-do, so the POST is a plain create with a new id instead of a
    // restore.
    json again = create(token, {{"id", original["id"]}, {"content", "x"}});
    EXPECT_NE(again["id"], original["id"]);
    EXPECT_EQ(todos(token).size(), 2u);
}

TEST_F(Todos, TimeTextWithoutAnInstantGetsTheInstantItNames) {
    const std::string token = register_user("anna");
    const double known = RecordingIngestor::known_instant;
    struct Case {
        json body;
        json expected;
    };
    // An absent or null instant is filled from the known phrase and an explicit 5 wins over it. An
    // unrecognised phrase or an empty text leaves the instant null.
    const Case cases[] = {
        {{{"content", "a"}, {"timeText", RecordingIngestor::known_phrase}}, known},
        {{{"content", "b"}, {"timeText", RecordingIngestor::known_phrase}, {"timeMillis", nullptr}},
         known},
        {{{"content", "c"}, {"timeText", RecordingIngestor::known_phrase}, {"timeMillis", 5}}, 5},
        {{{"content", "d"}, {"timeText", "某天"}, {"timeMillis", nullptr}}, nullptr},
        {{{"content", "e"}, {"timeText", ""}}, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(create(token, c.body)["timeMillis"], c.expected) << c.body;
    }
    // An edit that names a time text and no instant gets one too.
    const std::string id = create(token, {{"content", "f"}})["id"];
    Answer edited =
        call("PATCH", "/api/todos/" + id,
             json{{"timeText", RecordingIngestor::known_phrase}, {"timeMillis", nullptr}}, token);
    // PATCH resolves the time text the same way POST does.
    EXPECT_EQ(edited.body["timeMillis"], known);
}

TEST_F(Todos, InjectionShapedTextComesBackAsText) {
    const std::string token = register_user("anna");
    // The text mixes SQL, HTML, quotes and a backslash escape, and every character must be stored
    // and listed back unchanged.
    const std::string nasty = "'); DROP TABLE todos; -- <script>alert(1)</script> \"\\u0000";
    json created = create(token, {{"content", nasty}, {"note", nasty}, {"location", "😀\"'"}});
    json listed = todos(token);
    EXPECT_EQ(listed[0]["content"], nasty);
    EXPECT_EQ(listed[0]["note"], nasty);
    EXPECT_EQ(listed[0]["location"], "😀\"'");
}

} // namespace
} // namespace quvira::server::testing
