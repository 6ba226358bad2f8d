#pragma once

#include <deque>
#include <functional>
#include <memory>

namespace quvira {

// Runs asynchronous jobs one after another in the order they were pushed. A job gets a
// `done` function and calls it once when its work has ended; further calls are ignored.
class SerialQueue {
  public:
    using Done = std::function<void()>;
    using Job = std::function<void(Done)>;

    SerialQueue() = default;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    void push(Job job);
    bool idle() const { return !running_ && jobs_.empty(); }

  private:
    void run_next();

    std::deque<Job> jobs_;
    bool running_ = false;
    bool in_run_loop_ = false;
    // Lets a late `done` see that the queue is gone.
    std::shared_ptr<SerialQueue*> self_ = std::make_shared<SerialQueue*>(this);
};

} // namespace quvira
