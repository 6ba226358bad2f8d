#pragma once

#include <glib-object.h>
#include <memory>

namespace quvira {

// Frees a GLib-style handle with the function its API names; nothing for null.
template <auto Free> struct FreeWith {
    template <class T> void operator()(T* handle) const {
        if (handle) {
            Free(handle);
        }
    }
};

// The one ownership pattern for GLib, GObject and GTK/WebKit/libsecret handles: a unique_ptr
// whose deleter is the type's own free or unref function.
template <class T, auto Free> using Owned = std::unique_ptr<T, FreeWith<Free>>;

// An owned reference to a GObject.
template <class T> using GObjectPtr = Owned<T, g_object_unref>;

using GCharPtr = Owned<gchar, g_free>;
using GStrvPtr = Owned<gchar*, g_strfreev>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;

// Takes a new reference to a borrowed object.
template <class T> GObjectPtr<T> ref(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Adopts a reference the caller already owns (a constructor's or a "transfer full" result).
template <class T> GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

// Owns a new widget's floating reference: sinks it, so the widget stays ours whoever else
// (a parent widget) later takes a reference of its own.
template <class T> GObjectPtr<T> adopt_floating(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

// Receives a GError** and hands the error over when it goes out of scope.
class ErrorOut {
  public:
    explicit ErrorOut(GErrorPtr& target) : target_(target) {}
    ~ErrorOut() { target_.reset(raw_); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    operator GError**() { return &raw_; }

  private:
    GErrorPtr& target_;
    GError* raw_ = nullptr;
};

} // namespace quvira
