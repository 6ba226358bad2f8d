#include "ocr.hpp"

#include "ocr_text.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

namespace quvira::server {
namespace {

// Below this mean word confidence (0-100) the text is what Tesseract makes of grain and
// texture, not writing: printed text scores about 90, photo grain under 25.
constexpr int min_mean_confidence = 40;

struct PixDestroy {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
struct TextDelete {
    void operator()(char* text) const { delete[] text; }
};

} // namespace

void OcrEngines::EngineEnd::operator()(tesseract::TessBaseAPI* engine) const {
    engine->End();
    delete engine;
}

OcrEngines::OcrEngines(std::string tessdata_path, std::string languages)
    : tessdata_path_(std::move(tessdata_path)), languages_(std::move(languages)) {}

OcrEngines::~OcrEngines() = default;

Result<OcrEngines::Engine> OcrEngines::take() {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Engine engine = std::move(idle_.back());
            idle_.pop_back();
            return Result<Engine>::ok(std::move(engine));
        }
    }
    Engine engine(new tesseract::TessBaseAPI());
    if (engine->Init(tessdata_path_.c_str(), languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
        return Result<Engine>::fail("Tesseract found no " + languages_ + " data in " +
                                    tessdata_path_);
    }
    // Quiet: Tesseract's own notes would otherwise go to the server's stderr.
    engine->SetVariable("debug_file", "/dev/null");
    // Chinese read with English first keeps English word spaces; this keeps Chinese unspaced.
    engine->SetVariable("preserve_interword_spaces", "1");
    return Result<Engine>::ok(std::move(engine));
}

void OcrEngines::give_back(Engine engine) {
    engine->Clear();
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(engine));
}

Result<std::string> OcrEngines::read_text(std::string_view image_bytes) {
    std::unique_ptr<Pix, PixDestroy> image(
        pixReadMem(reinterpret_cast<const l_uint8*>(image_bytes.data()), image_bytes.size()));
    if (!image) {
        return Result<std::string>::fail("the image could not be decoded");
    }
    auto engine = take();
    if (!engine) {
        return Result<std::string>::fail(engine.error());
    }
    engine.value()->SetImage(image.get());
    if (pixGetXRes(image.get()) <= 0) {
        engine.value()->SetSourceResolution(300); // screenshots carry no resolution
    }
    std::unique_ptr<char, TextDelete> text(engine.value()->GetUTF8Text());
    const bool readable = text && engine.value()->MeanTextConf() >= min_mean_confidence;
    std::string tidy = readable ? tidy_ocr_text(text.get()) : std::string();
    give_back(std::move(engine.value()));
    return Result<std::string>::ok(std::move(tidy));
}

} // namespace quvira::server
