/*
 * Encrypts and decrypts short secrets with libsodium secretbox under the one server key a
 * KeySealer holds. seal writes a random nonce followed by what crypto_secretbox_easy produces
 * (MAC, then ciphertext), all as padded Base64 in the original alphabet. open reverses this and
 * returns a failure value instead of throwing when the input is malformed or the key is wrong. The
 * key is wiped from memory when the constructor rejects it and when the sealer is destroyed.
 */
#include "sealing.hpp"

#include <sodium.h>
#include <stdexcept>
#include <vector>

namespace quvira::server {

KeySealer::KeySealer(std::string key) : key_(std::move(key)) {
    if (key_.size() != crypto_secretbox_KEYBYTES) {
        // The key is wiped before throwing because the destructor never runs for an object whose
        // constructor throws.
        sodium_memzero(key_.data(), key_.size());
        throw std::invalid_argument("the secret key must be 32 bytes");
    }
}

KeySealer::~KeySealer() {
    sodium_memzero(key_.data(), key_.size());
}

std::string KeySealer::seal(std::string_view clear) const {
    // The box is a 24-byte nonce, a 16-byte MAC and the ciphertext, which is as long as the clear
    // text; a 10-byte key seals to 50 bytes.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   clear.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                          reinterpret_cast<const unsigned char*>(key_.data()));
    std::string out(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts a terminating NUL, and this drops it.
    out.resize(out.size() - 1);
    return out;
}

Result<std::string> KeySealer::open(std::string_view sealed) const {
    if (sealed.empty()) {
        return Result<std::string>::ok("");
    }
    // Decoded bytes are never more than the Base64 characters, so this size always leaves enough
    // room.
    std::vector<unsigned char> box(sealed.size());
    std::size_t length = 0;
    if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return Result<std::string>::fail("sealed key is malformed");
    }
    const std::size_t clear_length =
        length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    std::string clear(clear_length, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   box.data() + crypto_secretbox_NONCEBYTES,
                                   length - crypto_secretbox_NONCEBYTES, box.data(),
                                   reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
        return Result<std::string>::fail("sealed key does not open with this server key");
    }
    return Result<std::string>::ok(std::move(clear));
}

} // namespace quvira::server
