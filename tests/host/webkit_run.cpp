// Test tool: runs a page folder in the real main window with the real bridge and commands.
//   quvira-webkit-run --pages DIR [--script FILE.js] [--screenshot OUT.png] [--size WxH]
//                     [--timeout SECONDS]
// Waits for the page to load, runs FILE as the body of an async function in the page, prints
// `RESULT <json>` (exit 0) or `ERROR <message>` (exit 1), then saves a snapshot if asked.

#include "application.hpp"
#include "gobject_ptr.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace {

// State shared by all callbacks through a pointer; it lives in main's frame, which outlasts the
// application run.
struct Run {
    GtkApplication* app = nullptr;
    std::string script;
    std::string screenshot;
    // Stays 1 unless a result is reached, so a quit from any other path reports failure.
    int exit_code = 1;
    // Set once the script has been started, so later loads neither rerun it nor end the run.
    bool started = false;
    // Set by the first outcome; later ones, including the timeout, are ignored.
    bool finished = false;
};

void finish(Run& run, int code, const std::string& line) {
    // The timeout can fire after a result, and a load failure after a timeout, so only the first
    // call prints and quits.
    if (run.finished) {
        return;
    }
    run.finished = true;
    run.exit_code = code;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    g_application_quit(G_APPLICATION(run.app));
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    quvira::GErrorPtr error;
    auto texture = quvira::adopt(webkit_web_view_get_snapshot_finish(
        WEBKIT_WEB_VIEW(source), result, quvira::ErrorOut(error)));
    if (!texture || !gdk_texture_save_to_png(texture.get(), run.screenshot.c_str())) {
        std::cerr << "quvira-webkit-run: cannot save " << run.screenshot << "\n";
        // A failed save turns the run into a failure even after a RESULT line has been printed.
        run.exit_code = 1;
    }
    g_application_quit(G_APPLICATION(run.app));
}

void after_script(Run& run, WebKitWebView* view, int code, const std::string& line) {
    if (run.screenshot.empty()) {
        finish(run, code, line);
        return;
    }
    // With a snapshot requested, the line is printed now but quitting waits for on_snapshot;
    // marking finished here keeps the timeout from printing a second line in the meantime.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    run.finished = true;
    run.exit_code = code;
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, &run);
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    auto* view = WEBKIT_WEB_VIEW(source);
    quvira::GErrorPtr error;
    auto value = quvira::adopt(webkit_web_view_call_async_javascript_function_finish(
        view, result, quvira::ErrorOut(error)));
    // A null value means the function threw or rejected; the message comes from the GError when
    // there is one.
    if (!value) {
        after_script(run, view, 1, std::string("ERROR ") + (error ? error->message : "unknown"));
        return;
    }
    quvira::GCharPtr json(jsc_value_to_json(value.get(), 0));
    // Indent 0 gives compact JSON on a single line; when no text comes back, null is printed.
    after_script(run, view, 0, std::string("RESULT ") + (json ? json.get() : "null"));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    if (event != WEBKIT_LOAD_FINISHED || run.started) {
        return;
    }
    run.started = true;
    // The script text becomes the body of an async function, so it can await, and its returned
    // value becomes the result.
    webkit_web_view_call_async_javascript_function(view, run.script.c_str(), -1, nullptr, nullptr,
                                                   "quvira-webkit-run:script", nullptr,
                                                   on_script_done, &run);
}

// Only the first load counts; later ones are the script's business.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    if (!run.started) {
        finish(run, 1, std::string("ERROR cannot load ") + uri + ": " + error->message);
    }
    // FALSE leaves the failure to any other handlers.
    return FALSE;
}

std::optional<quvira::Size> parse_size(const std::string& text) {
    int width = 0;
    int height = 0;
    char end = 0;
    // A trailing character after the height makes sscanf return 3, so "800x600px" is refused just
    // like "800" (1) or "0x600" (non-positive).
    if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &end) != 2 || width <= 0 ||
        height <= 0) {
        return std::nullopt;
    }
    return quvira::Size{width, height};
}

int usage(const std::string& problem) {
    std::cerr << "quvira-webkit-run: " << problem
              << "\nusage: quvira-webkit-run --pages DIR [--script FILE.js] "
                 "[--screenshot OUT.png] [--size WxH] [--timeout SECONDS]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    // Arguments are read as name/value pairs, so a repeated name keeps its last value, and an odd
    // count leaves the last name without a value.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage(std::string("missing value of ") + argv[i]);
        }
        options[argv[i]] = argv[i + 1];
    }
    for (const auto& [name, value] : options) {
        if (name != "--pages" && name != "--script" && name != "--screenshot" && name != "--size" &&
            name != "--timeout") {
            return usage("unknown option " + name);
        }
    }
    if (!options.contains("--pages")) {
        return usage("--pages is required");
    }

    Run run;
    // Without --script the run only waits for the load and prints RESULT null.
    run.script = "return null;";
    if (options.contains("--script")) {
        std::ifstream in(options["--script"], std::ios::binary);
        if (!in) {
            return usage("cannot read " + options["--script"]);
        }
        run.script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    run.screenshot = options.contains("--screenshot") ? options["--screenshot"] : "";
    quvira::WindowSettings window = quvira::main_window_settings;
    if (options.contains("--size")) {
        const auto size = parse_size(options["--size"]);
        if (!size) {
            return usage("--size wants WxH");
        }
        window.initial_size = *size;
    }
    // atoi gives 0 for text that is not a number, and a zero or negative timeout falls back to 30
    // seconds below.
    const int timeout =
        options.contains("--timeout") ? std::atoi(options["--timeout"].c_str()) : 30;

    // Checked before loading pages, so a missing display reports an ERROR line and exit 1 rather
    // than the usage code 2.
    if (!gtk_init_check()) {
        std::cout << "ERROR cannot open a display" << std::endl;
        return 1;
    }
    auto pages = quvira::DirectoryPageFiles::load(options["--pages"]);
    if (!pages) {
        std::cout << "ERROR " << pages.error() << std::endl;
        return 1;
    }
    auto host = quvira::HostApplication::create(
        {&pages.value(), window, G_APPLICATION_NON_UNIQUE, [&run](quvira::MainWindow& main) {
             g_signal_connect(main.web_view(), "load-changed", G_CALLBACK(on_load_changed), &run);
             g_signal_connect(main.web_view(), "load-failed", G_CALLBACK(on_load_failed), &run);
         }});
    if (!host) {
        std::cout << "ERROR " << host.error() << std::endl;
        return 1;
    }
    run.app = host.value()->gtk();
    // Ends runs that never load or whose script never settles.
    g_timeout_add_seconds(
        timeout > 0 ? static_cast<guint>(timeout) : 30,
        +[](gpointer data) -> gboolean {
            finish(*static_cast<Run*>(data), 1, "ERROR timed out");
            return G_SOURCE_REMOVE;
        },
        &run);
    host.value()->run();
    // The exit code is whatever the callbacks left in run, or 1 if nothing finished.
    return run.exit_code;
}
