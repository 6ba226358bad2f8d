#pragma once

#include "pg_connection.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quvira::server::pg {

// Opens one connection; libpq's notices (such as "already exists, skipping") are not printed.
Result<ConnPtr> connect(const std::string& url);

// A bounded set of connections, opened on demand. A caller waits when all are in use; a
// connection that broke is dropped when given back, and a new one is opened in its place.
class Pool {
  public:
    Pool(std::string url, std::size_t limit) : url_(std::move(url)), limit_(limit) {}

    Result<ConnPtr> take();
    void give_back(ConnPtr connection);

  private:
    std::string url_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<ConnPtr> idle_;
    std::size_t open_ = 0;
};

} // namespace quvira::server::pg
