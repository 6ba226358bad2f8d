/*
 * Builds a shared TLS server context from a PEM certificate chain file and a PEM key file,
 * refusing SSLv2, SSLv3, TLS 1.0 and TLS 1.1. A load failure is returned as a failed Result that
 * names the file and the library's reason; nothing is thrown.
 */
#include "tls_context.hpp"

#include <boost/system/system_error.hpp>

namespace quvira::server::net {

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const std::string& cert_file,
                                                                    const std::string& key_file) {
    namespace ssl = boost::asio::ssl;
    using Made = Result<std::shared_ptr<ssl::context>>;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // The error_code overloads report a bad path or bad PEM through ec instead of throwing, so
    // each failure becomes a Result that names its file.
    boost::system::error_code ec;
    context->use_certificate_chain_file(cert_file, ec);
    if (ec)
        return Made::fail("cannot load the TLS certificate " + cert_file + ": " + ec.message());
    context->use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec)
        return Made::fail("cannot load the TLS key " + key_file + ": " + ec.message());
    return Made::ok(std::move(context));
}

} // namespace quvira::server::net
