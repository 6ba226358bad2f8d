#pragma once

#include "password_cost.hpp"

#include <cstddef>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

namespace quvira::server {

enum class Verdict { wrong, right, right_needs_rehash };

// Argon2id through libsodium, at most `concurrency` hashes at once; callers wait their turn.
class PasswordHasher {
  public:
    PasswordHasher(unsigned concurrency, PasswordCost cost);

    // nullopt when libsodium cannot hash (out of memory).
    std::optional<std::string> hash(std::string_view password);

    // Against the stored hash; with no stored hash, against a dummy so that an unknown user
    // costs as much time as a known one.
    Verdict verify(const std::string* stored_hash, std::string_view password);

  private:
    std::counting_semaphore<> slots_;
    PasswordCost cost_;
    std::string dummy_hash_;
};

} // namespace quvira::server
