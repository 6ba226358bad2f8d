#pragma once

#include "sqlite_connection.hpp"
#include "storage.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quvira::server::sqlite {

// The one writing connection, shared by every thread through a group commit: whoever finds the
// connection free runs every write waiting at that moment in one transaction, each write inside
// its own savepoint, and answers them all after the one COMMIT (one fsync for the group).
// A write that fails or answers other than done is rolled back to its savepoint alone.
class WriteQueue {
  public:
    using Write = std::function<Outcome(Connection&)>;

    explicit WriteQueue(std::unique_ptr<Connection> connection)
        : connection_(std::move(connection)) {}

    Result<Outcome> run(Write write);

  private:
    struct Pending {
        Write write;
        std::optional<Result<Outcome>> result;
    };
    std::vector<Result<Outcome>> run_group(const std::vector<Pending*>& group);

    std::unique_ptr<Connection> connection_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Pending*> waiting_;
    bool leader_busy_ = false;
};

} // namespace quvira::server::sqlite
