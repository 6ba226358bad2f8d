#include "sqlite_connection.hpp"
#include "sqlite_storage.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace quvira::server {

namespace {

std::string database_message(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

} // namespace

Result<Outcome> backup_sqlite(const std::string& db_path, const std::string& out_path) {
    using R = Result<Outcome>;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite::DbPtr source(raw);
    if (rc != SQLITE_OK) {
        return R::fail("cannot open the database " + db_path + ": " + database_message(raw));
    }
    sqlite3_busy_timeout(source.get(), 5000);

    // Written beside the target and renamed at the end, so a failed backup leaves no half file.
    std::string part_path = out_path + ".part";
    std::error_code error;
    std::filesystem::remove(part_path, error);
    raw = nullptr;
    rc = sqlite3_open_v2(part_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         nullptr);
    sqlite::DbPtr target(raw);
    if (rc != SQLITE_OK) {
        return R::fail("cannot create the backup " + part_path + ": " + database_message(raw));
    }

    // One step copies every page inside one read transaction of the source: a consistent
    // snapshot, while the server's writer goes on appending to the WAL.
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (backup == nullptr) {
        std::string message = database_message(target.get());
        target.reset();
        std::filesystem::remove(part_path, error);
        return R::fail("cannot start the backup: " + message);
    }
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        std::string message = sqlite3_errstr(rc);
        target.reset();
        std::filesystem::remove(part_path, error);
        return R::fail("backup of " + db_path + " failed: " + message);
    }
    target.reset();

    std::filesystem::rename(part_path, out_path, error);
    if (error) {
        std::string message = error.message();
        std::filesystem::remove(part_path, error);
        return R::fail("cannot write the backup " + out_path + ": " + message);
    }
    return R::ok(Outcome::done);
}

} // namespace quvira::server
