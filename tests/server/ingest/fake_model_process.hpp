#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

namespace quvira::test {

// tests/support/fake-model.mjs run as a child process on 127.0.0.2, an ephemeral port.
class FakeModelProcess {
  public:
    FakeModelProcess();
    ~FakeModelProcess();
    FakeModelProcess(const FakeModelProcess&) = delete;
    FakeModelProcess& operator=(const FakeModelProcess&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.2:" + std::to_string(port_) + "/v1"; }

    void set_scenario(const nlohmann::json& scenario);
    // {requests: [{method, path, authorization, body}], mostAtOnce}
    nlohmann::json record();
    void forget();

  private:
    std::string control(const char* method, const std::string& path, const std::string& body);
    pid_t pid_ = -1;
    int port_ = 0;
};

// A TCP port on 127.0.0.2 that nothing listens on.
int closed_port();

} // namespace quvira::test
