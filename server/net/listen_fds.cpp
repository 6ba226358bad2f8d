/*
 * Lists the descriptors systemd handed over and tells whether an address or a bound socket is on
 * the loopback network.
 */
#include "listen_fds.hpp"

#include <boost/asio/ip/address.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace quvira::server::net {

// sd_listen_fds gives a count of descriptors numbered from SD_LISTEN_FDS_START; zero or a negative
// error gives an empty list.
std::vector<int> systemd_listen_fds() {
    std::vector<int> fds;
    int count = sd_listen_fds(1);
    for (int i = 0; i < count; ++i)
        fds.push_back(SD_LISTEN_FDS_START + i);
    return fds;
}

} // namespace quvira::server::net

namespace quvira::server::net {

// A host that does not parse as a literal address, such as a name, is not loopback.
bool is_loopback_address(const std::string& host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

bool is_loopback_socket(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    if (address.ss_family == AF_INET) {
        auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

} // namespace quvira::server::net
