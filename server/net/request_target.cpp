/*
 * Extracts and percent-decodes the path of a request target.
 */
#include "request_target.hpp"

#include <optional>

namespace quvira::server::net {
namespace {

// Maps one hex digit of either case to its value 0 to 15; anything else has no value.
std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

} // namespace

Result<std::string> decode_target_path(std::string_view target) {
    // Only what comes before the first ? or # is decoded.
    auto path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.front() != '/')
        return Result<std::string>::fail("the request target is not a path");
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // An escape needs two more characters; when i + 2 passes the end both digits count as
            // missing, so a trailing %4 fails.
            auto high = i + 2 < path.size() ? hex_value(path[i + 1]) : std::nullopt;
            auto low = i + 2 < path.size() ? hex_value(path[i + 2]) : std::nullopt;
            if (!high || !low)
                return Result<std::string>::fail("bad percent escape in the path");
            // E.g. %41 gives 4 * 16 + 1 = 65, an A; a decoded %2F becomes a slash like any other
            // in the result.
            c = static_cast<char>(*high * 16 + *low);
            i += 2;
        }
        // Checked after decoding, so %00 is refused as well as a raw NUL.
        if (c == '\0')
            return Result<std::string>::fail("NUL byte in the path");
        decoded.push_back(c);
    }
    return Result<std::string>::ok(std::move(decoded));
}

} // namespace quvira::server::net
