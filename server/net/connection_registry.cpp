/*
 * Counts open connections overall and per address, and hands out RAII slots whose destruction
 * releases the counts. A slot is created by `admit`, and its connection is later registered by id
 * through `attach`. `finish_all` and `abort_all` act on every connection that is still alive. Once
 * `finish_all` has run, the release that brings the total to zero fires the callback set with
 * `on_drained`, exactly once. All shared state is guarded by `mutex_`.
 */
#include "connection_registry.hpp"

#include <utility>
#include <vector>

namespace quvira::server::net {

ConnectionSlot::ConnectionSlot(ConnectionRegistry* registry, std::string address, bool per_address,
                               std::uint64_t id)
    : registry_(registry), address_(std::move(address)), per_address_(per_address), id_(id) {}

// Clearing `other.registry_` means that only the moved-to slot releases its counts.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), address_(std::move(other.address_)),
      per_address_(other.per_address_), id_(other.id_) {}

ConnectionSlot::~ConnectionSlot() {
    if (registry_)
        registry_->release(address_, per_address_, id_);
}

ConnectionRegistry::ConnectionRegistry(std::size_t max_total, std::size_t max_per_address)
    : max_total_(max_total), max_per_address_(max_per_address) {}

// The total is raised before the per-address check. A slot refused over the address cap still
// carries this id and the total, and its `per_address` flag is false. When that slot dies, only
// the total is lowered, matching the map, which was never raised. For example, with a cap of 2 and
// an address already at 2, the map stays at 2.
ConnectionRegistry::Admitted ConnectionRegistry::admit(const std::string& address,
                                                       bool capped_address) {
    std::lock_guard lock(mutex_);
    // No count is taken here, so this rejection has nothing to release later.
    if (total_ >= max_total_)
        return {Admission::over_total_cap, {}};
    ++total_;
    auto id = next_id_++;
    if (!capped_address)
        return {Admission::accepted, ConnectionSlot(this, address, false, id)};
    auto found = per_address_.find(address);
    if (found != per_address_.end() && found->second >= max_per_address_)
        return {Admission::over_address_cap, ConnectionSlot(this, address, false, id)};
    ++per_address_[address];
    return {Admission::accepted, ConnectionSlot(this, address, true, id)};
}

// The registry stores a weak_ptr, so it never keeps a connection alive.
void ConnectionRegistry::attach(std::uint64_t id, std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    connections_[id] = std::move(connection);
}

void ConnectionRegistry::release(const std::string& address, bool per_address, std::uint64_t id) {
    std::function<void()> drained;
    {
        std::lock_guard lock(mutex_);
        --total_;
        connections_.erase(id);
        if (per_address) {
            auto found = per_address_.find(address);
            // The entry is erased when its count reaches zero, so the map holds only addresses
            // with open connections.
            if (found != per_address_.end() && --found->second == 0)
                per_address_.erase(found);
        }
        // `std::exchange` empties `drained_` so the callback cannot fire twice, and it is invoked
        // after the lock is released.
        if (finishing_ && total_ == 0)
            drained = std::exchange(drained_, nullptr);
    }
    if (drained)
        drained();
}

void ConnectionRegistry::finish_all() {
    std::vector<std::shared_ptr<Connection>> open;
    std::function<void()> drained;
    {
        std::lock_guard lock(mutex_);
        // Setting this flag makes any later release that reaches zero fire the drained callback.
        // If nothing is open now, the callback fires here instead.
        finishing_ = true;
        for (auto& [id, weak] : connections_)
            if (auto connection = weak.lock())
                open.push_back(std::move(connection));
        if (total_ == 0)
            drained = std::exchange(drained_, nullptr);
    }
    // `finish` is called outside the lock on shared_ptrs taken under it, so a connection that
    // releases its slot during this call does not find `mutex_` held.
    for (auto& connection : open)
        connection->finish();
    if (drained)
        drained();
}

void ConnectionRegistry::abort_all() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, weak] : connections_)
            if (auto connection = weak.lock())
                open.push_back(std::move(connection));
    }
    // The same pattern as in `finish_all` is used, but `finishing_` is left unset, so aborting
    // alone never triggers the drained callback.
    for (auto& connection : open)
        connection->abort();
}

// A later call replaces an earlier callback that has not yet fired.
void ConnectionRegistry::on_drained(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    drained_ = std::move(callback);
}

std::size_t ConnectionRegistry::open() const {
    std::lock_guard lock(mutex_);
    return total_;
}

} // namespace quvira::server::net
