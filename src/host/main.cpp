// Quvira's process entry: no arguments, no options; everything is fixed at build time.

#include "application.hpp"
#include "compiled_pages.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <string>
#include <utility>

namespace {

[[noreturn]] void fail_start(const std::string& error) {
    std::fprintf(stderr, "Quvira桌面端启动失败: %s\n", error.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

int main() {
    // The web view paints in software (see MainWindow), so GTK only shows finished pictures and
    // a menu bar: its cairo renderer does that without first setting up GL, which without a GPU
    // means a software GL stack. A renderer chosen by the user still wins.
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    if (!gtk_init_check()) {
        fail_start("cannot open a display (DISPLAY or WAYLAND_DISPLAY)");
    }
    const quvira::CompiledPageFiles pages(quvira::compiled_page_table());
    quvira::HostOptions options;
    options.pages = &pages;
    auto host = quvira::HostApplication::create(std::move(options));
    if (!host) {
        fail_start(host.error());
    }
    return host.value()->run();
}
