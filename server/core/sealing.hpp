#pragma once

#include "result.hpp"

#include <string>
#include <string_view>

namespace quvira::server {

// Seals model keys at rest: libsodium secretbox (XSalsa20-Poly1305) with a random nonce, kept
// as Base64 of nonce + ciphertext so either engine stores it as plain text.
class KeySealer {
  public:
    // The key must be crypto_secretbox_KEYBYTES (32) long; throws std::invalid_argument otherwise.
    explicit KeySealer(std::string key);
    ~KeySealer();
    KeySealer(const KeySealer&) = delete;
    KeySealer& operator=(const KeySealer&) = delete;

    std::string seal(std::string_view clear) const;
    // An empty sealed text opens to an empty key; a text sealed under another key fails.
    Result<std::string> open(std::string_view sealed) const;

  private:
    std::string key_;
};

} // namespace quvira::server
