#include "ocr.hpp"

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

// Code point of the UTF-8 sequence at text[at]; advances at. Bytes that are not UTF-8 count
// as one character each.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    if (at + length > text.size()) {
        length = 1;
    }
    char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) {
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    at += length;
    return point;
}

bool is_wide(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

std::string tidy_line(std::string_view line) {
    std::string out;
    char32_t before_space = 0; // the character before a run of spaces
    std::string spaces;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = at;
        const char32_t c = next_code_point(line, at);
        if (c == U' ' || c == U'\t') {
            spaces += ' ';
            continue;
        }
        if (!spaces.empty() && !out.empty() && !(is_wide(before_space) && is_wide(c))) {
            out += ' ';
        }
        spaces.clear();
        out.append(line.substr(start, at - start));
        before_space = c;
    }
    return out;
}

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

std::string tidy_ocr_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string line = tidy_line(text.substr(start, end - start));
        const auto first = line.find_first_not_of(" \r\f\v");
        if (first != std::string::npos) {
            if (!out.empty()) {
                out += '\n';
            }
            out += line.substr(first, line.find_last_not_of(" \r\f\v") - first + 1);
        }
        start = end + 1;
    }
    return out;
}

} // namespace quvira::server
