#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quvira::server::net {

// One access-log line, newline included: UTC time, method, path as the routes show it,
// status and duration. Control characters become "?" so a path cannot forge a line.
std::string access_log_line(std::chrono::system_clock::time_point when, std::string_view method,
                            std::string_view shown_path, int status,
                            std::chrono::milliseconds duration);

// Writes the line to stderr in one call, so lines of several threads do not interleave.
void write_to_stderr(std::string_view line);

} // namespace quvira::server::net
