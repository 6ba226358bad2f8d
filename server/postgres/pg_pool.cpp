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

Result<ConnPtr> Pool::take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
    if (!idle_.empty()) {
        ConnPtr conn = std::move(idle_.back());
        idle_.pop_back();
        return Result<ConnPtr>::ok(std::move(conn));
    }
    ++open_;
    lock.unlock();
    auto opened = connect(url_);
    if (!opened) {
        lock.lock();
        --open_;
        freed_.notify_one();
    }
    return opened;
}

void Pool::give_back(ConnPtr connection) {
    bool healthy = PQstatus(connection.get()) == CONNECTION_OK &&
                   PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
    std::lock_guard lock(mutex_);
    if (healthy) {
        idle_.push_back(std::move(connection));
    } else {
        --open_;
    }
    freed_.notify_one();
}

} // namespace quvira::server::pg
