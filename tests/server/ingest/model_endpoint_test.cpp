// Where a model request may go: the base URL's parts and the address policy.
#include "model_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace quvira::server {
namespace {

TEST(ModelUrl, ChatCompletionsUrlOfABaseUrl) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://api.x.ai/v1", "https://api.x.ai:443/v1/chat/completions"},
        {"http://127.0.0.2:8080/v1/", "http://127.0.0.2:8080/v1/chat/completions"},
        {"HTTP://Example.COM", "http://example.com:80/chat/completions"},
        {"https://h.example/openai/v1?api-version=2024-10",
         "https://h.example:443/openai/v1/chat/completions?api-version=2024-10"},
        {"http://[::1]:11434/v1#part", "http://[::1]:11434/v1/chat/completions"},
    };
    for (const auto& [base, chat] : cases) {
        const auto url = parse_model_url(base);
        ASSERT_TRUE(url) << base;
        EXPECT_EQ(chat_completions_url(url.value()), chat);
    }
}

TEST(ModelUrl, RefusesWhatIsNotAnHttpUrlOfAHost) {
    for (const char* base :
         {"api.x.ai/v1", "gopher://h.example/", "file:///etc/passwd", "http://", "http://h:0/",
          "http://h:99999/", "http://h:12ab/", "http://a b/", "http://[::1/v1", "http://[::1]x/",
          "http://u@h.example/", "http://h%2e.example/", "http://[fe80::1%25eth0]/"}) {
        EXPECT_FALSE(parse_model_url(base)) << base;
    }
}

AddressKind kind_of(const std::string& text) {
    sockaddr_storage storage{};
    if (text.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
    }
    return classify_address(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(ModelHost, ClassifiesAddressesAtTheEdgesOfEachRange) {
    using enum AddressKind;
    const std::vector<std::pair<std::string, AddressKind>> cases{
        {"169.254.0.1", link_local},
        {"169.254.169.254", link_local},
        {"169.253.255.255", public_address},
        {"169.255.0.1", public_address},
        {"127.0.0.1", private_address},
        {"127.255.255.254", private_address},
        {"10.0.0.1", private_address},
        {"11.0.0.1", public_address},
        {"172.16.0.1", private_address},
        {"172.31.255.255", private_address},
        {"172.15.255.255", public_address},
        {"172.32.0.1", public_address},
        {"192.168.1.1", private_address},
        {"192.169.0.1", public_address},
        {"0.0.0.0", private_address},
        {"8.8.8.8", public_address},
        {"fe80::1", link_local},
        {"febf:ffff::1", link_local},
        {"fec0::1", public_address},
        {"::1", private_address},
        {"::", private_address},
        {"fc00::1", private_address},
        {"fdff::1", private_address},
        {"fe00::1", public_address},
        {"::ffff:127.0.0.1", private_address},
        {"::ffff:169.254.1.1", link_local},
        {"::ffff:8.8.8.8", public_address},
        {"2001:db8::1", public_address},
    };
    for (const auto& [address, kind] : cases) {
        EXPECT_EQ(kind_of(address), kind) << address;
    }
}

TEST(ModelHost, PinsTheAddressItChecked) {
    const auto url = parse_model_url("http://localhost:8080/v1");
    ASSERT_TRUE(url);
    const HostCheck allowed = check_model_host(url.value(), true);
    ASSERT_TRUE(allowed.pinned) << allowed.message;
    const std::string address = allowed.pinned->address;
    EXPECT_TRUE(address == "::1" || address.starts_with("127.")) << address;
    const std::string written = address == "::1" ? "[::1]" : address;
    EXPECT_EQ(allowed.pinned->resolve_entry, "localhost:8080:" + written);

    const HostCheck refused = check_model_host(url.value(), false);
    EXPECT_FALSE(refused.pinned);
    EXPECT_EQ(refused.problem, HostProblem::refused);

    const auto nowhere = parse_model_url("http://no-such-host.invalid/v1");
    ASSERT_TRUE(nowhere);
    const HostCheck unresolved = check_model_host(nowhere.value(), true);
    EXPECT_FALSE(unresolved.pinned);
    EXPECT_EQ(unresolved.problem, HostProblem::unresolved);
}

} // namespace
} // namespace quvira::server
