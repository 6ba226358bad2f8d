#pragma once

#include <cstddef>

namespace quvira::server {

// Argon2id cost of new password hashes. The default is OWASP's minimum (19 MiB, 2 passes);
// the program never lowers it, only unit tests do to stay quick.
struct PasswordCost {
    unsigned long long opslimit = 2;
    std::size_t memlimit = 19u * 1024 * 1024;
};

} // namespace quvira::server
