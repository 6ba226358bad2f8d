/*
 * Builds one access-log line and writes it straight to the stderr file descriptor. The timestamp
 * is formatted in UTC with millisecond precision. The method and path are copied byte by byte,
 * with control bytes replaced, before the status and duration are appended.
 */
#include "access_log.hpp"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace quvira::server::net {
namespace {

// Only bytes below 0x20 and DEL are replaced, so bytes of 0x80 and above, such as UTF-8 sequences,
// pass through unchanged.
void append_printable(std::string& out, std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
}

} // namespace

std::string access_log_line(std::chrono::system_clock::time_point when, std::string_view method,
                            std::string_view shown_path, int status,
                            std::chrono::milliseconds duration) {
    using namespace std::chrono;
    auto since_epoch = when.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    // Takes the remainder after whole seconds; for example, 1500 ms since the epoch gives 1 second
    // and a millis value of 500.
    auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
    std::time_t as_time = seconds.count();
    std::tm utc{};
    gmtime_r(&as_time, &utc);
    // Sixty-four bytes is ample for the fixed-width stamp, and snprintf truncates rather than
    // overflows.
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    std::string line = stamp;
    line += ' ';
    append_printable(line, method);
    line += ' ';
    append_printable(line, shown_path);
    line += ' ' + std::to_string(status) + ' ' + std::to_string(duration.count()) + "ms\n";
    return line;
}

// Uses the raw write call instead of iostreams, so no stream buffer splits the line.
void write_to_stderr(std::string_view line) {
    // A short write on a pipe or a full disk is not worth failing a request over.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace quvira::server::net
