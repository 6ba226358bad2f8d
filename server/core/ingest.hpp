#pragma once

#include "result.hpp"
#include "storage.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quvira::server {

// The account's model settings in clear, only for the duration of one ingest.
struct ModelSettings {
    std::string base_url;
    std::string model;
    std::string api_key;
};

struct IngestInput {
    std::string text;                // empty when the input is images
    std::vector<std::string> images; // raw bytes, already checked to be an image type
    ModelSettings model;
    Millis now = 0;
};

// One to-do made of the input; images are indexes into IngestInput::images.
struct DraftTodo {
    std::string content;
    std::optional<double> time_millis;
    std::optional<std::string> time_text;
    std::optional<std::string> location;
    std::string importance = "medium";
    std::string necessity = "should";
    std::optional<std::string> note;
    std::vector<std::size_t> images;
};

// Turns ingest input into to-dos. A failure is a setting the user must fix (the model refused
// the key or the request); its message is shown to the user as it is.
class Ingestor {
  public:
    virtual ~Ingestor() = default;
    virtual Result<std::vector<DraftTodo>> ingest(const IngestInput& input) = 0;
    // The instant of a time phrase as written ("明天上午十点"), if it names one.
    virtual std::optional<double> resolve_time_text(const std::string& time_text, Millis now) = 0;
};

} // namespace quvira::server
