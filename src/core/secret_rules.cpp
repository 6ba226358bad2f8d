/*
 * Rules for the secret commands. An empty value means removal. A loaded secret reaches the page
 * only as well-formed UTF-8 and otherwise as "", so a missing entry and an invalid one look the
 * same.
 */
#include "secret_rules.hpp"

namespace quvira {

SecretWrite secret_write_for(std::string_view value) {
    return value.empty() ? SecretWrite::remove : SecretWrite::store;
}

std::string loaded_secret_text(std::optional<std::string_view> stored) {
    if (!stored || !is_valid_utf8(*stored)) {
        return {};
    }
    return std::string(*stored);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        char32_t code = 0;
        // The lead byte fixes how many continuation bytes follow. A stray continuation byte
        // (0x80–0xBF) or a lead of 0xF8 or above matches no branch and fails.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // Overlong forms, surrogates and values above U+10FFFF are refused. For example, C0 80
        // decodes to 0, which is below 0x80, and ED A0 80 decodes to 0xD800.
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

} // namespace quvira
