/*
 * Hashes and verifies passwords with libsodium's Argon2id. Every call holds one semaphore slot
 * while it runs, which limits how many run at once. verify against a missing hash uses a dummy
 * built from random bytes at construction. A correct password whose stored parameters differ from
 * cost_ is reported as needing a rehash.
 */
#include "passwords.hpp"

#include <sodium.h>

namespace quvira::server {
namespace {

// Acquires in its constructor and releases in its destructor, so the slot is freed on every return
// path. It is not copyable, so a slot can never be released twice.
class Slot {
  public:
    explicit Slot(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
    ~Slot() { slots_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    std::counting_semaphore<>& slots_;
};

} // namespace

PasswordHasher::PasswordHasher(unsigned concurrency, PasswordCost cost)
    : slots_(static_cast<std::ptrdiff_t>(concurrency == 0 ? 1 : concurrency)), cost_(cost) {
    // The dummy hashes 16 random bytes, so no known password matches it.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    dummy_hash_ =
        hash(std::string_view(reinterpret_cast<const char*>(random), sizeof random)).value_or("");
}

std::optional<std::string> PasswordHasher::hash(std::string_view password) {
    // Large enough for the NUL-terminated encoded hash, which includes its parameters and salt.
    char out[crypto_pwhash_STRBYTES];
    Slot slot(slots_);
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost_.opslimit, cost_.memlimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::nullopt;
    }
    return std::string(out);
}

Verdict PasswordHasher::verify(const std::string* stored_hash, std::string_view password) {
    const std::string& against = stored_hash ? *stored_hash : dummy_hash_;
    bool right = false;
    {
        Slot slot(slots_);
        right = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
    }
    // Even if the dummy were matched, a missing user is still wrong.
    if (!right || !stored_hash) {
        return Verdict::wrong;
    }
    // A nonzero result, meaning the parameters differ from cost_, gives right_needs_rehash.
    return crypto_pwhash_str_needs_rehash(stored_hash->c_str(), cost_.opslimit, cost_.memlimit) != 0
               ? Verdict::right_needs_rehash
               : Verdict::right;
}

} // namespace quvira::server
