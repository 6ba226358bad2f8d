#pragma once

#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "main_window.hpp"
#include "page_files.hpp"
#include "result.hpp"
#include "secret_store.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <webkit/webkit.h>

namespace quvira {

struct HostOptions {
    const PageFiles* pages = nullptr;
    WindowSettings window = main_window_settings;
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    // Called once window `main` exists (its page is loading).
    std::function<void(MainWindow&)> on_window_opened;
};

// The application: identity, menu bar and accelerators, page serving, page storage, the
// native commands and window `main`.
class HostApplication {
  public:
    // Registers the application; fails with the reason when it cannot be created.
    static Result<std::unique_ptr<HostApplication>> create(HostOptions options);
    ~HostApplication();
    HostApplication(const HostApplication&) = delete;
    HostApplication& operator=(const HostApplication&) = delete;

    int run();
    GtkApplication* gtk() const { return app_.get(); }

  private:
    explicit HostApplication(HostOptions options);
    void start_up();
    void activate();
    void run_command(const CheckedCall& call, std::function<void(CommandOutcome)> reply);

    HostOptions options_;
    GObjectPtr<GtkApplication> app_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitNetworkSession> session_;
    GObjectPtr<GMenuModel> menubar_;
    SecretStore secrets_;
    std::unique_ptr<MainWindow> window_;
    gulong startup_signal_ = 0;
    gulong activate_signal_ = 0;
};

// "$XDG_DATA_HOME/com.quvira.desktop" and "$XDG_CACHE_HOME/com.quvira.desktop".
std::string page_data_dir();
std::string page_cache_dir();

} // namespace quvira
