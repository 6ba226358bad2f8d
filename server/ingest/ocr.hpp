#pragma once

#include "result.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tesseract {
class TessBaseAPI;
}

namespace quvira::server {

// Tesseract engines kept between calls (starting one costs about a second); each is used by
// one call at a time, since an engine is not safe to share between threads.
class OcrEngines {
  public:
    OcrEngines(std::string tessdata_path, std::string languages);
    ~OcrEngines();
    OcrEngines(const OcrEngines&) = delete;
    OcrEngines& operator=(const OcrEngines&) = delete;

    // The text of an image (PNG, JPEG, ...), tidied; empty when it has none that can be read.
    Result<std::string> read_text(std::string_view image_bytes);

  private:
    struct EngineEnd {
        void operator()(tesseract::TessBaseAPI* engine) const;
    };
    using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineEnd>;

    Result<Engine> take();
    void give_back(Engine engine);

    std::string tessdata_path_;
    std::string languages_;
    std::mutex mutex_;
    std::vector<Engine> idle_;
};

} // namespace quvira::server
