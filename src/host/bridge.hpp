#pragma once

#include "command_call.hpp"
#include "gobject_ptr.hpp"

#include <functional>
#include <string>
#include <webkit/webkit.h>

namespace quvira {

// Runs a checked call and answers it exactly once.
using CommandRunner = std::function<void(const CheckedCall&, std::function<void(CommandOutcome)>)>;

// The page's `window.quviraHost.invoke(name, args)`: a top-frame script installed before any
// page script, talking to the host through a script message handler with reply. Every call
// carries a per-process secret that only that script knows, so calls from subframes or from
// scripts that reach the message handler directly are refused.
class Bridge {
  public:
    Bridge(WebKitUserContentManager* content, WebKitWebView* view, std::string window_label,
           CommandRunner run);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

  private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
    void handle(JSCValue* message, WebKitScriptMessageReply* reply);

    GObjectPtr<WebKitUserContentManager> content_;
    WebKitWebView* view_; // owned by the window that owns this bridge
    std::string window_label_;
    CommandRunner run_;
    std::string secret_;
    gulong message_signal_ = 0;
};

} // namespace quvira
