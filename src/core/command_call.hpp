#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quvira {

// The native commands. A new one is added here and in `command_table` below, then given its
// case in the host's dispatch switch (the compiler flags a switch that misses one).
enum class Command { read_clipboard, load_secret, store_secret };

struct CommandRow {
    Command command;
    std::string_view name;                       // what the page passes to invoke
    std::array<std::string_view, 2> string_args; // required, all strings; empty slots unused
};

// Every command, in the order of the enum; window `main` is granted all of them.
inline constexpr std::array command_table{
    CommandRow{Command::read_clipboard, "read_clipboard", {}},
    CommandRow{Command::load_secret, "load_secret", {"name"}},
    CommandRow{Command::store_secret, "store_secret", {"name", "value"}},
};

constexpr bool table_follows_enum() {
    for (std::size_t i = 0; i < command_table.size(); ++i) {
        if (command_table[i].command != static_cast<Command>(i)) {
            return false;
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (command_table[k].name == command_table[i].name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(table_follows_enum(),
              "command_table: one row per Command, in enum order, names unique");

// One argument of a call as the bridge received it. `Other` stands for objects, arrays and
// anything else that no command takes.
struct OtherValue {
    bool operator==(const OtherValue&) const = default;
};
using ArgValue = std::variant<std::monostate, bool, double, std::string, OtherValue>;
using ArgMap = std::map<std::string, ArgValue, std::less<>>;

// Where a call came from, as far as the host can tell.
struct CallOrigin {
    bool through_bridge; // carried the bridge's secret, so it came from our top-frame script
    std::string window_label;
    std::string page_uri;
};

// A call the command may run with: every required argument present and a string.
struct CheckedCall {
    Command command;
    std::map<std::string, std::string, std::less<>> args;
};

// A name that is not a string, or arguments that are not an object, arrive as nullopt.
struct RawCall {
    std::optional<std::string> name;
    std::optional<ArgMap> args;
};

// Which commands a window may call, and from which origin.
struct Grant {
    std::string_view window_label;
    std::string_view origin;
    std::vector<std::string_view> commands;
};

const Grant& main_window_grant();

// The call to run, or the rejection text.
std::variant<CheckedCall, std::string> check_call(const CallOrigin& from, const RawCall& call,
                                                  const Grant& grant = main_window_grant());

} // namespace quvira

namespace quvira {

// How a command call ends: with a text, with null, or rejected with an error text.
struct CommandOutcome {
    enum class Kind { text, null, error };
    Kind kind;
    std::string text;

    static CommandOutcome of_text(std::string text) { return {Kind::text, std::move(text)}; }
    static CommandOutcome of_null() { return {Kind::null, {}}; }
    static CommandOutcome of_error(std::string message) {
        return {Kind::error, std::move(message)};
    }
};

} // namespace quvira
