#pragma once

#include "http_message.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quvira::server::net {

// What the network layer asks of the routes; it knows nothing else about them.
struct Hooks {
    std::function<HttpResponse(const HttpRequest&)> handle;
    std::function<HttpResponse(const HttpRequest&, int, std::string_view)> refuse;
    std::function<std::size_t(std::string_view, std::string_view)> body_limit;
    std::function<std::string(std::string_view)> log_path;
    // Run on a worker once no route has run for quiet_after, after some have: a burst's memory
    // can go back to the system. May be empty.
    std::function<void()> quiet;
};

using Millis = std::chrono::milliseconds;

struct ServerOptions {
    Millis header_timeout{10'000}; // first byte of a request to the end of its header
    Millis idle_timeout{60'000};   // waiting for the next request on a kept-alive connection
    Millis body_timeout{60'000};   // end of the header to the end of the body
    Millis write_timeout{60'000};  // writing one answer
    Millis shutdown_grace{10'000}; // in-flight requests may finish this long after stop()
    Millis linger_timeout{2'000};  // draining unread input before a refusal's close
    Millis quiet_after{500};       // no route running this long: hooks.quiet
    std::size_t max_connections = 4096;
    std::size_t max_per_address = 256;
    // Loopback peers (a reverse proxy on this machine, its own users) count only in the
    // total: behind a proxy every client shares one loopback address.
    bool loopback_address_cap = false;
    std::size_t max_header_bytes = 16 * 1024;
    unsigned io_threads = 2;
    unsigned worker_threads = 0;  // 0: four per core
    bool stop_on_signals = false; // SIGINT and SIGTERM begin a graceful stop
    std::string tls_cert_file;    // both set: HTTPS; both empty: plain HTTP
    std::string tls_key_file;
    std::function<void(std::string_view)> log; // one access-log line; empty: stderr
};

} // namespace quvira::server::net
