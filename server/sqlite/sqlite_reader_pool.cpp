/*
 * Lends read-only connections, up to limit_ open at once. take reuses an idle one or opens a new
 * one, and give_back returns it and wakes one waiter. open_ counts connections lent or idle.
 */
#include "sqlite_reader_pool.hpp"

namespace quvira::server::sqlite {

Result<std::unique_ptr<Connection>> ReaderPool::take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
    if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return Result<std::unique_ptr<Connection>>::ok(std::move(connection));
    }
    // The slot is reserved before unlocking, so callers opening at the same time cannot pass
    // limit_. On failure it is released, and a waiter is woken to try.
    ++open_;
    lock.unlock();
    auto opened = Connection::open(path_, false);
    if (!opened) {
        lock.lock();
        --open_;
        freed_.notify_one();
    }
    return opened;
}

void ReaderPool::give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
    freed_.notify_one();
}

void ReaderPool::release_memory() {
    std::lock_guard lock(mutex_);
    for (const auto& connection : idle_) {
        sqlite3_db_release_memory(connection->handle());
    }
}

} // namespace quvira::server::sqlite
