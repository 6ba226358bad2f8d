#include "main_window.hpp"

#include "uri.hpp"

#include <string>

namespace quvira {
namespace {

WebKitWebView* view_of(gpointer window) {
    return WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(window), "quvira-web-view"));
}

// A command chosen from the menu bar leaves the keyboard focus on the menu bar once its menu has
// closed, so the next key would reopen the menu instead of reaching the field the command acted
// on. Once the menu is gone, the focus goes back to the page.
void focus_view_when_idle(WebKitWebView* view) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            gtk_widget_grab_focus(GTK_WIDGET(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
}

void edit(gpointer window, const char* command) {
    WebKitWebView* view = view_of(window);
    webkit_web_view_execute_editing_command(view, command);
    focus_view_when_idle(view);
}

void on_undo(GSimpleAction*, GVariant*, gpointer w) {
    edit(w, WEBKIT_EDITING_COMMAND_UNDO);
}
void on_redo(GSimpleAction*, GVariant*, gpointer w) {
    edit(w, WEBKIT_EDITING_COMMAND_REDO);
}
void on_cut(GSimpleAction*, GVariant*, gpointer w) {
    edit(w, WEBKIT_EDITING_COMMAND_CUT);
}
void on_copy(GSimpleAction*, GVariant*, gpointer w) {
    edit(w, WEBKIT_EDITING_COMMAND_COPY);
}
void on_paste(GSimpleAction*, GVariant*, gpointer w) {
    edit(w, WEBKIT_EDITING_COMMAND_PASTE);
}
void on_select_all(GSimpleAction*, GVariant*, gpointer w) {
    edit(w, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}
void on_close(GSimpleAction*, GVariant*, gpointer w) {
    gtk_window_close(GTK_WINDOW(w));
}
void on_minimize(GSimpleAction*, GVariant*, gpointer w) {
    gtk_window_minimize(GTK_WINDOW(w));
}
void on_zoom(GSimpleAction*, GVariant*, gpointer w) {
    if (gtk_window_is_maximized(GTK_WINDOW(w))) {
        gtk_window_unmaximize(GTK_WINDOW(w));
    } else {
        gtk_window_maximize(GTK_WINDOW(w));
    }
}
void on_fullscreen(GSimpleAction*, GVariant*, gpointer w) {
    if (gtk_window_is_fullscreen(GTK_WINDOW(w))) {
        gtk_window_unfullscreen(GTK_WINDOW(w));
    } else {
        gtk_window_fullscreen(GTK_WINDOW(w));
    }
}

const GActionEntry window_actions[] = {
    {"undo", on_undo, nullptr, nullptr, nullptr, {}},
    {"redo", on_redo, nullptr, nullptr, nullptr, {}},
    {"cut", on_cut, nullptr, nullptr, nullptr, {}},
    {"copy", on_copy, nullptr, nullptr, nullptr, {}},
    {"paste", on_paste, nullptr, nullptr, nullptr, {}},
    {"select-all", on_select_all, nullptr, nullptr, nullptr, {}},
    {"close", on_close, nullptr, nullptr, nullptr, {}},
    {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
    {"zoom", on_zoom, nullptr, nullptr, nullptr, {}},
    {"fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
};

} // namespace

MainWindow::MainWindow(GtkApplication* app, const WindowSettings& settings,
                       WebKitWebContext* context, WebKitNetworkSession* session,
                       GMenuModel* menubar, CommandRunner run) {
    auto content = adopt(webkit_user_content_manager_new());
    // A new widget comes with a floating reference; it becomes ours, the box adds its own.
    view_ = adopt_floating(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                     "user-content-manager", content.get(), nullptr)));
    bridge_ = std::make_unique<Bridge>(content.get(), view_.get(), std::string(settings.label),
                                       std::move(run));

    // GTK owns its toplevel windows (a window is never floating); this is a second reference.
    window_ = ref(GTK_WINDOW(gtk_application_window_new(app)));
    g_object_set_data(G_OBJECT(window_.get()), "quvira-web-view", view_.get());
    gtk_window_set_title(window_.get(), std::string(settings.title).c_str());
    gtk_window_set_resizable(window_.get(), settings.resizable);
    gtk_window_set_icon_name(window_.get(), std::string(app_identity.app_id).c_str());

    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    menubar_ = gtk_popover_menu_bar_new_from_model(menubar);
    gtk_box_append(GTK_BOX(box), menubar_);
    auto* view_widget = GTK_WIDGET(view_.get());
    gtk_widget_set_hexpand(view_widget, TRUE);
    gtk_widget_set_vexpand(view_widget, TRUE);
    // The minimum of the view is the minimum of the window; nothing sets a maximum.
    gtk_widget_set_size_request(view_widget, settings.minimum_size.width,
                                settings.minimum_size.height);
    gtk_box_append(GTK_BOX(box), view_widget);
    gtk_window_set_child(window_.get(), box);
    resize_page_area(settings.initial_size);
    add_actions();

    // One page of text and a few images: painting it in the web process itself shows the first
    // frame a second or more sooner than accelerated compositing (which without a GPU sets up
    // a software GL stack first) and needs no GL context at all.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_.get()),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page's background colour until the page paints, so no white flashes before it.
    const GdkRGBA page_background{245.0F / 255, 245.0F / 255, 247.0F / 255, 1.0F};
    webkit_web_view_set_background_color(view_.get(), &page_background);

    policy_signal_ = g_signal_connect(view_.get(), "decide-policy",
                                      G_CALLBACK(&MainWindow::on_decide_policy), nullptr);
    create_signal_ =
        g_signal_connect(view_.get(), "create", G_CALLBACK(&MainWindow::on_create), nullptr);
    webkit_web_view_load_uri(view_.get(), std::string(settings.start_page).c_str());
}

MainWindow::~MainWindow() {
    g_signal_handler_disconnect(view_.get(), policy_signal_);
    g_signal_handler_disconnect(view_.get(), create_signal_);
    bridge_.reset();
}

void MainWindow::add_actions() {
    g_action_map_add_action_entries(G_ACTION_MAP(window_.get()), window_actions,
                                    G_N_ELEMENTS(window_actions), window_.get());
}

void MainWindow::present() {
    gtk_window_present(window_.get());
}

void MainWindow::resize_page_area(Size size) {
    int menubar_height = 0;
    gtk_widget_measure(menubar_, GTK_ORIENTATION_VERTICAL, -1, nullptr, &menubar_height, nullptr,
                       nullptr);
    gtk_window_set_default_size(window_.get(), size.width, size.height + menubar_height);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Nothing is ever downloaded: what the view cannot show is dropped.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

} // namespace quvira
