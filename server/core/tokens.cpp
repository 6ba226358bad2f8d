/*
 * Makes and checks the random strings used as bearer tokens and ids. random_text encodes libsodium
 * random bytes as unpadded URL-safe Base64. bearer_token and plausible_id accept only that
 * alphabet. token_hash gives the hex SHA-256 that storage uses as a token's key.
 */
#include "tokens.hpp"

#include <sodium.h>
#include <vector>

namespace quvira::server {
namespace {

constexpr std::size_t token_bytes = 32;

bool url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

} // namespace

std::string random_text(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    randombytes_buf(random.data(), random.size());
    // The encoded length includes room for a terminating NUL, which the resize cuts off; 16 bytes
    // give 22 characters and 32 bytes give 43.
    std::string out(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), random.data(), random.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::string token_hash(std::string_view token) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

std::optional<std::string> bearer_token(const std::string* authorization) {
    if (!authorization || authorization->size() < 7) {
        return std::nullopt;
    }
    std::string scheme = authorization->substr(0, 7);
    for (char& c : scheme) {
        // Only the scheme is lowered, and only for ASCII, so "Bearer " and "BEARER " both match
        // while the token keeps its case.
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (scheme != "bearer ") {
        return std::nullopt;
    }
    std::string token = authorization->substr(7);
    const std::size_t expected =
        sodium_base64_encoded_len(token_bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1;
    if (token.size() != expected) {
        return std::nullopt;
    }
    for (char c : token) {
        if (!url_safe(c)) {
            return std::nullopt;
        }
    }
    return token;
}

bool plausible_id(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        if (!url_safe(c)) {
            return false;
        }
    }
    return true;
}

} // namespace quvira::server
