/*
 * For each engine, checks three things. Strings shaped like SQL, quotes, placeholders, non-ASCII
 * text and control characters must come back byte for byte from every stored field. Eight threads
 * writing and reading at once must lose nothing, and a refused write must not disturb the others.
 * Reopening an existing database must keep its rows. Each test uses the fixture's storage_ and
 * reopens through open_engine.
 */
#include "storage_fixture.hpp"

#include <atomic>
#include <thread>

namespace quvira::server::testing {
namespace {

using RobustnessTest = EngineTest;

// Covers both quote kinds, placeholder forms such as $1, ?1, :name, @p and %s, LIKE wildcards,
// backslash escapes, CJK text, emoji with a zero-width joiner, a combining accent, and tab,
// newline and carriage return.
const std::vector<std::string> hostile_strings = {
    "'; DROP TABLE todos; --",
    "Robert'); DELETE FROM users WHERE ('1'='1",
    "\"double\" and 'single' quotes",
    "back\\slash \\' \\0 $1 ?1 :name @p %s %_",
    "E'\\x41' || chr(65) || '",
    "中文待办：明天上午十点开会",
    "emoji 🎉👩‍💻 and a combining é",
    "tab\tnewline\nreturn\r",
};

TEST_P(RobustnessTest, InjectionShapedStringsComeBackByteIdentical) {
    int n = 0;
    for (const std::string& text : hostile_strings) {
        SCOPED_TRACE(text);
        // The running index puts a fixed letter and a number before each string in ids, so every
        // id is distinct.
        std::string suffix = std::to_string(n++);
        // The string is also the user name, so it becomes the key that find_user_by_key looks up.
        UserRow user = make_user("u" + suffix + text, text);
        user.display_name = text;
        user.ai.base_url = text;
        user.ai.sealed_api_key = text;
        ASSERT_EQ(must(storage_->create_user(user)), Outcome::done);
        auto found_user = must(storage_->find_user_by_key(text));
        ASSERT_TRUE(found_user);
        EXPECT_EQ(found_user->id, user.id);
        EXPECT_EQ(found_user->display_name, text);
        EXPECT_EQ(found_user->ai.base_url, text);
        EXPECT_EQ(found_user->ai.sealed_api_key, text);

        // The same string serves as a token hash and a failed-login key. The count is exactly 1
        // because each string is a new key.
        ASSERT_EQ(must(storage_->insert_token(text, user.id, 1)), Outcome::done);
        EXPECT_EQ(must(storage_->find_token(text))->user_id, user.id);
        must(storage_->record_failed_login(text, 5));
        EXPECT_EQ(must(storage_->count_failed_logins(text, 0)), 1);

        TodoRow todo = make_todo("t" + suffix + text, user.id, 1000);
        todo.content = text;
        todo.time_text = text;
        todo.location = text;
        todo.note = text;
        todo.source_text = text;
        todo.image_ids = {"i" + suffix + text};
        // The string fills the image's content type and bytes. The image id is the one the to-do
        // refers to.
        ImageRow image{todo.image_ids[0], user.id, text, text};
        ASSERT_EQ(must(storage_->create_todos({todo}, {image})), Outcome::done);
        auto listed = must(storage_->list_todos(user.id));
        ASSERT_EQ(listed.size(), 1u);
        expect_same_todo(listed[0], todo);
        auto found_image = must(storage_->find_image(user.id, image.id));
        ASSERT_TRUE(found_image);
        EXPECT_EQ(found_image->content_type, text);
        EXPECT_EQ(found_image->bytes, text);

        TodoPatch patch;
        // The patch doubles the text, so the update must carry the whole value unchanged too.
        patch.note = std::optional<std::string>(text + text);
        EXPECT_EQ(must(storage_->update_todo(user.id, todo.id, patch, 2000)), Outcome::done);
        EXPECT_EQ(must(storage_->find_todo(user.id, todo.id))->note, text + text);
    }
    // Every row is still there: no string ended a statement early.
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(must(storage_->find_user_by_key(hostile_strings[i])));
    }
}

// Eight threads each do 40 rounds, so 320 to-dos, 320 patches and 320 failed logins are expected.
TEST_P(RobustnessTest, ConcurrentWritersAllLand) {
    must(storage_->create_user(make_user("u-alice", "alice")));
    constexpr int threads = 8;
    constexpr int per_thread = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string id = "t-" + std::to_string(t) + "-" + std::to_string(i);
                TodoRow todo = make_todo(id, "u-alice", 1000 + i);
                todo.image_ids = {"i-" + id};
                auto created =
                    storage_->create_todos({todo}, {make_image("i-" + id, "u-alice", id)});
                TodoPatch patch;
                // completed_at is set to the round number, which the final check expects to find
                // on every row.
                patch.completed_at = std::optional(static_cast<double>(i));
                auto patched = storage_->update_todo("u-alice", id, patch, 2000);
                auto counted = storage_->record_failed_login("alice", i);
                auto listed = storage_->list_todos("u-alice"); // readers alongside writers
                // A write that fails among the others (no such owner) takes none of them along.
                auto refused = storage_->create_todos({make_todo("x-" + id, "u-nobody", 1)}, {});
                // A round counts as failed if any call errs or is not done, or if the write for
                // the unknown owner does not come back as an error.
                if (!created || created.value() != Outcome::done || !patched ||
                    patched.value() != Outcome::done || !counted || !listed || refused) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    auto listed = must(storage_->list_todos("u-alice"));
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(threads * per_thread));
    for (const auto& todo : listed) {
        EXPECT_TRUE(todo.completed_at.has_value()) << todo.id;
        // Every to-do keeps exactly the one image created with it.
        EXPECT_EQ(todo.image_ids, std::vector<std::string>{"i-" + todo.id});
    }
    EXPECT_EQ(must(storage_->count_failed_logins("alice", 0)), threads * per_thread);
}

TEST_P(RobustnessTest, ReopeningMigratesNothingTwiceAndKeepsTheData) {
    must(storage_->create_user(make_user("u-alice", "alice")));
    must(storage_->create_todos({make_todo("t-1", "u-alice", 1000)}, {}));
    // Drops the fixture's engine so each round opens the database afresh. In the second round the
    // schema is already current when it opens.
    storage_.reset();
    for (int round = 0; round < 2; ++round) {
        auto reopened = must(open_engine());
        EXPECT_TRUE(must(reopened->ping()));
        EXPECT_TRUE(must(reopened->find_user("u-alice")));
        EXPECT_EQ(must(reopened->list_todos("u-alice")).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, RobustnessTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace quvira::server::testing
