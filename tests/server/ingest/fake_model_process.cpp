#include "fake_model_process.hpp"

#include <arpa/inet.h>
#include <array>
#include <csignal>
#include <curl/curl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quvira::test {
namespace {

// Deleters that let unique_ptr release curl handles and header lists on every exit path, including
// throws.
struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's write callback appends each chunk to the std::string passed as user data. Returning
// less than size times count would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Owns one descriptor and closes it once when it goes out of scope. Copying is deleted so two
// owners cannot close it twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

FakeModelProcess::FakeModelProcess() {
    std::array<int, 2> out{};
    if (pipe(out.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    // In the child, stdout is redirected to the pipe's write end, and both original ends are
    // closed before exec.
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(QUVIRA_NODE, QUVIRA_NODE, QUVIRA_FAKE_MODEL, "--host", "127.0.0.2", "--port", "0",
              static_cast<char*>(nullptr));
        // Runs only if exec fails, and _exit skips the parent's atexit handlers and stream
        // flushing in the child.
        _exit(127);
    }
    // The parent must close its copy of the write end, or read would never see end of file if the
    // child exits.
    close(out[1]);
    const Fd reader(out[0]);
    std::string line;
    pollfd wait{reader.get(), POLLIN, 0};
    // Polls at most 100 times for 100 ms each, about 10 seconds in all, until a newline arrives.
    for (int round = 0; round < 100 && line.find('\n') == std::string::npos; ++round) {
        if (poll(&wait, 1, 100) > 0) {
            std::array<char, 256> chunk{};
            const ssize_t got = read(reader.get(), chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            line.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    // Parses without exceptions, so a child that printed nothing or garbage ends in the
    // runtime_error below, with the text it did print.
    const auto started = nlohmann::json::parse(line, nullptr, false);
    if (started.is_discarded() || !started.contains("port")) {
        throw std::runtime_error("the fake model did not start: " + line);
    }
    port_ = started["port"].get<int>();
}

// pid_ is positive only in the parent after a successful fork; waitpid reaps the child so no
// zombie is left.
FakeModelProcess::~FakeModelProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string FakeModelProcess::control(const char* method, const std::string& path,
                                      const std::string& body) {
    std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
    std::unique_ptr<curl_slist, ListFree> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    std::string answer;
    const std::string url = "http://127.0.0.2:" + std::to_string(port_) + path;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, method);
    // Keeps proxy settings in the environment from rerouting requests to the loopback server.
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    // A body is set only when there is one; CUSTOMREQUEST keeps the given method even when
    // POSTFIELDS is set.
    if (!body.empty()) {
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer);
    // Any transport failure or timeout throws, so a test cannot go on without the fake model; HTTP
    // error statuses are not checked.
    if (curl_easy_perform(handle.get()) != CURLE_OK) {
        throw std::runtime_error("the fake model's control path did not answer");
    }
    return answer;
}

void FakeModelProcess::set_scenario(const nlohmann::json& scenario) {
    control("PUT", "/_fake/scenario", scenario.dump());
}

nlohmann::json FakeModelProcess::record() {
    return nlohmann::json::parse(control("GET", "/_fake/requests", ""));
}

void FakeModelProcess::forget() {
    control("DELETE", "/_fake/requests", "");
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The socket
// never listens and is closed on return, so connections to that port are expected to be refused.
int closed_port() {
    const Fd socket_fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    socklen_t length = sizeof address;
    bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), length);
    getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port); // closed again when socket_fd goes
}

} // namespace quvira::test
