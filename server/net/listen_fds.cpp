#include "listen_fds.hpp"

#include <systemd/sd-daemon.h>

namespace quvira::server::net {

std::vector<int> systemd_listen_fds() {
    std::vector<int> fds;
    int count = sd_listen_fds(1);
    for (int i = 0; i < count; ++i)
        fds.push_back(SD_LISTEN_FDS_START + i);
    return fds;
}

} // namespace quvira::server::net
