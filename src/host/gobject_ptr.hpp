#pragma once

#include <glib-object.h>
#include <memory>

namespace quvira {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) {
            g_object_unref(object);
        }
    }
};

// An owned reference to a GObject.
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to a borrowed object.
template <class T> GObjectPtr<T> ref(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Adopts a reference the caller already owns (a constructor's or a "transfer full" result).
template <class T> GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e) {
            g_error_free(e);
        }
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
    void operator()(GBytes* b) const {
        if (b) {
            g_bytes_unref(b);
        }
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// Receives a GError** and hands the error over when it goes out of scope.
class ErrorOut {
  public:
    explicit ErrorOut(GErrorPtr& target) : target_(target) {}
    ~ErrorOut() { target_.reset(raw_); }
    operator GError**() { return &raw_; }

  private:
    GErrorPtr& target_;
    GError* raw_ = nullptr;
};

} // namespace quvira
