#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quvira::server {

// `bytes` random bytes as URL-safe Base64 without padding: tokens (32) and ids (16).
std::string random_text(std::size_t bytes);

// What storage keeps of a token: its SHA-256, in hex.
std::string token_hash(std::string_view token);

// The token of an "Authorization: Bearer <token>" value; nullopt when it is not one.
std::optional<std::string> bearer_token(const std::string* authorization);

// An id as random_text makes them (URL-safe Base64 letters, bounded length).
bool plausible_id(std::string_view id);

} // namespace quvira::server
