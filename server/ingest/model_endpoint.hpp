#pragma once

#include "result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace quvira::server {

// The parts of a model base URL that decide where a request goes.
struct ModelUrl {
    std::string scheme; // "http" or "https"
    std::string host;   // without brackets for an IPv6 literal
    int port = 0;
    std::string path;  // without a trailing "/"
    std::string query; // without the "?"
};

// Only http and https, no user name or password in the URL.
Result<ModelUrl> parse_model_url(std::string_view base_url);

// The URL of the chat completions call of a base URL.
std::string chat_completions_url(const ModelUrl& url);

enum class AddressKind { public_address, private_address, link_local };

// Link-local is never a model host; loopback, private and unspecified addresses only when the
// server allows them.
AddressKind classify_address(const sockaddr* address);

// A checked address, written for CURLOPT_RESOLVE ("host:port:address"), so the request goes
// to this address and no other a second DNS answer might name.
struct PinnedHost {
    std::string resolve_entry;
    std::string address; // numeric, for logs and tests
};

enum class HostProblem { unresolved, refused };

struct HostCheck {
    std::optional<PinnedHost> pinned;
    HostProblem problem = HostProblem::unresolved;
    std::string message; // refused: the text the user sees; unresolved: what the resolver said
};

// Resolves the host and checks the first address it gives against the policy.
HostCheck check_model_host(const ModelUrl& url, bool allow_private);

} // namespace quvira::server
