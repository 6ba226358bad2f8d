#include "command_call.hpp"

#include "identity.hpp"
#include "uri.hpp"

#include <algorithm>
#include <array>

namespace quvira {
namespace {

struct CommandSpec {
    std::string_view name;
    Command command;
    std::vector<std::string_view> required_args; // all of them strings
};

const std::array<CommandSpec, 3>& known_commands() {
    static const std::array<CommandSpec, 3> commands{{
        {"read_clipboard", Command::read_clipboard, {}},
        {"load_secret", Command::load_secret, {"name"}},
        {"store_secret", Command::store_secret, {"name", "value"}},
    }};
    return commands;
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

} // namespace

const Grant& main_window_grant() {
    static const Grant grant{
        main_window_settings.label, app_origin, {"read_clipboard", "load_secret", "store_secret"}};
    return grant;
}

std::variant<CheckedCall, std::string> check_call(const CallOrigin& from, const RawCall& call,
                                                  const Grant& grant) {
    if (!from.through_bridge || from.window_label != grant.window_label ||
        uri_origin(from.page_uri) != std::optional<std::string>(grant.origin)) {
        return std::string("call refused: it does not come from the application page");
    }
    if (!call.name) {
        return std::string("command name must be a string");
    }
    const std::string& name = *call.name;
    const auto& commands = known_commands();
    const auto known = std::ranges::find(commands, name, &CommandSpec::name);
    if (std::ranges::find(grant.commands, name) == grant.commands.end()) {
        if (known == commands.end()) {
            return "unknown command " + quoted(name);
        }
        return "command " + quoted(name) + " is not allowed for window " +
               quoted(grant.window_label);
    }
    if (known == commands.end()) {
        return "unknown command " + quoted(name);
    }
    if (!call.args) {
        return "arguments of " + quoted(name) + " must be an object";
    }
    CheckedCall checked{known->command, {}};
    for (const auto arg : known->required_args) {
        const auto found = call.args->find(arg);
        if (found == call.args->end() || std::holds_alternative<std::monostate>(found->second)) {
            return quoted(name) + " is missing the argument " + quoted(arg);
        }
        const auto* text = std::get_if<std::string>(&found->second);
        if (!text) {
            return "argument " + quoted(arg) + " of " + quoted(name) + " must be a string";
        }
        checked.args.emplace(std::string(arg), *text);
    }
    return checked;
}

} // namespace quvira
