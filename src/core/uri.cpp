#include "uri.hpp"

#include "identity.hpp"

#include <cctype>

namespace quvira {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<std::string> uri_origin(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || uri.substr(colon + 1, 2) != "//") {
        return std::nullopt;
    }
    const auto scheme = uri.substr(0, colon);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    const auto rest = uri.substr(colon + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    return lower(scheme) + "://" + lower(authority);
}

bool is_app_uri(std::string_view uri) {
    const auto origin = uri_origin(uri);
    return origin && *origin == app_origin;
}

std::string uri_path(std::string_view uri) {
    auto rest = uri;
    if (const auto colon = rest.find(':');
        colon != std::string_view::npos && rest.substr(colon + 1, 2) == "//") {
        rest = rest.substr(colon + 3);
        const auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoding takes a single pass, so "%2541" gives "%41" rather than "A". Decoded bytes may
        // be any value, including "/" or NUL.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace quvira
