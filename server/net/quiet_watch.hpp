#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace quvira::server::net {

// Tells once when the routes have had nothing to do for a moment after some work, so what a
// burst took (allocator arenas, database page caches) can go back to the system while the
// server sits idle. enter() and leave() may be called from any thread.
class QuietWatch {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    QuietWatch(Strand strand, std::chrono::milliseconds after, std::function<void()> on_quiet)
        : strand_(std::move(strand)), timer_(strand_), after_(after),
          on_quiet_(std::move(on_quiet)) {}

    void enter() { busy_.fetch_add(1); }
    void leave();
    // On the strand: nothing more is reported.
    void stop();

  private:
    void arm();

    Strand strand_;
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds after_;
    std::function<void()> on_quiet_;
    std::atomic<std::size_t> busy_{0};
    bool stopped_ = false; // on the strand only
};

} // namespace quvira::server::net
