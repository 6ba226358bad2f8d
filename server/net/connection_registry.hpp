#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quvira::server::net {

// What the server can ask of an open connection when it stops.
class Connection {
  public:
    virtual ~Connection() = default;
    // Close now if waiting for a request; otherwise close after the current answer.
    virtual void finish() = 0;
    // Close now, whatever is in progress.
    virtual void abort() = 0;
};

class ConnectionRegistry;

// A connection's place in the counts, given back when the slot is destroyed.
class ConnectionSlot {
  public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionRegistry* registry, std::string address, bool per_address,
                   std::uint64_t id);
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot();

    std::uint64_t id() const { return id_; }

  private:
    ConnectionRegistry* registry_ = nullptr;
    std::string address_;
    bool per_address_ = false;
    std::uint64_t id_ = 0;
};

enum class Admission { accepted, over_address_cap, over_total_cap };

// Counts open connections in all and per remote address, and reaches them at stop.
class ConnectionRegistry {
  public:
    ConnectionRegistry(std::size_t max_total, std::size_t max_per_address);

    struct Admitted {
        Admission admission;
        ConnectionSlot slot; // empty when over the total cap
    };
    // Over the per-address cap the connection still counts in the total, so that its
    // refusal can be written; over the total cap it gets no slot. Without capped_address,
    // the connection counts in the total only.
    Admitted admit(const std::string& address, bool capped_address);
    void attach(std::uint64_t id, std::weak_ptr<Connection> connection);

    void finish_all();
    void abort_all();
    // Called once, without the lock, when the last connection goes after finish_all().
    void on_drained(std::function<void()> callback);
    std::size_t open() const;

  private:
    friend class ConnectionSlot;
    void release(const std::string& address, bool per_address, std::uint64_t id);

    mutable std::mutex mutex_;
    std::size_t max_total_;
    std::size_t max_per_address_;
    std::size_t total_ = 0;
    std::uint64_t next_id_ = 1;
    bool finishing_ = false;
    std::unordered_map<std::string, std::size_t> per_address_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::function<void()> drained_;
};

} // namespace quvira::server::net
