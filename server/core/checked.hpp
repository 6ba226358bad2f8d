#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quvira::server {

// Why a request is refused: the status and the user's text.
struct Refusal {
    int status = 400;
    std::string text;
};

// A value, or the refusal that the route answers with.
template <class T> class Checked {
  public:
    Checked(T value) : value_(std::move(value)) {}
    Checked(Refusal refusal) : refusal_(std::move(refusal)) {}

    explicit operator bool() const { return value_.has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    const Refusal& refusal() const { return *refusal_; }

  private:
    std::optional<T> value_;
    std::optional<Refusal> refusal_;
};

} // namespace quvira::server
