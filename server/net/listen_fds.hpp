#pragma once

#include <vector>

namespace quvira::server::net {

// The listening sockets systemd passed to this process (socket activation), or none.
// Clears LISTEN_FDS and LISTEN_PID so children do not take them too.
std::vector<int> systemd_listen_fds();

} // namespace quvira::server::net
