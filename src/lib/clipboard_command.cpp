/*
 * Reads the default clipboard's text asynchronously and hands it to a callback as a std::string,
 * answering with an empty string when there is no display or the read fails.
 */
#include "clipboard_command.hpp"

#include "gobject_ptr.hpp"

#include <memory>

namespace quvira {
namespace {

using Reply = std::function<void(std::string)>;

void on_text_read(GObject* source, GAsyncResult* result, gpointer data) {
    // The heap Reply made by read_clipboard_text is freed here once it has been called.
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    GErrorPtr error;
    GCharPtr text(gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, ErrorOut(error)));
    (*reply)(text ? std::string(text.get()) : std::string());
}

} // namespace

void read_clipboard_text(GdkDisplay* display, std::function<void(std::string)> reply) {
    if (!display) {
        // Without a display the reply is called at once, before this function returns.
        reply({});
        return;
    }
    gdk_clipboard_read_text_async(gdk_display_get_clipboard(display), nullptr, on_text_read,
                                  new Reply(std::move(reply)));
}

} // namespace quvira
