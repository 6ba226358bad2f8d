#pragma once

#include "result.hpp"
#include "server_options.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quvira::server::net {

struct BoundEndpoint {
    std::string address;
    std::uint16_t port = 0;
};

// A generic HTTP/1.1 server: a couple of I/O threads move bytes and enforce deadlines and
// limits; each parsed request runs on a worker pool through Hooks::handle.
class HttpServer {
  public:
    // Fails when the TLS files cannot be loaded.
    static Result<std::unique_ptr<HttpServer>> create(Hooks hooks, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Both before run(). Binds every address the host names; port 0 picks a free port.
    Result<std::vector<BoundEndpoint>> listen(const std::string& host, std::uint16_t port);
    // Takes over a socket that is already listening (from systemd, for instance).
    Result<BoundEndpoint> adopt(int fd);

    // Serves until stop() or a signal, then lets in-flight requests finish and returns.
    void run();
    // Safe from any thread, before or during run().
    void stop();

  private:
    struct Impl;
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether this machine can bind the IPv6 loopback address at all.
bool ipv6_loopback_available();

} // namespace quvira::server::net
