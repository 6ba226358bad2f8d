/*
 * Checks that quvira::log_dropped_error writes a real GError as one structured GLib warning and
 * writes nothing for a cancellation or a null error. capture_log installs a writer that turns each
 * log record into a Captured entry in one shared vector, and it empties that vector on every call.
 * Each test must therefore call it before logging, and then it sees only its own records.
 */
#include "dropped_error.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using Entry = std::map<std::string, std::string>;

// One record as the writer received it: the level flags, plus each field's value keyed by field
// name, where a repeated key keeps the last value.
struct Captured {
    GLogLevelFlags level;
    Entry fields;
};

// GLib takes one writer per process; it records what this file's tests log.
std::vector<Captured>& capture_log() {
    static std::vector<Captured> lines;
    // A static initialized by a lambda runs only on the first call, so later tests reuse the same
    // writer instead of installing another.
    static const bool installed = [] {
        g_log_set_writer_func(
            +[](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
                Captured line{level, {}};
                for (gsize i = 0; i < count; ++i) {
                    const auto* text = static_cast<const char*>(fields[i].value);
                    // A negative length marks a NUL-terminated string; otherwise exactly length
                    // bytes are copied, because the value need not be terminated.
                    line.fields[fields[i].key] = fields[i].length < 0
                                                     ? std::string(text)
                                                     : std::string(text, fields[i].length);
                }
                static_cast<std::vector<Captured>*>(data)->push_back(std::move(line));
                return G_LOG_WRITER_HANDLED;
            },
            &lines, nullptr);
        return true;
    }();
    (void)installed;
    // Drops records left by an earlier test, since the vector outlives each call.
    lines.clear();
    return lines;
}

TEST(DroppedError, IsWrittenOnceAsAWarningOfDomainQuviraWithTheStepAndTheReason) {
    auto& lines = capture_log();
    GError* error = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
                                        "The name is not activatable");
    quvira::log_dropped_error("looking up a secret", error);
    g_error_free(error);

    ASSERT_EQ(lines.size(), 1u);
    // The mask strips flag bits such as fatal or recursion, so only the level itself is compared.
    EXPECT_EQ(lines[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(lines[0].fields["GLIB_DOMAIN"], "quvira");
    EXPECT_EQ(lines[0].fields["MESSAGE"], "looking up a secret: The name is not activatable");
    EXPECT_EQ(lines[0].fields["QUVIRA_ERROR_DOMAIN"], "g-dbus-error-quark");
    EXPECT_EQ(lines[0].fields["QUVIRA_ERROR_CODE"], std::to_string(G_DBUS_ERROR_SERVICE_UNKNOWN));
}

TEST(DroppedError, CancellationsAndMissingErrorsLeaveNoLine) {
    auto& lines = capture_log();
    GError* cancelled =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation cancelled");
    quvira::log_dropped_error("reading the clipboard", cancelled);
    g_error_free(cancelled);
    quvira::log_dropped_error("reading the clipboard", nullptr);
    EXPECT_TRUE(lines.empty());

    // Another error of the same domain is still a failure.
    GError* refused = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "No text");
    quvira::log_dropped_error("reading the clipboard", refused);
    g_error_free(refused);
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
