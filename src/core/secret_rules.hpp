#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quvira {

// Attributes of a secret entry: one entry per name under the application's service.
inline constexpr std::string_view secret_service_attribute = "service";
inline constexpr std::string_view secret_account_attribute = "account";

enum class SecretWrite { store, remove };

// An empty value removes the entry; anything else replaces or creates it.
SecretWrite secret_write_for(std::string_view value);

// What load_secret answers for what the store gave back: the text when there is valid
// UTF-8, otherwise "".
std::string loaded_secret_text(std::optional<std::string_view> stored);

bool is_valid_utf8(std::string_view bytes);

} // namespace quvira
