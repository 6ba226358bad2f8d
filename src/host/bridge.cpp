/*
 * Connects the page's script to native commands. The constructor draws a random per-process secret
 * and injects a top-frame script that sends the secret with each invoke. It also listens for
 * reply-capable messages on the quviraHost handler. Each message is flattened into a RawCall,
 * paired with a CallOrigin (secret match, window label, current URI) and passed to check_call.
 * Refusals are answered at once and checked calls go to the runner, both through one shared Answer
 * that settles the page's promise.
 */
#include "bridge.hpp"

#include <cstdio>
#include <memory>
#include <sys/random.h>

namespace quvira {
namespace {

constexpr const char* handler_name = "quviraHost";

// Fills 24 bytes from getrandom, looping because a call may return fewer bytes than asked, and
// returns them as 48 lowercase hex characters.
std::string random_secret() {
    unsigned char bytes[24];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const auto got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        }
    }
    std::string hex;
    char pair[3];
    for (const unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

// The secret lives only in this closure: invoke's own source names it but does not show it.
std::string bridge_script(const std::string& secret) {
    // The secret holds only hex digits, so it is spliced between quotes into the script without
    // escaping.
    return R"JS((() => {
  const secret = ")JS" +
           secret + R"JS(";
  const handler = window.webkit.messageHandlers.)JS" +
           handler_name + R"JS(;
  const post = handler.postMessage.bind(handler);
  const { parse, stringify } = JSON;
  // Only JSON data crosses over; anything else arrives as null and is refused by the host.
  const plain = (value) => {
    const text = stringify(value);
    return text === undefined ? null : parse(text);
  };
  const invoke = async (name, args) =>
    post({ secret, name: plain(name), args: args === undefined ? {} : plain(args) });
  Object.defineProperty(window, "quviraHost", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";
}

// Null and undefined both become an empty value. Objects, arrays and functions all become
// OtherValue, keeping none of their content.
ArgValue arg_value(JSCValue* value) {
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) {
        return std::monostate{};
    }
    if (jsc_value_is_boolean(value)) {
        return static_cast<bool>(jsc_value_to_boolean(value));
    }
    if (jsc_value_is_number(value)) {
        return jsc_value_to_double(value);
    }
    if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        return std::string(text ? text.get() : "");
    }
    return OtherValue{};
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    auto value = adopt(jsc_value_object_get_property(object, name));
    // A missing property, or one of another type such as secret: 42, gives nullopt rather than its
    // string form.
    if (!value || !jsc_value_is_string(value.get())) {
        return std::nullopt;
    }
    GCharPtr text(jsc_value_to_string(value.get()));
    return std::string(text ? text.get() : "");
}

RawCall raw_call(JSCValue* message) {
    // The name is read even when args is unusable; such a call keeps args as nullopt.
    RawCall call{string_property(message, "name"), std::nullopt};
    auto args = adopt(jsc_value_object_get_property(message, "args"));
    // Only a plain object counts: an array such as [1, 2] or a function also passes
    // jsc_value_is_object, so both are excluded here.
    if (!args || !jsc_value_is_object(args.get()) || jsc_value_is_array(args.get()) ||
        jsc_value_is_function(args.get())) {
        return call;
    }
    ArgMap map;
    const GStrvPtr names(jsc_value_object_enumerate_properties(args.get()));
    for (gchar** name = names.get(); name && *name; ++name) {
        auto member = adopt(jsc_value_object_get_property(args.get(), *name));
        map.emplace(*name, member ? arg_value(member.get()) : ArgValue{});
    }
    call.args = std::move(map);
    return call;
}

// Settles the page's promise once, in the context the message came from. Shared, never copied:
// a copy could settle the promise twice.
class Answer {
  public:
    // Takes its own references so the answer can still be sent after the signal handler has
    // returned.
    Answer(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(ref(context)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void send(const CommandOutcome& outcome) {
        // Text and null resolve the page's promise with a value; error rejects it with the
        // message.
        switch (outcome.kind) {
        case CommandOutcome::Kind::text: {
            auto value = adopt(jsc_value_new_string(context_.get(), outcome.text.c_str()));
            webkit_script_message_reply_return_value(reply_.get(), value.get());
            break;
        }
        case CommandOutcome::Kind::null: {
            auto value = adopt(jsc_value_new_null(context_.get()));
            webkit_script_message_reply_return_value(reply_.get(), value.get());
            break;
        }
        case CommandOutcome::Kind::error:
            webkit_script_message_reply_return_error_message(reply_.get(), outcome.text.c_str());
            break;
        }
    }

  private:
    Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply_;
    GObjectPtr<JSCContext> context_;
};

} // namespace

Bridge::Bridge(WebKitUserContentManager* content, WebKitWebView* view, std::string window_label,
               CommandRunner run)
    : content_(ref(content)), view_(view), window_label_(std::move(window_label)),
      run_(std::move(run)), secret_(random_secret()) {
    // nullptr selects the default script world, the one the page's own scripts run in.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name,
                                                                           nullptr);
    const std::string detailed = std::string("script-message-with-reply-received::") + handler_name;
    message_signal_ =
        g_signal_connect(content, detailed.c_str(), G_CALLBACK(&Bridge::on_message), this);
    // Injected into the top frame only, before any page script runs, so subframes never receive
    // the secret.
    const Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(bridge_script(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

Bridge::~Bridge() {
    // Disconnecting first means no message reaches this object while it is torn down.
    // remove_all_scripts drops every script on the content manager, not only the bridge's.
    g_signal_handler_disconnect(content_.get(), message_signal_);
    webkit_user_content_manager_remove_all_scripts(content_.get());
    webkit_user_content_manager_unregister_script_message_handler(content_.get(), handler_name,
                                                                  nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Bridge*>(self)->handle(message, reply);
    return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Created first so that refusals and runs answer through the same object. The runner's closure
    // keeps it alive until the command replies.
    auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(message));
    const bool is_object = jsc_value_is_object(message);
    const auto secret = is_object ? string_property(message, "secret") : std::nullopt;
    const char* uri = webkit_web_view_get_uri(view_);
    // An optional compares unequal when the secret is missing or not a string, so such a call
    // records no match. A non-object message also gets an empty RawCall.
    const CallOrigin from{secret == secret_, window_label_, uri ? uri : ""};
    const RawCall call = is_object ? raw_call(message) : RawCall{};

    auto checked = check_call(from, call);
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        answer->send(CommandOutcome::of_error(*refusal));
        return;
    }
    run_(std::get<CheckedCall>(checked),
         [answer](const CommandOutcome& outcome) { answer->send(outcome); });
}

} // namespace quvira
