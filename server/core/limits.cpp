#include "api.hpp"
#include "router.hpp"

namespace quvira::server {
namespace {

constexpr std::size_t json_limit = 1024 * 1024;
constexpr std::size_t ingest_limit = 32u * 1024 * 1024;
constexpr std::size_t logged_path_limit = 200;

} // namespace

std::size_t body_limit(std::string_view method, std::string_view path) {
    return method == "POST" && path == "/api/ingest" ? ingest_limit : json_limit;
}

std::string log_path(std::string_view path) {
    if (auto match = match_route(path); match && !match->id.empty()) {
        return std::string(path.substr(0, path.size() - match->id.size())) + ":id";
    }
    // Anything else is shown as printable ASCII only, bounded, so a path cannot forge lines.
    std::string out;
    for (char c : path.substr(0, logged_path_limit)) {
        out += c > 0x20 && c < 0x7f ? c : '?';
    }
    if (path.size() > logged_path_limit) {
        out += "...";
    }
    return out;
}

} // namespace quvira::server
