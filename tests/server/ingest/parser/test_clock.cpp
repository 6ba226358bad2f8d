/*
 * Builds ParseContext values for tests. context_at loads a named cctz zone and turns a local wall
 * time into the context's epoch milliseconds. shanghai caches one such context, and local_minute
 * formats an optional instant back to local minutes in a context's zone.
 */
#include "test_clock.hpp"

#include <cctz/civil_time.h>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace quvira::server::test {

ParseContext context_at(std::string_view zone_name, std::string_view local_time) {
    ParseContext context;
    // An unknown zone name throws instead of leaving context.zone at its default.
    if (!cctz::load_time_zone(std::string(zone_name), &context.zone)) {
        throw std::runtime_error("unknown zone " + std::string(zone_name));
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // All six fields are required, so a time without seconds, such as "2026-03-04T09:00", throws.
    if (std::sscanf(std::string(local_time).c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day,
                    &hour, &minute, &second) != 6) {
        throw std::runtime_error("bad local time " + std::string(local_time));
    }
    const cctz::civil_second local(year, month, day, hour, minute, second);
    const auto instant = cctz::convert(local, context.zone);
    // cctz::convert gives whole seconds since the epoch, so multiplying by 1000 yields
    // milliseconds with no fraction.
    context.now = static_cast<Millis>(instant.time_since_epoch().count()) * 1000;
    return context;
}

const ParseContext& shanghai() {
    // A function-local static, built on the first call and shared by every later caller.
    static const ParseContext context = context_at("Asia/Shanghai", "2026-03-04T09:00:00");
    return context;
}

std::string local_minute(const std::optional<double>& millis, const ParseContext& context) {
    if (!millis) {
        return "none";
    }
    const std::chrono::system_clock::time_point point{
        std::chrono::milliseconds(static_cast<long long>(*millis))};
    return cctz::format("%Y-%m-%dT%H:%M", point, context.zone);
}

} // namespace quvira::server::test
