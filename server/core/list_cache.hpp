#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quvira::server {

// The serialized to-do lists most recently answered, one per account, each under the account's
// list version (a counter the storage raises in every transaction that changes the list). A
// list is served from here only while its account's version is still the one it was built at,
// so a write by any process sharing the database ends its use. Bounded in bytes; the least
// recently used lists go first. Safe to use from several threads.
class ListCache {
  public:
    explicit ListCache(std::size_t byte_limit) : byte_limit_(byte_limit) {}

    std::shared_ptr<const std::string> find(const std::string& user_id, std::int64_t version);
    // Keeps the list unless a list of a newer version is already kept.
    void store(const std::string& user_id, std::int64_t version,
               std::shared_ptr<const std::string> list);

  private:
    struct Entry {
        std::string user_id;
        std::int64_t version;
        std::shared_ptr<const std::string> list;
    };
    using Order = std::list<Entry>;

    void erase(Order::iterator at);

    std::size_t byte_limit_;
    std::size_t bytes_ = 0;
    std::mutex mutex_;
    Order order_; // most recently used first
    std::unordered_map<std::string, Order::iterator> by_user_;
};

} // namespace quvira::server
