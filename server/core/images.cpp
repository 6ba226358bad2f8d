/*
 * Decodes and checks Base64 images sent in JSON. decode_images walks a list, refusing any
 * non-string by its index, and hands each string to decode_image. decode_image bounds the size,
 * decodes with libsodium, and requires a type that sniff_image_type recognises.
 */
#include "images.hpp"

#include "json_body.hpp"
#include "messages.hpp"

#include <sodium.h>

namespace quvira::server {

std::optional<std::string> sniff_image_type(std::string_view bytes) {
    // starts compares a signature at an offset and is false when the bytes are too short to hold
    // it.
    auto starts = [&](std::size_t at, std::string_view magic) {
        return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
    };
    if (starts(0, "\x89PNG\r\n\x1a\n")) {
        return "image/png";
    }
    if (starts(0, "\xff\xd8\xff")) {
        return "image/jpeg";
    }
    if (starts(0, "GIF87a") || starts(0, "GIF89a")) {
        return "image/gif";
    }
    // WebP needs both a RIFF tag at offset 0 and WEBP at offset 8.
    if (starts(0, "RIFF") && starts(8, "WEBP")) {
        return "image/webp";
    }
    return std::nullopt;
}

Checked<std::string> decode_image(const std::string& base64) {
    // Refuse by the encoded size first, so a huge text is never decoded.
    if (base64.size() / 4 * 3 > max_image_bytes + max_image_bytes / 16) {
        return Refusal{413, messages::image_too_large};
    }
    std::string bytes(base64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          base64.data(), base64.size(), " \r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64.data() + base64.size()) {
        return Refusal{400, messages::bad_base64};
    }
    bytes.resize(length);
    // The exact size limit applies once the decoded length is known.
    if (bytes.size() > max_image_bytes) {
        return Refusal{413, messages::image_too_large};
    }
    if (!sniff_image_type(bytes)) {
        return Refusal{400, messages::bad_image_type};
    }
    return bytes;
}

Checked<std::vector<std::string>> decode_images(const nlohmann::json& list,
                                                std::string_view field) {
    if (!list.is_array()) {
        return wrong_type(field);
    }
    if (list.size() > max_images_per_request) {
        return Refusal{413, messages::too_many_images};
    }
    std::vector<std::string> images;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_string()) {
            return wrong_type(std::string(field) + "[" + std::to_string(i) + "]");
        }
        auto image = decode_image(list[i].get_ref<const std::string&>());
        if (!image) {
            return image.refusal();
        }
        images.push_back(std::move(image.value()));
    }
    return images;
}

} // namespace quvira::server
