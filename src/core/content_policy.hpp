#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvira {

// The compiled-in policy; script-src is added per document by build_policy_header.
inline constexpr std::string_view content_policy =
    "default-src 'self'; connect-src 'self' http: https:; img-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'";

// The Content-Security-Policy header of an HTML document: the policy with a script-src
// directive that lists 'self' and the given hash sources.
std::string build_policy_header(std::string_view policy,
                                const std::vector<std::string>& script_hashes);

} // namespace quvira
