/*
 * Implements WriteQueue's group commit. Each caller queues a Pending that lives on its own stack,
 * and whichever thread finds no leader at work takes up to 64 waiting writes. That thread runs
 * them through run_group without holding the mutex, then stores each result and wakes all waiters.
 * A waiter whose result is set returns, and one still queued may lead the next group. run_group
 * wraps a group in BEGIN IMMEDIATE and COMMIT, with a savepoint per write.
 */
#include "sqlite_write_queue.hpp"

#include <cstddef>
#include <string>

namespace quvira::server::sqlite {

namespace {

// Bounds how long one group holds the write lock.
constexpr std::size_t max_group = 64;

} // namespace

Result<Outcome> WriteQueue::run(Write write) {
    // The pointer queued below stays valid, because run does not return until another thread or
    // this one has set the result.
    Pending pending{std::move(write), std::nullopt};
    std::unique_lock lock(mutex_);
    waiting_.push_back(&pending);
    while (!pending.result) {
        if (leader_busy_) {
            finished_.wait(lock);
            continue;
        }
        leader_busy_ = true;
        // Example: with 100 writes waiting, the leader takes 64. If its own write was the 65th,
        // its result is still unset, so it loops and leads the next group of 36.
        std::size_t take = std::min(waiting_.size(), max_group);
        std::vector<Pending*> group(waiting_.begin(), waiting_.begin() + take);
        waiting_.erase(waiting_.begin(), waiting_.begin() + take);
        // The mutex is released while the group runs, so other threads can keep queueing.
        lock.unlock();
        auto results = run_group(group);
        lock.lock();
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i]->result = std::move(results[i]);
        }
        leader_busy_ = false;
        // Wakes both the threads whose results are now set and those still queued that must pick a
        // new leader.
        finished_.notify_all();
    }
    return std::move(*pending.result);
}

// Answers one Result per write, in group order. When the whole transaction fails, every write
// receives the same failure.
std::vector<Result<Outcome>> WriteQueue::run_group(const std::vector<Pending*>& group) {
    Connection& db = *connection_;
    std::vector<Result<Outcome>> results;
    results.reserve(group.size());
    auto fail_all = [&](const std::string& message) {
        return std::vector<Result<Outcome>>(group.size(), Result<Outcome>::fail(message));
    };
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const DbError& error) {
        return fail_all(error.what());
    }
    for (Pending* pending : group) {
        try {
            // The savepoint lets a failing write undo only its own changes, while the others in
            // the group still commit.
            db.exec("SAVEPOINT one_write");
            Outcome outcome = pending->write(db);
            // A not_found or conflict is undone but still reported as an ok Result carrying that
            // outcome.
            if (outcome != Outcome::done) {
                db.exec("ROLLBACK TO one_write");
            }
            db.exec("RELEASE one_write");
            results.push_back(Result<Outcome>::ok(outcome));
        } catch (const DbError& error) {
            // If SQLite ended the whole transaction, for example on a full disk or an I/O error,
            // nothing is committed, and every write in the group fails, including earlier ones
            // that had succeeded.
            if (!db.in_transaction()) {
                // SQLite gave up the whole transaction (disk full, I/O error): nothing committed.
                return fail_all(error.what());
            }
            try {
                // The failed write is undone to its savepoint, and the loop goes on with the rest
                // of the group.
                db.exec("ROLLBACK TO one_write");
                db.exec("RELEASE one_write");
            } catch (const DbError& inner) {
                if (db.in_transaction()) {
                    // If the savepoint cannot be undone, the whole transaction is dropped, so no
                    // partial write is left open.
                    db.exec_noexcept("ROLLBACK");
                }
                return fail_all(inner.what());
            }
            results.push_back(Result<Outcome>::fail(error.what()));
        }
    }
    try {
        db.exec("COMMIT");
    } catch (const DbError& error) {
        // A failed COMMIT may leave the transaction open, so it is rolled back before every write
        // is failed.
        if (db.in_transaction()) {
            db.exec_noexcept("ROLLBACK");
        }
        return fail_all(error.what());
    }
    return results;
}

} // namespace quvira::server::sqlite
