#pragma once

#include <string>
#include <vector>

namespace quvira::server::net {

// The listening sockets systemd passed to this process (socket activation), or none.
// Clears LISTEN_FDS and LISTEN_PID so children do not take them too.
std::vector<int> systemd_listen_fds();

// Whether a literal address or a bound socket is on the loopback network; a name is not.
bool is_loopback_address(const std::string& host);
bool is_loopback_socket(int fd);

} // namespace quvira::server::net
