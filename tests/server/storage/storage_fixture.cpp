/*
 * Supports the storage tests with a self-removing temporary folder for SQLite files, a PostgreSQL
 * wipe, a fixture parameterised by engine, and builders of user, to-do and image rows filled with
 * awkward values. EngineTest::SetUp fills scratch_ or database_url_ from the parameter and then
 * opens storage_. open_engine reads whichever of the two SetUp filled, so it can only run after
 * SetUp.
 */
#include "storage_fixture.hpp"

#include "postgres_storage.hpp"
#include "sqlite_storage.hpp"

#include <cstdlib>
#include <libpq-fe.h>
#include <random>

namespace quvira::server::testing {

ScratchDir::ScratchDir() {
    std::random_device random;
    // Two random draws go into the name so that test runs at the same time are unlikely to share a
    // folder; create_directories throws if the folder cannot be made.
    path_ = std::filesystem::temp_directory_path() /
            ("quvira-storage-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

void clear_postgres(const std::string& url) {
    // The deleter closes the connection on every exit, including the throws below; PQconnectdb
    // returns an object even when connecting fails, so the status must be checked.
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(url.c_str()), PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("cannot connect: ") +
                                 PQerrorMessage(connection.get()));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        // DELETE rather than TRUNCATE: on tables this small it is much cheaper.
        PQexec(connection.get(), "DELETE FROM images; DELETE FROM todos; DELETE FROM tokens; "
                                 "DELETE FROM login_failures; DELETE FROM users"),
        PQclear);
    // PQexec runs the whole string and reports on the last statement; users are deleted last,
    // after the tables whose rows name a user.
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error(std::string("cannot empty the tables: ") +
                                 PQerrorMessage(connection.get()));
    }
}

void EngineTest::SetUp() {
    if (GetParam() == "postgres") {
        const char* url = std::getenv("QUVIRA_TEST_DATABASE_URL");
        // An empty variable counts as unset; GTEST_SKIP returns from SetUp, so storage_ stays null
        // and subclasses must check IsSkipped before using it.
        if (url == nullptr || *url == '\0') {
            GTEST_SKIP()
                << "QUVIRA_TEST_DATABASE_URL is not set (ctest's storage.postgres sets it)";
        }
        database_url_ = url;
    } else {
        scratch_ = std::make_unique<ScratchDir>();
    }
    storage_ = must(open_engine());
    // For PostgreSQL the tables are emptied after the engine opens, so each test starts with no
    // rows; a failed open has already thrown through must.
    if (GetParam() == "postgres") {
        clear_postgres(database_url_);
    }
}

Result<std::unique_ptr<Storage>> EngineTest::open_engine() {
    if (GetParam() == "postgres") {
        return open_postgres_storage(database_url_);
    }
    return open_sqlite_storage((scratch_->path() / "data" / "quvira.sqlite3").string());
}

UserRow make_user(const std::string& id, const std::string& name) {
    UserRow user;
    user.id = id;
    user.username = name;
    user.username_key = name;
    user.display_name = name + " display";
    user.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$" + id;
    // The explicit length 9 keeps the leading NUL byte, where the C-string constructor would stop,
    // so this field checks that binary bytes round trip.
    user.ai = {"https://api.x.ai/v1", "grok-4.7", std::string("\x00\x01sealed\xff", 9)};
    user.created_at = 1'700'000'000'000;
    return user;
}

TodoRow make_todo(const std::string& id, const std::string& owner_id, Millis created_at) {
    TodoRow todo;
    todo.id = id;
    todo.owner_id = owner_id;
    todo.content = "content of " + id;
    // The fractional milliseconds and the non-ASCII time text check that doubles and UTF-8 come
    // back unchanged.
    todo.time_millis = 1'760'000'000'123.5;
    todo.time_text = "明天上午十点";
    todo.location = "office";
    todo.importance = "high";
    todo.necessity = "must";
    todo.note = "note of " + id;
    todo.completed_at = std::nullopt;
    todo.source_text = "source of " + id;
    todo.created_at = created_at;
    todo.updated_at = created_at;
    return todo;
}

ImageRow make_image(const std::string& id, const std::string& owner_id, std::string bytes) {
    return ImageRow{id, owner_id, "image/png", std::move(bytes)};
}

void expect_same_todo(const TodoRow& actual, const TodoRow& expected) {
    // EXPECT rather than ASSERT reports every differing field in one run; doubles are compared
    // exactly, so they must round trip bit for bit.
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.owner_id, expected.owner_id);
    EXPECT_EQ(actual.content, expected.content);
    EXPECT_EQ(actual.time_millis, expected.time_millis);
    EXPECT_EQ(actual.time_text, expected.time_text);
    EXPECT_EQ(actual.location, expected.location);
    EXPECT_EQ(actual.importance, expected.importance);
    EXPECT_EQ(actual.necessity, expected.necessity);
    EXPECT_EQ(actual.note, expected.note);
    EXPECT_EQ(actual.completed_at, expected.completed_at);
    EXPECT_EQ(actual.source_text, expected.source_text);
    EXPECT_EQ(actual.image_ids, expected.image_ids);
    EXPECT_EQ(actual.created_at, expected.created_at);
    EXPECT_EQ(actual.updated_at, expected.updated_at);
}

} // namespace quvira::server::testing
