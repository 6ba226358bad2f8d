#pragma once

#include "sqlite_connection.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quvira::server::sqlite {

// A few read-only connections, opened on demand; with WAL each reads its own snapshot while the
// writer commits. A caller waits when all are busy.
class ReaderPool {
  public:
    ReaderPool(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}

    // Runs read in one read transaction (one consistent snapshot).
    template <class T> Result<T> run(const std::function<T(Connection&)>& read) {
        auto taken = take();
        if (!taken) {
            return Result<T>::fail(taken.error());
        }
        Connection& db = *taken.value();
        try {
            db.exec("BEGIN");
            T value = read(db);
            db.exec("COMMIT");
            give_back(std::move(taken.value()));
            return Result<T>::ok(std::move(value));
        } catch (const DbError& error) {
            if (db.in_transaction()) {
                db.exec_noexcept("ROLLBACK");
            }
            give_back(std::move(taken.value()));
            return Result<T>::fail(error.what());
        }
    }

    // Empties the page caches of the connections not in use.
    void release_memory();

  private:
    Result<std::unique_ptr<Connection>> take();
    void give_back(std::unique_ptr<Connection> connection);

    std::string path_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
};

} // namespace quvira::server::sqlite
