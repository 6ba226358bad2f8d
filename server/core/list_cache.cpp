/*
 * Keeps the entries in order_, a recency list, while by_user_ maps each user to its list node so
 * lookup is constant time. find moves a hit to the front. store pushes at the front and then
 * evicts from the back until bytes_ fits the limit. erase is the one place where both containers
 * and bytes_ change, and it is always called with mutex_ held.
 */
#include "list_cache.hpp"

namespace quvira::server {

std::shared_ptr<const std::string> ListCache::find(const std::string& user_id,
                                                   std::int64_t version) {
    std::lock_guard lock(mutex_);
    auto found = by_user_.find(user_id);
    if (found == by_user_.end()) {
        return nullptr;
    }
    auto at = found->second;
    // A kept entry older than the one asked for is useless and is dropped. A newer one means the
    // caller holds a stale version, so it is kept.
    if (at->version != version) {
        // Only the storage's current version will be asked for again.
        if (at->version < version) {
            erase(at);
        }
        return nullptr;
    }
    order_.splice(order_.begin(), order_, at);
    return at->list;
}

void ListCache::store(const std::string& user_id, std::int64_t version,
                      std::shared_ptr<const std::string> list) {
    // A list larger than the whole limit is never kept. Because of this, the eviction loop below
    // cannot evict the entry it has just added.
    if (!list || list->size() > byte_limit_) {
        return;
    }
    std::lock_guard lock(mutex_);
    auto found = by_user_.find(user_id);
    if (found != by_user_.end()) {
        if (found->second->version >= version) {
            // An equal version is not replaced, since the list built at that version is the same.
            return;
        }
        erase(found->second);
    }
    bytes_ += list->size();
    order_.push_front(Entry{user_id, version, std::move(list)});
    by_user_.emplace(user_id, order_.begin());
    while (bytes_ > byte_limit_) {
        erase(std::prev(order_.end()));
    }
}

void ListCache::erase(Order::iterator at) {
    // by_user_ is erased using the node's own user_id, so this has to happen before the node is
    // destroyed.
    bytes_ -= at->list->size();
    by_user_.erase(at->user_id);
    order_.erase(at);
}

} // namespace quvira::server
