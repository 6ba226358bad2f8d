/*
 * Checks a page's command call against a window's grant before anything runs: first the origin,
 * then the name, then each required argument. The result is a CheckedCall holding only the
 * required strings, or the first rejection text. main_window_grant builds once the grant of window
 * "main" with every command_table row.
 */
#include "command_call.hpp"

#include "identity.hpp"
#include "uri.hpp"

#include <algorithm>
#include <array>

namespace quvira {
namespace {

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

} // namespace

const Grant& main_window_grant() {
    static const Grant grant = [] {
        Grant all{main_window_settings.label, app_origin, {}};
        for (const auto& row : command_table) {
            all.commands.push_back(row.name);
        }
        return all;
    }();
    return grant;
}

std::variant<CheckedCall, std::string> check_call(const CallOrigin& from, const RawCall& call,
                                                  const Grant& grant) {
    // The origin is judged before the name is looked at, so this refusal is the same for any
    // command. A URI without an origin gives nullopt, which never equals the grant's origin.
    if (!from.through_bridge || from.window_label != grant.window_label ||
        uri_origin(from.page_uri) != std::optional<std::string>(grant.origin)) {
        return std::string("call refused: it does not come from the application page");
    }
    if (!call.name) {
        return std::string("command name must be a string");
    }
    const std::string& name = *call.name;
    const auto known = std::ranges::find(command_table, name, &CommandRow::name);
    // A name outside the grant is reported as unknown when the table lacks it too. The later table
    // check covers a grant naming a command that has no row.
    if (std::ranges::find(grant.commands, name) == grant.commands.end()) {
        if (known == command_table.end()) {
            return "unknown command " + quoted(name);
        }
        return "command " + quoted(name) + " is not allowed for window " +
               quoted(grant.window_label);
    }
    if (known == command_table.end()) {
        return "unknown command " + quoted(name);
    }
    if (!call.args) {
        return "arguments of " + quoted(name) + " must be an object";
    }
    CheckedCall checked{known->command, {}};
    // Only the row's arguments are read, and extra keys are dropped. A null value counts as
    // missing: store_secret with {"name": "a"} fails for "value".
    for (const auto arg : known->string_args) {
        if (arg.empty()) {
            continue;
        }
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
