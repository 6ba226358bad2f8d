#pragma once

#include "command_call.hpp"
#include "serial_queue.hpp"

#include <functional>
#include <string>

namespace quvira {

// The secrets of the page in the Secret Service, one item per name. Calls take effect in the
// order they are made; every call runs asynchronously and answers exactly once.
class SecretStore {
  public:
    using Reply = std::function<void(CommandOutcome)>;

    // `on_busy(true)` when work starts, `on_busy(false)` when the last queued call ended, so
    // the application can stay alive until pending writes are done.
    explicit SecretStore(std::function<void(bool)> on_busy = {}) : on_busy_(std::move(on_busy)) {}

    // Starts connecting to the Secret Service, so the page's first call does not wait for it.
    // A failure is only logged; it shows again on the first real call.
    static void connect_early();

    // Answers the stored text, or "" when nothing usable is stored or the store fails.
    void load(std::string name, Reply reply);
    // An empty value deletes; answers null, or an error text when the store refuses.
    void store(std::string name, std::string value, Reply reply);

  private:
    void enqueue(SerialQueue::Job job);

    SerialQueue queue_;
    std::function<void(bool)> on_busy_;
    bool busy_ = false;
};

} // namespace quvira
