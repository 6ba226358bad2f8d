#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvira {

// "scheme://host[:port]" of an absolute URI in lower case, or nothing when the URI has no
// plain authority (user info included: such a URI never counts as the application origin).
std::optional<std::string> uri_origin(std::string_view uri);

// True when the URI belongs to the application origin.
bool is_app_uri(std::string_view uri);

// The path of a URI without its query and fragment, still percent-encoded.
std::string uri_path(std::string_view uri);

// Undoes percent-encoding; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

} // namespace quvira
