/*
 * Two sources of page files share the PageFiles interface. CompiledPageFiles looks keys up in a
 * compiled table of Brotli-compressed entries and decompresses on every read. DirectoryPageFiles
 * loads the regular files of one folder into memory under keys like "/name". Both report script
 * hash sources for the content policy: the table carries a stored one, and the directory hashes
 * app.js while loading.
 */
#include "page_files.hpp"

#include "script_hash.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace quvira {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
    // The decoder is released by the unique_ptr on every return path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    std::string out;
    const uint8_t* next_in = compressed.data();
    size_t available_in = compressed.size();
    unsigned char chunk[65536];
    // Output arrives in 64 KiB rounds, and each round's bytes are kept before its status is
    // checked. Input that ends before the stream completes, or a decoder error, gives nullopt.
    // Bytes after a complete stream are not checked.
    for (;;) {
        uint8_t* next_out = chunk;
        size_t available_out = sizeof chunk;
        const auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        if (status == BROTLI_DECODER_RESULT_SUCCESS) {
            return out;
        }
        if (status == BROTLI_DECODER_RESULT_ERROR ||
            (status == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0)) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> brotli_compress(std::string_view bytes) {
    // The buffer starts at the encoder's maximum size for this input and is cut to the size the
    // encoder reports.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

bool CompiledPageFiles::contains(std::string_view key) const {
    return std::ranges::any_of(table_.entries, [&](const PageEntry& e) { return e.key == key; });
}

std::optional<std::string> CompiledPageFiles::read(std::string_view key) const {
    // This is a linear scan in which the first entry with the key wins, and it is decompressed
    // again on every call.
    for (const auto& entry : table_.entries) {
        if (entry.key == key) {
            return brotli_decompress(entry.compressed);
        }
    }
    return std::nullopt;
}

std::vector<std::string> CompiledPageFiles::script_hashes() const {
    return {std::string(table_.script_hash)};
}

Result<DirectoryPageFiles> DirectoryPageFiles::load(const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    DirectoryPageFiles files;
    // If the folder cannot be opened, ec is set and the loop runs no times, so the error surfaces
    // after it. Subfolders and other non-regular items are skipped.
    for (const auto& item : fs::directory_iterator(directory, ec)) {
        if (!item.is_regular_file()) {
            continue;
        }
        std::ifstream in(item.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Reading to the end sets only eof, so any other failed state means the read broke off.
        if (!in.good() && !in.eof()) {
            return Result<DirectoryPageFiles>::fail("cannot read " + item.path().string());
        }
        // Built in two steps: "/" + name trips a false -Wrestrict in GCC 12 at -O3.
        std::string key = "/";
        key += item.path().filename().string();
        files.files_[key] = std::move(bytes);
    }
    if (ec) {
        return Result<DirectoryPageFiles>::fail(directory + ": " + ec.message());
    }
    if (!files.contains("/index.html")) {
        return Result<DirectoryPageFiles>::fail(directory + " has no index.html");
    }
    // Only a top-level app.js is hashed. Without one, script_hashes returns an empty list.
    if (const auto app = files.files_.find("/app.js"); app != files.files_.end()) {
        files.script_hash_ = script_hash_source(app->second);
    }
    return Result<DirectoryPageFiles>::ok(std::move(files));
}

bool DirectoryPageFiles::contains(std::string_view key) const {
    return files_.find(key) != files_.end();
}

std::optional<std::string> DirectoryPageFiles::read(std::string_view key) const {
    const auto it = files_.find(key);
    if (it == files_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> DirectoryPageFiles::script_hashes() const {
    if (script_hash_.empty()) {
        return {};
    }
    return {script_hash_};
}

} // namespace quvira
