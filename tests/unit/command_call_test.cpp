/*
 * Tests quvira::check_call, which takes the origin of a call together with its raw name and
 * arguments, and returns either a CheckedCall (a Command with its string arguments) or a rejection
 * text. The cases cover refused origins, unknown or malformed names, missing or mistyped
 * arguments, and a Grant passed as a third argument that narrows the commands a window may use.
 */
#include "command_call.hpp"

#include <gtest/gtest.h>

namespace {

using quvira::ArgMap;
using quvira::CallOrigin;
using quvira::CheckedCall;
using quvira::Command;
using quvira::RawCall;

// The origin every accepting test uses; the rejection cases change one of its fields at a time.
const CallOrigin app{true, "main", "quvira://localhost/index.html"};

std::string rejection(const CallOrigin& from, const RawCall& call) {
    const auto result = quvira::check_call(from, call);
    const auto* text = std::get_if<std::string>(&result);
    // The text "<accepted>" contains none of the expected fragments, so a call that should be
    // refused but is accepted fails the check.
    return text ? *text : "<accepted>";
}

TEST(CheckCall, AcceptsGrantedCommandsWithTheirArguments) {
    const struct {
        RawCall call;
        Command command;
        std::map<std::string, std::string, std::less<>> args;
    } cases[] = {
        {{"read_clipboard", ArgMap{}}, Command::read_clipboard, {}},
        {{"read_clipboard", ArgMap{{"extra", 1.0}}}, Command::read_clipboard, {}},
        {{"load_secret", ArgMap{{"name", std::string("token")}}},
         Command::load_secret,
         {{"name", "token"}}},
        {{"store_secret", ArgMap{{"name", std::string("aiKey")}, {"value", std::string("")}}},
         Command::store_secret,
         {{"name", "aiKey"}, {"value", ""}}},
    };
    // An unknown argument such as extra is dropped rather than refused, and an empty string is a
    // valid value.
    for (const auto& c : cases) {
        const auto result = quvira::check_call(app, c.call);
        const auto* checked = std::get_if<CheckedCall>(&result);
        ASSERT_NE(checked, nullptr) << *c.call.name << ": " << std::get<std::string>(result);
        EXPECT_EQ(checked->command, c.command);
        EXPECT_EQ(checked->args, c.args) << *c.call.name;
    }
}

TEST(CheckCall, TheMainWindowMayCallEveryCommandOfTheTable) {
    for (const auto& row : quvira::command_table) {
        ArgMap args;
        std::map<std::string, std::string, std::less<>> expected;
        // Empty entries of string_args are skipped. Each real argument gets the value "v-" plus
        // its name, and the CheckedCall must carry that value back.
        for (const auto arg : row.string_args) {
            if (!arg.empty()) {
                args.emplace(std::string(arg), std::string("v-") + std::string(arg));
                expected.emplace(std::string(arg), std::string("v-") + std::string(arg));
            }
        }
        const auto result = quvira::check_call(app, {std::string(row.name), args});
        const auto* checked = std::get_if<CheckedCall>(&result);
        ASSERT_NE(checked, nullptr) << row.name << ": " << std::get<std::string>(result);
        EXPECT_EQ(checked->command, row.command) << row.name;
        EXPECT_EQ(checked->args, expected) << row.name;
    }
}

TEST(CheckCall, RejectsCallsWithATextThatSaysWhy) {
    const struct {
        CallOrigin from;
        RawCall call;
        const char* mentions;
    } cases[] = {
        {{false, "main", "quvira://localhost/index.html"}, {"read_clipboard", ArgMap{}}, "refused"},
        {{true, "other", "quvira://localhost/index.html"}, {"read_clipboard", ArgMap{}}, "refused"},
        {{true, "main", "https://example.test/"}, {"read_clipboard", ArgMap{}}, "refused"},
        {{true, "main", "quvira://localhost.example/"}, {"read_clipboard", ArgMap{}}, "refused"},
        {app, {"open_file", ArgMap{}}, "\"open_file\""},
        {app, {"", ArgMap{}}, "unknown command \"\""},
        {app, {std::nullopt, ArgMap{}}, "command name must be a string"},
        {app, {"load_secret", std::nullopt}, "must be an object"},
        {app, {"load_secret", ArgMap{}}, "missing the argument \"name\""},
        {app, {"load_secret", ArgMap{{"name", std::monostate{}}}}, "missing the argument \"name\""},
        {app,
         {"store_secret", ArgMap{{"name", std::string("token")}}},
         "missing the argument \"value\""},
        {app,
         {"load_secret", ArgMap{{"name", 42.0}}},
         "argument \"name\" of \"load_secret\" must be a string"},
        {app,
         {"store_secret", ArgMap{{"name", std::string("t")}, {"value", true}}},
         "argument \"value\""},
        {app,
         {"store_secret", ArgMap{{"name", quvira::OtherValue{}}, {"value", std::string("v")}}},
         "argument \"name\""},
    };
    // Each text need only contain its fragment. Refused origins are a false first field, another
    // window, another scheme, and a host that only begins with localhost. A missing argument and a
    // std::monostate one both count as missing, and a number, a bool or an OtherValue where a
    // string is needed is a type error.
    for (const auto& c : cases) {
        const auto text = rejection(c.from, c.call);
        EXPECT_NE(text.find(c.mentions), std::string::npos) << "got: " << text;
    }
}

TEST(CheckCall, AGrantLimitsTheCommandsOfAWindow) {
    const quvira::Grant clipboard_only{"main", "quvira://localhost", {"read_clipboard"}};
    // The grant limits the main window to read_clipboard, so a load_secret call that passes
    // without a grant is refused here.
    const auto result = quvira::check_call(
        app, {"load_secret", ArgMap{{"name", std::string("token")}}}, clipboard_only);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result).find("\"load_secret\" is not allowed"),
              std::string::npos);
}

} // namespace
