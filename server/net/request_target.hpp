#pragma once

#include "result.hpp"

#include <string>
#include <string_view>

namespace quvira::server::net {

// The path of an origin-form request target: the query string dropped, percent escapes
// decoded. A target not starting with "/", a bad escape or a NUL byte is an error.
Result<std::string> decode_target_path(std::string_view target);

} // namespace quvira::server::net
