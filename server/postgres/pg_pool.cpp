/*
 * Implements connect and the connection pool. open_ counts connections that exist or are being
 * opened, capped at limit_; idle_ holds ready sessions, and waiters_ queues callers in arrival
 * order. take queues behind any waiter even when a session is idle. give_back and a failed
 * open_counted pass the freed slot to the oldest waiter through hand_over before touching idle_ or
 * open_.
 */
#include "pg_pool.hpp"

namespace quvira::server::pg {

namespace {

void ignore_notice(void*, const char*) {}

} // namespace

Result<ConnPtr> connect(const std::string& url) {
    ConnPtr conn(PQconnectdb(url.c_str()));
    if (!conn) {
        return Result<ConnPtr>::fail("cannot connect to the database: out of memory");
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        // libpq's message names the host and the reason, never the password.
        std::string message = PQerrorMessage(conn.get());
        // The message is put on one line so the reason fits on one log line.
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        for (char& c : message) {
            c = c == '\n' ? ' ' : c;
        }
        return Result<ConnPtr>::fail("cannot connect to the database: " + message);
    }
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    return Result<ConnPtr>::ok(std::move(conn));
}

Result<SessionPtr> Pool::take() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty() && !idle_.empty()) {
        SessionPtr session = std::move(idle_.back());
        idle_.pop_back();
        return Result<SessionPtr>::ok(std::move(session));
    }
    if (waiters_.empty() && open_ < limit_) {
        // The slot is counted before unlocking, so concurrent callers cannot pass limit_ while
        // this one connects outside the lock.
        ++open_;
        lock.unlock();
        return open_counted();
    }
    Waiter waiter;
    waiters_.push_back(&waiter);
    // The waiter lives on this stack; hand_over removes it from the queue before setting served,
    // so no pointer to it remains after take returns.
    waiter.wake.wait(lock, [&] { return waiter.served; });
    if (waiter.session) {
        return Result<SessionPtr>::ok(std::move(waiter.session));
    }
    lock.unlock();
    return open_counted(); // handed the room of a connection that was dropped
}

// Opens a connection whose place is already counted in open_.
Result<SessionPtr> Pool::open_counted() {
    auto opened = connect(url_);
    if (!opened) {
        std::lock_guard lock(mutex_);
        SessionPtr none;
        // A failed open frees its place: the oldest waiter gets a null session and tries to open
        // one itself; with no waiter, the count drops.
        if (!hand_over(none)) {
            --open_;
        }
        return Result<SessionPtr>::fail(opened.error());
    }
    return Result<SessionPtr>::ok(std::make_unique<Session>(std::move(opened.value())));
}

bool Pool::hand_over(SessionPtr& session) {
    if (waiters_.empty()) {
        return false;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->session = std::move(session);
    next->served = true;
    next->wake.notify_one();
    return true;
}

void Pool::give_back(SessionPtr session) {
    bool healthy = PQstatus(session->handle()) == CONNECTION_OK &&
                   PQtransactionStatus(session->handle()) == PQTRANS_IDLE;
    if (!healthy) {
        // A broken session, or one left inside a transaction, is closed. A waiter then receives
        // null and opens a fresh connection in the same counted place.
        session.reset();
    }
    std::lock_guard lock(mutex_);
    if (hand_over(session)) {
        return;
    }
    if (healthy) {
        idle_.push_back(std::move(session));
    } else {
        --open_;
    }
}

void Pool::drop_idle() {
    // This is declared before the lock, so the swapped-out sessions are closed after the mutex is
    // released.
    std::vector<SessionPtr> dropped;
    std::lock_guard lock(mutex_);
    open_ -= idle_.size();
    dropped.swap(idle_);
}

} // namespace quvira::server::pg
