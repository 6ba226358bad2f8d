#pragma once

#include "ingest.hpp"

namespace quvira::server {

// The least an ingestor does: one to-do per non-empty line of text, one "查看图片" per image
// carrying that image; no time phrases understood.
class LineIngestor : public Ingestor {
  public:
    Result<std::vector<DraftTodo>> ingest(const IngestInput& input) override;
    std::optional<double> resolve_time_text(const std::string& time_text, Millis now) override;
};

} // namespace quvira::server
