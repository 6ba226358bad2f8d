#pragma once

#include "storage.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quvira::server {

// A number as the page reads it: integral values as JSON integers, null for none.
nlohmann::json json_number(std::optional<double> value);

// The to-do record of the wire: every field, images as server paths.
nlohmann::json todo_json(const TodoRow& todo);

// The user record with its model settings; `api_key` is the key in clear, for its owner only.
nlohmann::json user_json(const UserRow& user, const std::string& api_key);

} // namespace quvira::server
