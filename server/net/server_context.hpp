#pragma once

#include "connection_registry.hpp"
#include "quiet_watch.hpp"
#include "server_options.hpp"

#include <boost/asio/thread_pool.hpp>
#include <string_view>

namespace quvira::server::net {

// What every connection of one server shares; it outlives them all.
struct ServerContext {
    Hooks hooks;
    ServerOptions options;
    boost::asio::thread_pool& workers;
    ConnectionRegistry& registry;
    QuietWatch& quiet;

    void log(std::string_view line) const;
};

} // namespace quvira::server::net
