#pragma once

#include "result.hpp"

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace quvira::server::net {

// A server context of TLS 1.2 and later with the certificate chain and key of these PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const std::string& cert_file,
                                                                    const std::string& key_file);

} // namespace quvira::server::net
