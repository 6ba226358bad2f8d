#pragma once

#include "checked.hpp"
#include "storage.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quvira::server {

inline constexpr std::size_t max_content_length = 2000;   // UTF-16 units, as the page counts
inline constexpr std::size_t max_short_text_length = 200; // timeText, location
inline constexpr std::size_t max_note_length = 2000;

// A to-do body, restore body or completion body, checked: only the fields present are set.
struct TodoBody {
    TodoPatch patch;                 // images left unset; see `images`
    std::vector<std::string> images; // decoded bytes of imagesBase64, then imageBase64
    std::optional<std::string> id;   // of a restore body
};

// Content is trimmed, must not be empty and is at most 2,000 UTF-16 units; time texts,
// places and notes are trimmed, empty ones become null; importance and necessity come from
// their sets; instants are finite numbers within the JavaScript date range, or null.
Checked<TodoBody> parse_todo_body(const nlohmann::json& body);

// A new to-do of `owner` from a body that has content.
TodoRow todo_from_patch(const TodoPatch& patch, const std::string& id, const std::string& owner,
                        Millis now);

bool valid_importance(const std::string& value);
bool valid_necessity(const std::string& value);

} // namespace quvira::server
