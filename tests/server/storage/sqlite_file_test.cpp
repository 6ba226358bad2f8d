/*
 * Tests specific to SQLite storage on a file in a ScratchDir. They cover an online backup taken
 * while another thread writes, releasing page caches, error values for missing, invalid or
 * unreachable files, refusal of a newer schema version, upgrading a first-version schema with its
 * rows, and write-ahead log mode. Several tests open the file directly through the sqlite3 C API
 * to change or read what the storage wrote. In the schema tests, the storage is closed in an inner
 * block before that edit.
 */
#include "sqlite_storage.hpp"
#include "storage_fixture.hpp"

#include <atomic>
#include <fstream>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace quvira::server::testing {
namespace {

// Every test keeps its database under this one file name inside its own scratch folder.
std::string database_in(const ScratchDir& scratch) {
    return (scratch.path() / "quvira.sqlite3").string();
}

TEST(SqliteFileTest, BackupWhileAnotherThreadWritesHoldsEverythingCommittedBefore) {
    ScratchDir scratch;
    auto storage = must(open_sqlite_storage(database_in(scratch)));
    must(storage->create_user(make_user("u-alice", "alice")));
    constexpr int before = 300;
    for (int i = 0; i < before; ++i) {
        TodoRow todo = make_todo("before-" + std::to_string(i), "u-alice", i);
        todo.image_ids = {"i-" + todo.id};
        // Each image's bytes are its to-do's id, so "i-before-7" holds "before-7", as checked at
        // the end.
        must(storage->create_todos({todo}, {make_image("i-" + todo.id, "u-alice", todo.id)}));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        // The loop is bounded at 5000 and ends early once stop is set after the backup.
        for (int i = 0; i < 5000 && !stop; ++i) {
            TodoRow todo = make_todo("during-" + std::to_string(i), "u-alice", 100'000 + i);
            if (storage->create_todos({todo}, {})) {
                ++written;
            }
        }
    });
    // Waits until 20 writes have committed, so the backup runs while writes continue, and those 20
    // must be in the copy.
    while (written < 20) {
        std::this_thread::yield();
    }
    std::string copy_path = (scratch.path() / "copy" / "backup.sqlite3").string();
    // The copy goes into a subfolder created first.
    std::filesystem::create_directories(scratch.path() / "copy");
    auto backed_up = backup_sqlite(database_in(scratch), copy_path);
    stop = true;
    writer.join();
    // The writer is joined before this assertion. A failing ASSERT returns, and destroying a
    // still-joinable std::thread would terminate the program.
    ASSERT_TRUE(backed_up) << backed_up.error();

    auto copy = must(open_sqlite_storage(copy_path));
    auto listed = must(copy->list_todos("u-alice"));
    int found_before = 0;
    for (const auto& todo : listed) {
        if (todo.id.starts_with("before-")) {
            ++found_before;
            EXPECT_EQ(todo.image_ids, std::vector<std::string>{"i-" + todo.id});
        }
    }
    EXPECT_EQ(found_before, before);
    // At least 300 + 20 to-dos must be copied. Writes that landed during the backup may or may not
    // be included.
    EXPECT_GE(listed.size(), static_cast<std::size_t>(before + 20));
    EXPECT_EQ(must(copy->find_image("u-alice", "i-before-7"))->bytes, "before-7");
    // No file with the copy's name plus ".part" is left after a successful backup.
    EXPECT_FALSE(std::filesystem::exists(copy_path + ".part"));
}

TEST(SqliteFileTest, ReleasingMemoryEmptiesThePageCaches) {
    ScratchDir scratch;
    auto storage = must(open_sqlite_storage(database_in(scratch)));
    must(storage->create_user(make_user("u-alice", "alice")));
    std::vector<TodoRow> todos;
    for (int i = 0; i < 3000; ++i) {
        todos.push_back(make_todo("t-" + std::to_string(i), "u-alice", i));
    }
    must(storage->create_todos(todos, {}));
    ASSERT_EQ(must(storage->list_todos("u-alice")).size(), 3000u); // the reader caches the pages

    const auto cached = sqlite3_memory_used();
    storage->release_memory();
    const auto released = sqlite3_memory_used();
    // The pages the writer and the reader held were most of SQLite's memory (about 1 MB).
    EXPECT_LT(released, cached / 4) << cached << " before, " << released << " after";
    EXPECT_EQ(must(storage->list_todos("u-alice")).size(), 3000u); // and still work
}

TEST(SqliteFileTest, BackupOfAMissingDatabaseIsAnErrorValue) {
    ScratchDir scratch;
    auto result = backup_sqlite((scratch.path() / "absent.sqlite3").string(),
                                (scratch.path() / "out.sqlite3").string());
    ASSERT_FALSE(result);
    // The error names the missing file, and no output file is created.
    EXPECT_NE(result.error().find("absent.sqlite3"), std::string::npos) << result.error();
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "out.sqlite3"));
}

TEST(SqliteFileTest, UnusableFilesAndFoldersAreErrorValuesWithOneMessage) {
    ScratchDir scratch;
    auto garbage = scratch.path() / "garbage.sqlite3";
    // 8192 'x' bytes form a file that is not an SQLite database.
    std::ofstream(garbage) << std::string(8192, 'x');
    auto blocker = scratch.path() / "plain-file";
    std::ofstream(blocker) << "not a folder";

    struct Case {
        const char* name;
        std::string path;
    };
    for (const Case& c :
         {Case{"not a database", garbage.string()}, Case{"a folder", scratch.path().string()},
          Case{"folder cannot be made", (blocker / "sub" / "db.sqlite3").string()}}) {
        SCOPED_TRACE(c.name);
        auto opened = open_sqlite_storage(c.path);
        ASSERT_FALSE(opened);
        EXPECT_FALSE(opened.error().empty());
        // Each failure gives a non-empty message on a single line.
        EXPECT_EQ(opened.error().find('\n'), std::string::npos) << opened.error();
    }
}

TEST(SqliteFileTest, ADatabaseFromANewerSchemaIsRefused) {
    ScratchDir scratch;
    { auto storage = must(open_sqlite_storage(database_in(scratch))); }
    // The storage opened above has created the schema and been closed, so this raw connection can
    // change the file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database_in(scratch).c_str(), &raw), SQLITE_OK);
    // user_version holds the schema version. 999 is above what the storage accepts, and the
    // refusal must name it.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    auto opened = open_sqlite_storage(database_in(scratch));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("999"), std::string::npos) << opened.error();
}

TEST(SqliteFileTest, ADatabaseOfTheFirstSchemaIsUpgradedKeepingItsRows) {
    ScratchDir scratch;
    {
        auto storage = must(open_sqlite_storage(database_in(scratch)));
        must(storage->create_user(make_user("u-alice", "alice")));
        must(storage->insert_token("tok", "u-alice", 1));
        must(storage->create_todos({make_todo("t-1", "u-alice", 1000)}, {}));
    }
    // Back to the first schema, as a database written by the first release.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database_in(scratch).c_str(), &raw), SQLITE_OK);
    // Removing the list_version column and setting the version to 1 returns the file to the first
    // schema.
    ASSERT_EQ(sqlite3_exec(raw,
                           "ALTER TABLE users DROP COLUMN list_version; PRAGMA user_version = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    auto storage = must(open_sqlite_storage(database_in(scratch)));
    auto token = must(storage->find_token("tok"));
    // After the upgrade the token reports list_version 0. Deleting a to-do then raises it to 1.
    ASSERT_TRUE(token && token->list_version);
    EXPECT_EQ(*token->list_version, 0);
    EXPECT_EQ(must(storage->list_todos("u-alice")).size(), 1u);
    must(storage->delete_todo("u-alice", "t-1", 2000));
    EXPECT_EQ(must(storage->find_token("tok"))->list_version, 1);
}

TEST(SqliteFileTest, TheFileIsInWriteAheadLogMode) {
    ScratchDir scratch;
    auto storage = must(open_sqlite_storage(database_in(scratch)));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database_in(scratch).c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // journal_mode is stored in the file, so a second connection sees "wal" set by the storage.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
}

} // namespace
} // namespace quvira::server::testing
