#pragma once

#include "checked.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server {

inline constexpr std::size_t max_image_bytes = 10u * 1024 * 1024;
inline constexpr std::size_t max_images_per_request = 20;

// "image/png", "image/jpeg", "image/gif" or "image/webp" from the leading bytes; nullopt for
// anything else.
std::optional<std::string> sniff_image_type(std::string_view bytes);

// The images of a JSON list of Base64 strings (RFC 4648 alphabet, padded; line breaks
// allowed): at most 20, each at most 10 MB, each of a known type. `field` names the list in a
// refusal.
Checked<std::vector<std::string>> decode_images(const nlohmann::json& list, std::string_view field);

// One Base64 image, checked as above.
Checked<std::string> decode_image(const std::string& base64);

} // namespace quvira::server
