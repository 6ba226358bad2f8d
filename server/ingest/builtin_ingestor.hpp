#pragma once

#include "engines.hpp"
#include "ingest.hpp"

#include <cctz/time_zone.h>
#include <chrono>
#include <semaphore>
#include <string>

namespace quvira::server {

struct IngestorOptions {
    cctz::time_zone zone; // the server's: --time-zone, else TZ, else the machine's
    // Loopback and private model hosts: allowed when the server itself listens only on
    // loopback, or when its operator says so. Link-local hosts are refused regardless.
    bool allow_private_model_hosts = false;
    int max_concurrent_ocr = 1;
    int max_concurrent_model_calls = 4;
    std::chrono::milliseconds model_connect_timeout{10'000};
    std::chrono::milliseconds model_total_timeout{30'000};
    std::string tessdata_path = "/usr/share/tesseract-ocr/5/tessdata";
    std::string engines_module = default_engines_module(); // OCR and model calls
};

// A bound on how many OCR runs or model calls go on at once.
using WorkSlots = std::counting_semaphore<64>;

// Makes to-dos with the account's model when it has a key, with the built-in parser (and OCR
// for images) when it has none or when the model is out of service. Blocking: call it from a
// worker thread, never from one that serves connections.
class BuiltinIngestor final : public Ingestor {
  public:
    explicit BuiltinIngestor(IngestorOptions options);
    ~BuiltinIngestor() override;
    BuiltinIngestor(const BuiltinIngestor&) = delete;
    BuiltinIngestor& operator=(const BuiltinIngestor&) = delete;

    Result<std::vector<DraftTodo>> ingest(const IngestInput& input) override;
    std::optional<double> resolve_time_text(const std::string& time_text, Millis now) override;

  private:
    // What one model call gave: to-dos, a refusal the user must fix, or an outage to fall
    // back from.
    struct ModelOutcome;

    ModelOutcome ask_model(const IngestInput& input, const std::string* image);
    std::vector<DraftTodo> parse_text(const std::string& text, Millis now) const;
    std::vector<DraftTodo> parse_image(const std::string& image, Millis now);

    IngestorOptions options_;
    WorkSlots ocr_slots_;
    WorkSlots model_slots_;
    LazyEngines engines_;
};

} // namespace quvira::server
