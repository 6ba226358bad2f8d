/*
 * Serves requests on the application scheme from a PageFiles set. The handler first rejects any
 * URI that is_app_uri refuses, then asks answer_page_request for the file. It wraps the answer's
 * body in a memory stream, with status 200, the content type and a Content-Security-Policy header
 * when the answer carries one. Each failure finishes the request with an error carrying the
 * message, so WebKit always gets an answer.
 */
#include "page_scheme.hpp"

#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "page_request.hpp"
#include "uri.hpp"

#include <libsoup/soup.h>
#include <string>

namespace quvira {
namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& message) {
    // Every failure, whatever its cause, is reported with the same not-found code; only the
    // message text differs.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& files = *static_cast<const PageFiles*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
        fail_request(request, "not a page of the application: " + uri);
        return;
    }
    auto answer = answer_page_request(files, uri);
    if (!answer) {
        fail_request(request, answer.error());
        return;
    }
    auto& page = answer.value();
    // The bytes move into GBytes, so nothing decompressed stays behind once WebKit has read them.
    auto* body = new std::string(std::move(page.body));
    GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = adopt(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
    if (page.content_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    page.content_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_page_scheme(WebKitWebContext* context, const PageFiles& files) {
    // WebKit hands this pointer back to on_page_request as a gpointer, hence the const_cast; the
    // handler only reads through it, and with no destroy function the context never frees the
    // files.
    webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(),
                                           on_page_request, const_cast<PageFiles*>(&files),
                                           nullptr);
}

} // namespace quvira
