#pragma once

#include <string>
#include <string_view>

namespace quvira::server {

// Tesseract's text made readable for the parser: no spaces between Chinese characters, lines
// trimmed, empty lines dropped.
std::string tidy_ocr_text(std::string_view text);

} // namespace quvira::server
