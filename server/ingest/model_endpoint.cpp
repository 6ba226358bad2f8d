/*
 * Turns a model base URL into its parts, builds the chat completions URL from them, and decides,
 * by resolving the host, whether the server may call it. parse_model_url and chat_completions_url
 * only rearrange text. check_model_host resolves the host, classifies the first address as public,
 * private or link-local, and returns a PinnedHost whose resolve entry ties curl to that same
 * address. Refusals carry user-facing text; resolver failures keep the resolver's own text.
 */
#include "model_endpoint.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>

namespace quvira::server {
namespace {

// Used for every malformed URL, so the user gets the same hint whichever part failed.
const char* const bad_url = "模型接口地址无效：请填写以 http:// 或 https:// 开头的地址";

// Only letters, digits, dots, dashes and underscores are allowed: a percent-encoded or otherwise
// escaped name fails, and so does an empty host.
bool is_host_name(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// Dots are let through for forms with an embedded IPv4 tail; a zone suffix such as %eth0 fails.
bool is_ipv6_literal(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isxdigit(c) || c == ':' || c == '.';
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

AddressKind classify_v4(std::uint32_t host_order) {
    const auto in = [host_order](std::uint32_t net, int bits) {
        // The mask keeps the top bits bits: for 16 it is 0xFFFF0000, so any 169.254.x.y masks to
        // 0xA9FE0000. bits 0 is special-cased because shifting by 32 is undefined.
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (host_order & mask) == net;
    };
    if (in(0xA9FE0000, 16)) { // 169.254/16
        return AddressKind::link_local;
    }
    if (in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
        in(0x00000000, 8)) {
        return AddressKind::private_address;
    }
    return AddressKind::public_address;
}

AddressKind classify_v6(const in6_addr& address) {
    const unsigned char* b = address.s6_addr;
    static constexpr std::array<unsigned char, 12> mapped_prefix{0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
    // Bytes 0 to 11 are compared with the prefix; the last four are rebuilt most significant first
    // into the host order classify_v4 expects.
    if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), b)) {
        // An IPv4-mapped address reaches the IPv4 host it names.
        return classify_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                           std::uint32_t{b[14]} << 8 | std::uint32_t{b[15]});
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) { // fe80::/10
        return AddressKind::link_local;
    }
    const bool zero_head = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
    if ((zero_head && (b[15] == 0 || b[15] == 1)) || (b[0] & 0xfe) == 0xfc) { // ::, ::1, fc00::/7
        return AddressKind::private_address;
    }
    return AddressKind::public_address;
}

struct AddrinfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

} // namespace

Result<ModelUrl> parse_model_url(std::string_view base_url) {
    ModelUrl url;
    const auto scheme_end = base_url.find("://");
    if (scheme_end == std::string_view::npos) {
        return Result<ModelUrl>::fail(bad_url);
    }
    url.scheme = lower(base_url.substr(0, scheme_end));
    if (url.scheme != "http" && url.scheme != "https") {
        return Result<ModelUrl>::fail(bad_url);
    }
    std::string_view rest = base_url.substr(scheme_end + 3);
    // The fragment is dropped before splitting, so a '#' can never reach the host or port.
    rest = rest.substr(0, rest.find('#'));
    const auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return Result<ModelUrl>::fail("模型接口地址不能包含用户名或密码");
    }
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return Result<ModelUrl>::fail(bad_url);
        }
        // close - 1 skips the brackets: in [::1]:8080 the host is ::1 and the port text is 8080.
        url.host = authority.substr(1, close - 1);
        if (!is_ipv6_literal(url.host)) {
            return Result<ModelUrl>::fail(bad_url);
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            return Result<ModelUrl>::fail(bad_url);
        }
        port_text = after.empty() ? after : after.substr(1);
    } else {
        const auto colon = authority.find(':');
        url.host = lower(authority.substr(0, colon));
        port_text =
            colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
        if (!is_host_name(url.host)) {
            return Result<ModelUrl>::fail(bad_url);
        }
    }
    url.port = url.scheme == "https" ? 443 : 80;
    if (!port_text.empty()) {
        // A plus sign or a space fails from_chars, trailing text such as 80x fails the end check,
        // and 0, negatives or values above 65535 fail the range test.
        const auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), url.port);
        if (error != std::errc{} || end != port_text.data() + port_text.size() || url.port < 1 ||
            url.port > 65535) {
            return Result<ModelUrl>::fail(bad_url);
        }
    }
    const auto query_start = tail.find('?');
    url.path = tail.substr(0, query_start);
    if (query_start != std::string_view::npos) {
        url.query = tail.substr(query_start + 1);
    }
    // Trailing slashes are removed so that chat_completions_url never writes "//chat": a base path
    // of /v1/ becomes /v1.
    while (url.path.ends_with('/')) {
        url.path.pop_back();
    }
    return Result<ModelUrl>::ok(std::move(url));
}

std::string chat_completions_url(const ModelUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    std::string out = url.scheme + "://" + (v6 ? "[" + url.host + "]" : url.host) + ":" +
                      std::to_string(url.port) + url.path + "/chat/completions";
    if (!url.query.empty()) {
        out += "?" + url.query;
    }
    return out;
}

AddressKind classify_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return classify_v4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        return classify_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    }
    return AddressKind::link_local; // no other family is a model host
}

HostCheck check_model_host(const ModelUrl& url, bool allow_private) {
    HostCheck check;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is given, so the port plays no part in the lookup and goes only into the resolve
    // entry.
    const int status = getaddrinfo(url.host.c_str(), nullptr, &hints, &found);
    // Taken into ownership before the status check, so the list is freed on every return.
    std::unique_ptr<addrinfo, AddrinfoFree> owned(found);
    if (status != 0 || found == nullptr) {
        check.message = std::string("cannot resolve the model host: ") + gai_strerror(status);
        return check;
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = found->ai_family == AF_INET6
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
    inet_ntop(found->ai_family, raw, text.data(), text.size());
    // Only the first address is judged; the pin below makes curl use that one, so any later answer
    // from the resolver cannot matter.
    const AddressKind kind = classify_address(found->ai_addr);
    if (kind == AddressKind::link_local) {
        check.problem = HostProblem::refused;
        check.message = "模型接口地址指向链路本地地址，已拒绝，请在账号设置中更换模型接口";
        return check;
    }
    if (kind == AddressKind::private_address && !allow_private) {
        check.problem = HostProblem::refused;
        check.message =
            "模型接口地址指向本机或内网地址，本服务器不允许，请在账号设置中更换模型接口";
        return check;
    }
    const std::string address(text.data());
    const bool v6 = found->ai_family == AF_INET6;
    // An IPv6 literal is never looked up, so there is nothing to pin.
    const bool literal_v6 = url.host.find(':') != std::string::npos;
    // The entry has the form host:port:address, with an IPv6 address in brackets: a host h on port
    // 443 that resolves to an IPv6 address a gives h:443:[a].
    check.pinned = PinnedHost{literal_v6 ? std::string()
                                         : url.host + ":" + std::to_string(url.port) + ":" +
                                               (v6 ? "[" + address + "]" : address),
                              address};
    return check;
}

} // namespace quvira::server
