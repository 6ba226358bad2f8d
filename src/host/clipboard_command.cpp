#include "clipboard_command.hpp"

#include "dropped_error.hpp"
#include "gobject_ptr.hpp"

#include <memory>

namespace quvira {
namespace {

using Reply = std::function<void(std::string)>;

void on_text_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    GErrorPtr error;
    GCharPtr text(gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, ErrorOut(error)));
    // The page sees a refused read as "nothing copied".
    log_dropped_error("reading the clipboard", error.get());
    (*reply)(text ? std::string(text.get()) : std::string());
}

} // namespace

void read_clipboard_text(GdkDisplay* display, std::function<void(std::string)> reply) {
    if (!display) {
        reply({});
        return;
    }
    GdkClipboard* clipboard = gdk_display_get_clipboard(display);
    // Only ask for text when the owner offers some: some owners answer any request with
    // whatever they hold, an image included.
    const Owned<GdkContentFormats, gdk_content_formats_unref> offered(
        gdk_content_formats_union_deserialize_gtypes(
            gdk_content_formats_ref(gdk_clipboard_get_formats(clipboard))));
    const bool has_text = gdk_content_formats_contain_gtype(offered.get(), G_TYPE_STRING);
    if (!has_text) {
        reply({});
        return;
    }
    gdk_clipboard_read_text_async(clipboard, nullptr, on_text_read, new Reply(std::move(reply)));
}

} // namespace quvira
