#pragma once

#include "bridge.hpp"
#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "page_files.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <webkit/webkit.h>

namespace quvira {

// Window `main`: the menu bar above a web view that shows the page of the application origin
// and never leaves it.
class MainWindow {
  public:
    MainWindow(GtkApplication* app, const WindowSettings& settings, WebKitWebContext* context,
               WebKitNetworkSession* session, GMenuModel* menubar, CommandRunner run);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_.get(); }
    WebKitWebView* web_view() const { return view_.get(); }

    void present();
    // Makes the web view's area this size (never below the minimum).
    void resize_page_area(Size size);

  private:
    void add_actions();
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);

    GObjectPtr<GtkWindow> window_;
    GObjectPtr<WebKitWebView> view_;
    GtkWidget* menubar_ = nullptr; // owned by the window
    std::unique_ptr<Bridge> bridge_;
    gulong policy_signal_ = 0;
    gulong create_signal_ = 0;
};

} // namespace quvira
