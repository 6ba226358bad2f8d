/*
 * Builds and runs the GTK application around one page window. create registers the application;
 * for the primary instance, registering emits startup, so start_up installs the app actions,
 * accelerators, menu model, icons, WebKit context and network session before create returns.
 * activate builds MainWindow once and only re-presents it afterwards. The window's bridge hands
 * each checked page call to run_command, which sends it to the clipboard reader or to SecretStore.
 * SecretStore's busy callback holds and releases the GApplication, so pending secret work keeps
 * the process alive after the windows close.
 */
#include "application.hpp"

#include "clipboard_command.hpp"
#include "page_scheme.hpp"

#include <string>

// Generated from icons/quvira.gresource.xml.
extern "C" void quvira_icons_register_resource(void);

namespace quvira {
namespace {

// Joins the base folder with the application id. For example, base "/home/u/.cache" gives
// "/home/u/.cache/" followed by the id. The GLib string is freed once it has been copied into the
// returned std::string.
std::string under(const char* base) {
    GCharPtr path(g_build_filename(base, app_identity.app_id.data(), nullptr));
    return path.get();
}

void on_about(GSimpleAction*, GVariant*, gpointer app) {
    // This may be null when no window is active; the dialog is then shown without a parent.
    GtkWindow* parent = gtk_application_get_active_window(GTK_APPLICATION(app));
    gtk_show_about_dialog(parent, "program-name", app_identity.product_name.data(), "version",
                          app_identity.version.data(), "logo-icon-name", app_identity.app_id.data(),
                          "title", "About Quvira", nullptr);
}

// Quitting closes the windows, so the application still ends only when nothing holds it
// (a secret write that is under way).
void on_quit(GSimpleAction*, GVariant*, gpointer app) {
    // Iterates over a copy because destroying a window removes it from the application's own list,
    // which would otherwise change under the loop.
    GList* windows = g_list_copy(gtk_application_get_windows(GTK_APPLICATION(app)));
    for (GList* item = windows; item; item = item->next) {
        gtk_window_destroy(GTK_WINDOW(item->data));
    }
    g_list_free(windows);
}

const GActionEntry app_actions[] = {
    {"about", on_about, nullptr, nullptr, nullptr, {}},
    {"quit", on_quit, nullptr, nullptr, nullptr, {}},
};

// Returns a new GMenu that the caller owns and adopts. Each submenu is a list of sections and each
// section a list of label/action pairs, so separators fall between sections.
GMenuModel* build_menubar() {
    auto* bar = g_menu_new();
    auto submenu =
        [bar](const char* label,
              std::initializer_list<std::initializer_list<std::pair<const char*, const char*>>>
                  sections) {
            // The menu and its sections are dropped at the end of each pass, because appending
            // them gives the parent menu its own reference.
            auto menu = adopt(g_menu_new());
            for (const auto& section_items : sections) {
                auto section = adopt(g_menu_new());
                for (const auto& [item_label, action] : section_items) {
                    g_menu_append(section.get(), item_label, action);
                }
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
            }
            g_menu_append_submenu(bar, label, G_MENU_MODEL(menu.get()));
        };
    submenu("Quvira", {{{"About Quvira", "app.about"}}, {{"Quit Quvira", "app.quit"}}});
    submenu("File", {{{"Close Window", "win.close"}}});
    submenu("Edit", {{{"Undo", "win.undo"}, {"Redo", "win.redo"}},
                     {{"Cut", "win.cut"},
                      {"Copy", "win.copy"},
                      {"Paste", "win.paste"},
                      {"Select All", "win.select-all"}}});
    submenu("View", {{{"Toggle Full Screen", "win.fullscreen"}}});
    submenu("Window", {{{"Minimize", "win.minimize"}, {"Zoom", "win.zoom"}},
                       {{"Close Window", "win.close"}}});
    submenu("Help", {});
    return G_MENU_MODEL(bar);
}

// keys holds one accelerator followed by nullptr, because gtk_application_set_accels_for_action
// reads a null-terminated array.
struct Accel {
    const char* action;
    const char* keys[2];
};

const Accel accels[] = {
    {"app.quit", {"<Control>q", nullptr}},  {"win.close", {"<Control>w", nullptr}},
    {"win.undo", {"<Control>z", nullptr}},  {"win.redo", {"<Shift><Control>z", nullptr}},
    {"win.cut", {"<Control>x", nullptr}},   {"win.copy", {"<Control>c", nullptr}},
    {"win.paste", {"<Control>v", nullptr}}, {"win.select-all", {"<Control>a", nullptr}},
    {"win.fullscreen", {"F11", nullptr}},
};

} // namespace

std::string page_data_dir() {
    return under(g_get_user_data_dir());
}
std::string page_cache_dir() {
    return under(g_get_user_cache_dir());
}

// Members initialise in declaration order. That is why app_ can read options_.flags after options
// was moved from, and why secrets_ can capture app_.get().
HostApplication::HostApplication(HostOptions options)
    : options_(std::move(options)),
      app_(adopt(gtk_application_new(app_identity.app_id.data(), options_.flags))),
      secrets_([app = app_.get()](bool busy) {
          // Keeps the process alive until queued secret calls are done.
          if (busy) {
              // GApplication counts holds, so run() keeps going while any hold is outstanding,
              // even with no window left.
              g_application_hold(G_APPLICATION(app));
          } else {
              g_application_release(G_APPLICATION(app));
          }
      }) {
    startup_signal_ = g_signal_connect_swapped(
        app_.get(), "startup", G_CALLBACK(+[](HostApplication* self) { self->start_up(); }), this);
    activate_signal_ = g_signal_connect_swapped(
        app_.get(), "activate", G_CALLBACK(+[](HostApplication* self) { self->activate(); }), this);
}

// Disconnects both handlers before any member goes, so no signal reaches a destroyed object. The
// window is released while the application, context and session are still held.
HostApplication::~HostApplication() {
    g_signal_handler_disconnect(app_.get(), startup_signal_);
    g_signal_handler_disconnect(app_.get(), activate_signal_);
    window_.reset();
}

Result<std::unique_ptr<HostApplication>> HostApplication::create(HostOptions options) {
    using R = Result<std::unique_ptr<HostApplication>>;
    // start_up dereferences options_.pages, so a null table is refused before the application is
    // registered.
    if (!options.pages) {
        return R::fail("no page files");
    }
    std::unique_ptr<HostApplication> host(new HostApplication(std::move(options)));
    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(host->app_.get()), nullptr, ErrorOut(error))) {
        // When no GError was set, a fixed reason stands in.
        return R::fail(error ? error->message : "the application could not be registered");
    }
    return R::ok(std::move(host));
}

int HostApplication::run() {
    // Passes no arguments, so no command line is parsed and activate is emitted.
    return g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
}

void HostApplication::start_up() {
    g_action_map_add_action_entries(G_ACTION_MAP(app_.get()), app_actions,
                                    G_N_ELEMENTS(app_actions), app_.get());
    for (const auto& accel : accels) {
        gtk_application_set_accels_for_action(app_.get(), accel.action, accel.keys);
    }
    menubar_ = adopt(build_menubar());

    quvira_icons_register_resource();
    GdkDisplay* display = gdk_display_get_default();
    if (display) {
        gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display),
                                         "/com/quvira/desktop/icons");
    }
    gtk_window_set_default_icon_name(app_identity.app_id.data());

    // The page reads its secrets first thing; connecting now overlaps with the page's load.
    SecretStore::connect_early();

    // Page storage lives in the user's data and cache folders and survives restarts.
    session_ = adopt(webkit_network_session_new(page_data_dir().c_str(), page_cache_dir().c_str()));
    context_ = adopt(webkit_web_context_new());
    // One page from memory, no browsing: WebKit keeps no page cache and the smallest caches.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context_.get(), *options_.pages);
}

void HostApplication::activate() {
    // A second activation only raises the existing window instead of building another.
    if (window_) {
        window_->present();
        return;
    }
    window_ = std::make_unique<MainWindow>(
        app_.get(), options_.window, context_.get(), session_.get(), menubar_.get(),
        [this](const CheckedCall& call, std::function<void(CommandOutcome)> reply) {
            run_command(call, std::move(reply));
        });
    // The hook sees the window before its first present, while its page is already loading.
    if (options_.on_window_opened) {
        options_.on_window_opened(*window_);
    }
    window_->present();
}

void HostApplication::run_command(const CheckedCall& call,
                                  std::function<void(CommandOutcome)> reply) {
    // Every case returns, so only a Command value without a case here reaches the error reply
    // below.
    switch (call.command) {
    case Command::read_clipboard:
        // The reader answers exactly once, with "" when there is no text; that string goes back to
        // the page as text.
        read_clipboard_text(gtk_widget_get_display(GTK_WIDGET(window_->window())),
                            [reply = std::move(reply)](std::string text) {
                                reply(CommandOutcome::of_text(std::move(text)));
                            });
        return;
    case Command::load_secret:
        secrets_.load(call.args.at("name"), std::move(reply));
        return;
    case Command::store_secret:
        secrets_.store(call.args.at("name"), call.args.at("value"), std::move(reply));
        return;
    }
    reply(CommandOutcome::of_error("unknown command"));
}

} // namespace quvira
