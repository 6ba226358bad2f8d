#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvira::server {

struct UserName {
    std::string display; // as the account shows it (NFC)
    std::string key;     // case-folded and compatibility-normalized: unique per account
};

// A user name of 2 to 24 code points, each a letter of any script (with its combining marks),
// a digit, '_', '.' or '-';
// nullopt when the text is not one.
std::optional<UserName> parse_user_name(std::string_view text);

} // namespace quvira::server
