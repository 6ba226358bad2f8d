#include "postgres_storage.hpp"
#include "storage_fixture.hpp"

#include <libpq-fe.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace quvira::server::testing {
namespace {

// Runs one statement as the superuser of the test cluster.
void run_admin(const std::string& url, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), PQfinish);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    auto status = PQresultStatus(result.get());
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << PQerrorMessage(conn.get());
}

// One number from a statement run as the superuser.
long long admin_number(const std::string& url, const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        throw std::runtime_error(PQerrorMessage(conn.get()));
    }
    return std::stoll(PQgetvalue(result.get(), 0, 0));
}

class PostgresServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* url = std::getenv("QUVIRA_TEST_DATABASE_URL");
        if (url == nullptr || *url == '\0') {
            GTEST_SKIP()
                << "QUVIRA_TEST_DATABASE_URL is not set (ctest's storage.postgres sets it)";
        }
        url_ = url;
    }
    // The same cluster, another database.
    std::string url_of(const std::string& database) const {
        return url_.substr(0, url_.rfind('/') + 1) + database;
    }
    std::string url_;
};

TEST_F(PostgresServiceTest, ProcessesStartingTogetherOnANewDatabaseMigrateItOnce) {
    run_admin(url_, "DROP DATABASE IF EXISTS quvira_fresh");
    run_admin(url_, "CREATE DATABASE quvira_fresh");
    constexpr int starters = 4;
    std::vector<Result<std::unique_ptr<Storage>>> opened;
    for (int i = 0; i < starters; ++i) {
        opened.push_back(Result<std::unique_ptr<Storage>>::fail("not started"));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < starters; ++i) {
        threads.emplace_back([&, i] { opened[i] = open_postgres_storage(url_of("quvira_fresh")); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < starters; ++i) {
        ASSERT_TRUE(opened[i]) << opened[i].error();
    }

    // Each is a server process of its own on one database: what one writes, another reads.
    Storage& first = *opened[0].value();
    Storage& second = *opened[1].value();
    must(first.create_user(make_user("u-alice", "alice")));
    must(first.insert_token("token-hash", "u-alice", 100));
    must(first.record_failed_login("alice", 100));
    EXPECT_EQ(must(second.find_token("token-hash"))->user_id, "u-alice");
    EXPECT_EQ(must(second.count_failed_logins("alice", 0)), 1);
    EXPECT_EQ(must(second.create_user(make_user("u-other", "alice"))), Outcome::conflict);
}

TEST_F(PostgresServiceTest, ConnectionsTheServerEndedAreReplaced) {
    auto storage = must(open_postgres_storage(url_));
    clear_postgres(url_);
    must(storage->create_user(make_user("u-alice", "alice")));
    // Several pooled connections, then the server ends every one of them.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { must(storage->list_todos("u-alice")); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    run_admin(url_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND pid <> pg_backend_pid()");

    EXPECT_TRUE(must(storage->find_user("u-alice")));          // a read is tried again
    EXPECT_TRUE(must(storage->list_todos("u-alice")).empty()); // so is a transaction's BEGIN
    EXPECT_EQ(must(storage->create_todos({make_todo("t-1", "u-alice", 1)}, {})), Outcome::done);
    EXPECT_EQ(must(storage->list_todos("u-alice")).size(), 1u);
}

TEST_F(PostgresServiceTest, WritesByIdDoNotReadTheOwnersListOnATableWithoutStatistics) {
    // A new database: nothing analysed yet, as on a new deployment or a table that just grew.
    run_admin(url_, "DROP DATABASE IF EXISTS quvira_plans");
    run_admin(url_, "CREATE DATABASE quvira_plans");
    const std::string url = url_of("quvira_plans");
    constexpr int count = 500;
    {
        auto storage = must(open_postgres_storage(url));
        must(storage->create_user(make_user("u-alice", "alice")));
        std::vector<TodoRow> todos;
        for (int i = 0; i < count; ++i) {
            todos.push_back(make_todo("t-" + std::to_string(i), "u-alice", i));
        }
        must(storage->create_todos(todos, {}));
    } // closing the connections publishes their statistics
    const std::string list_index_reads =
        "SELECT idx_tup_read FROM pg_stat_user_indexes WHERE indexrelname = 'todos_owner'";
    const long long before = admin_number(url, list_index_reads);
    {
        auto storage = must(open_postgres_storage(url));
        TodoPatch tick;
        tick.completed_at = 5.0;
        for (int i = 0; i < 20; ++i) {
            const std::string id = "t-" + std::to_string(i * 7);
            ASSERT_TRUE(must(storage->find_todo("u-alice", id)));
            EXPECT_EQ(must(storage->update_todo("u-alice", id, tick, 10)), Outcome::done);
            EXPECT_EQ(must(storage->delete_todo("u-alice", id, 20)), Outcome::done);
        }
    }
    // Each lookup goes through the primary key; the list index would read all 500 rows.
    EXPECT_EQ(admin_number(url, list_index_reads), before);
}

TEST_F(PostgresServiceTest, AnUnreachableServerIsAnErrorValue) {
    // The cluster's port, another host in the loopback range where nothing listens.
    std::string url = url_;
    url.replace(url.find("127.0.0.1"), 9, "127.0.0.9");
    auto opened = open_postgres_storage(url + "?connect_timeout=2");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("cannot connect"), std::string::npos) << opened.error();
    EXPECT_EQ(opened.error().find('\n'), std::string::npos) << opened.error();
}

} // namespace
} // namespace quvira::server::testing
