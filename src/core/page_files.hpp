#pragma once

#include "result.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quvira {

// One compiled-in page file: its absolute path and its Brotli-compressed bytes.
struct PageEntry {
    std::string_view key;
    std::span<const unsigned char> compressed;
};

// The table the generator writes into the executable.
struct PageTable {
    std::span<const PageEntry> entries;
    std::string_view script_hash; // hash source of app.js, e.g. 'sha256-...'
};

// The page files as the page request handler sees them.
class PageFiles {
  public:
    virtual ~PageFiles() = default;
    virtual bool contains(std::string_view key) const = 0;
    // The file's bytes, or nothing when it cannot be produced.
    virtual std::optional<std::string> read(std::string_view key) const = 0;
    // Hash sources of the scripts every HTML document may run.
    virtual std::vector<std::string> script_hashes() const = 0;
};

// Files of a compiled-in table; every read decompresses again and keeps nothing.
class CompiledPageFiles final : public PageFiles {
  public:
    explicit CompiledPageFiles(const PageTable& table) : table_(table) {}
    bool contains(std::string_view key) const override;
    std::optional<std::string> read(std::string_view key) const override;
    std::vector<std::string> script_hashes() const override;

  private:
    const PageTable& table_;
};

// Files of a folder read once at start (the top level only); app.js is hashed as it is read.
class DirectoryPageFiles final : public PageFiles {
  public:
    static Result<DirectoryPageFiles> load(const std::string& directory);
    bool contains(std::string_view key) const override;
    std::optional<std::string> read(std::string_view key) const override;
    std::vector<std::string> script_hashes() const override;

  private:
    std::map<std::string, std::string, std::less<>> files_;
    std::string script_hash_;
};

// Brotli decoding of one stored file; nothing on corrupt input.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);
std::optional<std::string> brotli_compress(std::string_view bytes);

} // namespace quvira
