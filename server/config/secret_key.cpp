/*
 * Produces the fixed-size secret key and the private data folder the server needs. The key comes
 * either from text, decoded as hex or padded base64, or from a key file, which is created with
 * kernel random bytes when missing. A file is accepted only when no group or other permission bit
 * is set and it holds exactly secret_key_size bytes.
 */
#include "secret_key.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quvira::server {
namespace {

using Key = Result<std::string>;

bool is_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The caller has checked for exactly 2 * secret_key_size hex digits, so stoi never throws; each
// pair becomes one byte, "ff" giving 255.
Key from_hex(const std::string& text) {
    std::string key(secret_key_size, '\0');
    for (std::size_t i = 0; i < secret_key_size; ++i)
        key[i] = static_cast<char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return Key::ok(std::move(key));
}

// EVP_DecodeBlock keeps the padding position as a zero byte, so 44 characters decode to 33 bytes;
// the extra byte is dropped after the length check. The empty message is replaced by the caller's.
Key from_base64(const std::string& text) {
    // 32 bytes are 44 characters with one "=" of padding.
    if (text.size() != 44 || text[43] != '=' || text[42] == '=')
        return Key::fail("");
    std::string decoded(33, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
    if (length != 33)
        return Key::fail("");
    decoded.resize(secret_key_size);
    return Key::ok(std::move(decoded));
}

// Closes on every return path; a negative fd means nothing to close.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// getrandom may return fewer bytes than asked, so the loop keeps filling; EINTR is retried, and a
// zero or error return fails.
bool fill_random(std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

Result<std::string> decode_secret_key(const std::string& text) {
    // A 64-digit hex string can never be 44 characters, so the two forms never overlap; any
    // failure gives this one message.
    if (text.size() == 2 * secret_key_size && is_hex(text))
        return from_hex(text);
    if (auto key = from_base64(text))
        return key;
    return Key::fail("QUVIRA_SERVER_SECRET_KEY must be 32 bytes as 64 hex digits or base64");
}

Result<std::string> load_or_create_secret_key(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    // Only a missing file leads to creation; other open errors skip it and fail as "cannot read"
    // below.
    if (file.fd < 0 && errno == ENOENT) {
        std::string key(secret_key_size, '\0');
        // The kernel's generator: OpenSSL's would load its providers for 32 bytes, megabytes
        // the server would keep for its whole life.
        if (!fill_random(key))
            return Key::fail("cannot make a secret key: no random bytes");
        // O_EXCL: two servers starting at once must not each write their own key.
        Fd created{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (created.fd < 0 && errno != EEXIST)
            return Key::fail("cannot create " + path + ": " + std::strerror(errno));
        if (created.fd >= 0) {
            bool ok =
                ::write(created.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                ::fsync(created.fd) == 0;
            if (!ok) {
                ::unlink(path.c_str());
                return Key::fail("cannot write " + path + ": " + std::strerror(errno));
            }
            return Key::ok(std::move(key));
        }
        // EEXIST means another process won the race; its key is read instead.
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (file.fd < 0)
        return Key::fail("cannot read " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return Key::fail("cannot read " + path + ": " + std::strerror(errno));
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        return Key::fail(path + " may be read by others; make it mode 0600");
    // Asking for one byte more detects a longer file; shorter or longer both fail.
    std::string key(secret_key_size + 1, '\0');
    auto length = ::read(file.fd, key.data(), key.size());
    if (length != static_cast<ssize_t>(secret_key_size))
        return Key::fail(path + " must hold exactly 32 bytes");
    key.resize(secret_key_size);
    return Key::ok(std::move(key));
}

Result<bool> ensure_private_directory(const std::string& path) {
    std::error_code ec;
    // An existing directory is accepted with its permissions untouched; only a newly made one gets
    // owner-only mode, and only on the final path, not its created parents.
    if (std::filesystem::is_directory(path, ec))
        return Result<bool>::ok(true);
    std::filesystem::create_directories(path, ec);
    if (ec)
        return Result<bool>::fail("cannot create the data folder " + path + ": " + ec.message());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec)
        return Result<bool>::fail("cannot protect the data folder " + path + ": " + ec.message());
    return Result<bool>::ok(true);
}

} // namespace quvira::server
