#pragma once

#include "pg_connection.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace quvira::server::pg {

// Opens one connection; libpq's notices (such as "already exists, skipping") are not printed.
Result<ConnPtr> connect(const std::string& url);

// A bounded set of connections, opened on demand. A caller waits when all are in use, and
// waiting callers are served first come, first served, so none starves under load. A connection
// that broke is dropped when given back, and a new one is opened in its place.
class Pool {
  public:
    Pool(std::string url, std::size_t limit) : url_(std::move(url)), limit_(limit) {}

    Result<SessionPtr> take();
    void give_back(SessionPtr session);
    // Closes the idle connections, after one of them turned out to be broken.
    void drop_idle();

  private:
    // A caller waiting for a connection: it is handed one, or the right to open one.
    struct Waiter {
        std::condition_variable wake;
        bool served = false;
        SessionPtr session;
    };
    // Passes a free slot (a connection, or room for a new one) to the oldest waiter, if any.
    bool hand_over(SessionPtr& session);
    Result<SessionPtr> open_counted();

    std::string url_;
    std::size_t limit_;
    std::mutex mutex_;
    std::deque<Waiter*> waiters_;
    std::vector<SessionPtr> idle_;
    std::size_t open_ = 0;
};

} // namespace quvira::server::pg
