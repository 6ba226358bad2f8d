/*
 * Finds and loads the engines module at most once per LazyEngines, keeping either the live Engines
 * object or a failure text that every later get() returns. The module path is the program's own
 * folder when the file is there, else the lib/quvira-server/ folder under the same prefix.
 */
#include "engines.hpp"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace quvira::server {

std::string default_engines_module() {
    std::error_code ignored;
    // When /proc/self/exe cannot be read, folder is empty and the bare module name is tried
    // against the working directory.
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
    const auto beside = folder / engines_module_name;
    if (std::filesystem::exists(beside, ignored)) {
        return beside.string();
    }
    // Installed: bin/quvira-server and lib/quvira-server/ under one prefix, whichever it is.
    return (folder / ".." / "lib" / "quvira-server" / engines_module_name).lexically_normal();
}

LazyEngines::LazyEngines(std::string module_path, std::string tessdata_path, std::string languages)
    : module_path_(std::move(module_path)), tessdata_path_(std::move(tessdata_path)),
      languages_(std::move(languages)) {}

LazyEngines::~LazyEngines() {
    // The Engines object's code lives in the module, so it must be destroyed before the handle is
    // closed.
    engines_.reset();
    if (handle_ != nullptr) {
        dlclose(handle_); // loaded with RTLD_NODELETE: its libraries stay until exit
    }
}

Result<Engines*> LazyEngines::get() {
    // call_once makes concurrent first callers wait for a single load; a failed load is never
    // retried.
    std::call_once(loaded_, [this] { load(); });
    if (!engines_) {
        return Result<Engines*>::fail(failure_);
    }
    return Result<Engines*>::ok(engines_.get());
}

void LazyEngines::load() {
    handle_ = dlopen(module_path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        failure_ = "cannot load " + module_path_ + ": " + (why != nullptr ? why : "unknown");
        return;
    }
    using Make = Engines* (*)(const char*, const char*);
    auto make = reinterpret_cast<Make>(dlsym(handle_, engines_entry_point));
    if (make == nullptr) {
        failure_ = module_path_ + " has no " + engines_entry_point;
        return;
    }
    engines_.reset(make(tessdata_path_.c_str(), languages_.c_str()));
    if (!engines_) {
        failure_ = "the engines in " + module_path_ + " did not start";
    }
}

} // namespace quvira::server
