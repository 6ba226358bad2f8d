#pragma once

#include "ingest.hpp"
#include "result.hpp"

#include <cctz/time_zone.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvira::server {

// The hour a date without a clock time is due at; the same as the built-in parser's.
inline constexpr int prompt_date_only_hour = 9;

// The JSON schema of the reply: every property required, optional ones nullable, so that
// OpenAI's strict mode, xAI and Ollama all take it.
nlohmann::json todos_schema();

// The system message: the local date, weekday, time and zone, and the reading conventions.
std::string system_prompt(Millis now, const cctz::time_zone& zone);

// The chat completions body for text, or for one image (its bytes) when image is set.
nlohmann::json chat_request(const std::string& model, Millis now, const cctz::time_zone& zone,
                            const std::string& text, const std::string* image);

// "data:image/png;base64,..." of an image's bytes, its type read from its first bytes.
std::string image_data_url(std::string_view bytes);

// The to-dos of a chat completions answer, checked against the schema; an error names what
// was wrong (for the log: the model's output is never shown to the user as an error).
Result<std::vector<DraftTodo>> parse_model_reply(std::string_view body,
                                                 const cctz::time_zone& zone);

// The instant of a local "YYYY-MM-DDTHH:MM" in the zone; nullopt when it is not one.
std::optional<double> local_minute_to_millis(std::string_view text, const cctz::time_zone& zone);

} // namespace quvira::server
