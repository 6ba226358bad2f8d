/*
 * Tests the secret key and data folder helpers against real files: decoding a key given as text,
 * loading or creating a 32-byte key file with owner-only permissions, and creating a private data
 * folder with its parents. KeyAndDataFiles makes a fresh temporary folder for each test and
 * removes it afterwards, so tests never see each other's files.
 */
#include "secret_key.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quvira::server {
namespace {

namespace fs = std::filesystem;

// A scratch folder removed afterwards.
class KeyAndDataFiles : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX in place, so the string is passed as writable data and then read
    // back as the folder path.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quvira-key-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Returns only the permission bits, masking out the file type.
    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    }
    fs::path dir;
};

TEST(DecodeSecretKey, TakesHexOrBase64OfExactly32Bytes) {
    // The expected key is the 32 bytes 0, 8, 16 up to 248, each i * 8 for i from 0 to 31.
    std::string expected;
    for (int i = 0; i < 32; ++i)
        expected.push_back(static_cast<char>(i * 8));
    struct Case {
        const char* text;
        bool ok;
    };
    // Hex is accepted in either case and base64 needs its padding; the failing cases are one byte
    // short, one byte long, a non-hex digit, a short base64 value, missing padding and a
    // non-base64 character.
    const Case cases[] = {
        {"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8", true},
        {"0008101820283038404850586068707880889098A0A8B0B8C0C8D0D8E0E8F0F8", true},
        {"AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8Pg=", true},
        {"", false},
        {"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0", false},     // 31 bytes
        {"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8zz", false}, // 33
        {"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0g8", false},   // not hex
        {"AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8A==", false}, // 31 bytes as base64
        {"AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8Pg", false},  // padding missing
        {"AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8P!=", false}, // not base64
    };
    for (const auto& c : cases) {
        auto key = decode_secret_key(c.text);
        EXPECT_EQ(bool(key), c.ok) << c.text;
        if (key && c.ok) {
            EXPECT_EQ(key.value(), expected) << c.text;
        }
        // Every failure returns the same message, whatever the cause.
        if (!key) {
            EXPECT_EQ(key.error(),
                      "QUVIRA_SERVER_SECRET_KEY must be 32 bytes as 64 hex digits or base64");
        }
    }
}

TEST_F(KeyAndDataFiles, SecretKeyFileIsCreatedPrivateAndThenReused) {
    auto path = (dir / "secret.key").string();
    // The file does not exist yet, so this call creates it.
    auto first = load_or_create_secret_key(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value().size(), 32u);
    EXPECT_EQ(fs::file_size(path), 32u);
    EXPECT_EQ(mode_of(path), 0600u);
    // A second call on the same path reads back the stored key instead of making a new one.
    auto again = load_or_create_secret_key(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value(), first.value());

    auto other = load_or_create_secret_key((dir / "other.key").string());
    ASSERT_TRUE(other);
    // A separate new file gets fresh key bytes, so the two created keys differ.
    EXPECT_NE(other.value(), first.value());
}

TEST_F(KeyAndDataFiles, SecretKeyFileOfTheWrongSizeOrOpenToOthersIsRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        const char* error_end;
    };
    const Case cases[] = {
        {"short.key", std::string(31, 'k'), 0600, " must hold exactly 32 bytes"},
        {"long.key", std::string(33, 'k'), 0600, " must hold exactly 32 bytes"},
        {"open.key", std::string(32, 'k'), 0644, " may be read by others; make it mode 0600"},
    };
    for (const auto& c : cases) {
        auto path = dir / c.name;
        // The bytes are written first and the mode set afterwards, so each case controls the exact
        // permissions.
        std::ofstream(path) << c.bytes;
        ::chmod(path.c_str(), c.mode);
        auto key = load_or_create_secret_key(path.string());
        ASSERT_FALSE(key) << c.name;
        // Each error starts with the file's path and ends with the reason.
        EXPECT_EQ(key.error(), path.string() + c.error_end);
    }
}

TEST_F(KeyAndDataFiles, DataFolderIsCreatedWithParentsAndMode0700) {
    auto data = dir / "a" / "b" / "quvira-server";
    ASSERT_TRUE(ensure_private_directory(data.string()));
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(mode_of(data), 0700u);
    // Calling again on an existing folder still succeeds.
    EXPECT_TRUE(ensure_private_directory(data.string())); // already there

    std::ofstream(dir / "file") << "x";
    // A regular file in the path blocks creating a folder beneath it.
    auto blocked = ensure_private_directory((dir / "file" / "sub").string());
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("cannot create the data folder"), std::string::npos);
}

} // namespace
} // namespace quvira::server
