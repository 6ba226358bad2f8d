#include "quiet_watch.hpp"

#include <boost/asio/post.hpp>

namespace quvira::server::net {

void QuietWatch::leave() {
    if (busy_.fetch_sub(1) == 1) {
        boost::asio::post(strand_, [this] { arm(); });
    }
}

void QuietWatch::stop() {
    stopped_ = true;
    timer_.cancel();
}

// Each time the last route ends the wait starts over, so a steady trickle of requests is not
// interrupted; the report comes only after a full quiet interval.
void QuietWatch::arm() {
    if (stopped_ || busy_.load() != 0) {
        return;
    }
    timer_.expires_after(after_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped_ && busy_.load() == 0) {
            on_quiet_();
        }
    });
}

} // namespace quvira::server::net
