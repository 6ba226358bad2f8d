#pragma once

#include "version.hpp"

#include <string_view>

namespace quvira {

// Fixed when the program is built; nothing here is read at run time.
struct AppIdentity {
    std::string_view product_name;
    std::string_view version;
    std::string_view app_id;
};

inline constexpr AppIdentity app_identity{"Quvira", app_version, "com.quvira.desktop"};

struct Size {
    int width;
    int height;
};

// Sizes are of the web view's area (the page viewport), in logical pixels.
struct WindowSettings {
    std::string_view label;
    std::string_view title;
    std::string_view start_page;
    Size initial_size;
    Size minimum_size;
    bool resizable;
};

inline constexpr WindowSettings main_window_settings{
    "main", "Quvira", "quvira://localhost/index.html", {1120, 760}, {860, 600}, true};

inline constexpr std::string_view app_scheme = "quvira";
inline constexpr std::string_view app_origin = "quvira://localhost";

} // namespace quvira
