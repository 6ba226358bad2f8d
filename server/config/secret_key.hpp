#pragma once

#include "result.hpp"

#include <cstddef>
#include <string>

namespace quvira::server {

inline constexpr std::size_t secret_key_size = 32;

// A key given as text: 64 hex digits or base64 of exactly 32 bytes.
Result<std::string> decode_secret_key(const std::string& text);

// The key kept in a file of 32 raw bytes; created with fresh random bytes and mode 0600 when
// missing. A file of another size, or one others may read, is an error.
Result<std::string> load_or_create_secret_key(const std::string& path);

// Creates the folder (and its parents) when missing; a folder made here gets mode 0700.
Result<bool> ensure_private_directory(const std::string& path);

} // namespace quvira::server
