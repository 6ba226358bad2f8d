// Built as the loadable module: everything here links Tesseract or libcurl.
#include "engines.hpp"
#include "ocr.hpp"

#include <curl/curl.h>

namespace quvira::server {
namespace {

class ModuleEngines final : public Engines {
  public:
    ModuleEngines(const char* tessdata_path, const char* languages)
        : ocr_(tessdata_path, languages) {
        // ocr_ is built before this body runs, so when the OCR start throws, neither
        // curl_global_init nor the destructor runs.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    ~ModuleEngines() override { curl_global_cleanup(); }
    ModuleEngines(const ModuleEngines&) = delete;
    ModuleEngines& operator=(const ModuleEngines&) = delete;

    Result<std::string> read_text(std::string_view image_bytes) override {
        return ocr_.read_text(image_bytes);
    }

    Result<HttpAnswer> post_json(const std::string& url, const PinnedHost& host,
                                 const std::string& api_key, const std::string& body,
                                 const CallLimits& limits) override {
        // Qualified so it calls the free post_json; unqualified, the name would find this member
        // and call itself forever.
        return quvira::server::post_json(url, host, api_key, body, limits);
    }

  private:
    OcrEngines ocr_;
};

} // namespace
} // namespace quvira::server

// extern "C" keeps the name unmangled and default visibility exports it, so dlsym finds it by
// engines_entry_point; any exception becomes nullptr, which LazyEngines reports as engines that
// did not start.
extern "C" __attribute__((visibility("default"))) quvira::server::Engines*
quvira_server_make_engines(const char* tessdata_path, const char* languages) {
    try {
        return new quvira::server::ModuleEngines(tessdata_path, languages);
    } catch (...) {
        return nullptr;
    }
}
