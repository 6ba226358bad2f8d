#pragma once

#include <string>
#include <string_view>

namespace quvira {

// The content-policy hash source of a script: "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string script_hash_source(std::string_view bytes);

} // namespace quvira
