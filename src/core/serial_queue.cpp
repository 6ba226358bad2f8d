#include "serial_queue.hpp"

namespace quvira {

SerialQueue::~SerialQueue() {
    *self_ = nullptr;
}

void SerialQueue::push(Job job) {
    jobs_.push_back(std::move(job));
    run_next();
}

void SerialQueue::run_next() {
    // A job that finishes at once calls done inside job(); the loop picks up the next one
    // instead of recursing.
    if (in_run_loop_) {
        return;
    }
    in_run_loop_ = true;
    while (!running_ && !jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        auto finished = std::make_shared<bool>(false);
        std::weak_ptr<SerialQueue*> weak = self_;
        job([weak, finished] {
            auto self = weak.lock();
            if (*finished || !self || !*self) {
                return;
            }
            *finished = true;
            (*self)->running_ = false;
            (*self)->run_next();
        });
    }
    in_run_loop_ = false;
}

} // namespace quvira
