#pragma once

#include "model_call.hpp"
#include "result.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quvira::server {

// What ingest needs from Tesseract and libcurl. Their libraries, and the dozens those pull in,
// would cost every idle server several megabytes, most of which never read an image or call a
// model: so they live in a module, loaded on first use.
class Engines {
  public:
    virtual ~Engines() = default;
    // The text of an image, tidied; empty when it has none that can be read.
    virtual Result<std::string> read_text(std::string_view image_bytes) = 0;
    // See post_json in model_call.hpp.
    virtual Result<HttpAnswer> post_json(const std::string& url, const PinnedHost& host,
                                         const std::string& api_key, const std::string& body,
                                         const CallLimits& limits) = 0;
};

// The module's one entry point, `Engines* (const char* tessdata_path, const char* languages)`;
// the caller owns the answer.
inline constexpr const char* engines_entry_point = "quvira_server_make_engines";
inline constexpr const char* engines_module_name = "quvira-server-engines.so";

// Where the module is: beside the program (a build tree), else lib/quvira-server/ beside its
// bin/ folder (installed).
std::string default_engines_module();

// Loads the module the first time it is asked for. When it cannot be loaded, every call
// answers that as its error (the parser still makes to-dos of text without it).
class LazyEngines {
  public:
    LazyEngines(std::string module_path, std::string tessdata_path, std::string languages);
    ~LazyEngines();
    LazyEngines(const LazyEngines&) = delete;
    LazyEngines& operator=(const LazyEngines&) = delete;

    Result<Engines*> get();

  private:
    void load();

    std::string module_path_;
    std::string tessdata_path_;
    std::string languages_;
    std::once_flag loaded_;
    void* handle_ = nullptr;
    std::unique_ptr<Engines> engines_;
    std::string failure_;
};

} // namespace quvira::server
