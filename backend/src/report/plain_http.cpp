/*
 * Runs one blocking HTTP GET or POST with libcurl and returns the status and body. Both entry
 * points share one function, which makes a fresh handle for each exchange, sets its options and
 * performs it. Meanwhile libcurl calls back into two functions here, one collecting the body and
 * one ending a stalled transfer. A status such as 404 is still a result; only a failed transfer
 * gives an error.
 */
#include "report/plain_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace loftwise::report {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl has no read time-out of its own: the progress callback watches the byte counts
// in both directions and stops the transfer once nothing has moved for too long.
struct IdleWatch {
  std::chrono::milliseconds limit;
  // Starts when the watch is made, so the time before the first byte counts as idle as well.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_total = 0;
  bool expired = false;
};

// The two unnamed counts are the expected totals, which say nothing about movement. Returning
// anything but 0 makes libcurl abort the transfer.
int watch_idle_time(void* watch_pointer, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& watch = *static_cast<IdleWatch*>(watch_pointer);
  auto now = Clock::now();
  if (received + sent != watch.last_total) {
    watch.last_total = received + sent;
    watch.last_activity = now;
    return 0;
  }
  // With a limit of 30000 ms and the last movement at second 10, the first call at second 40 or
  // later stops the transfer.
  if (now - watch.last_activity >= watch.limit) {
    watch.expired = true;
    return 1;
  }
  return 0;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  // libcurl treats a return value other than the number of bytes it passed as a write error.
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

Result<PlainResponse> perform(const std::string& url, const std::optional<std::string_view>& content_type,
                              const std::string* post_body, const ExchangeTimeouts& timeouts) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create an HTTP request");
  PlainResponse response;
  IdleWatch watch{timeouts.read};
  char error_text[CURL_ERROR_SIZE] = {};
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // several threads use libcurl at once
  // The upload address comes from the report endpoint's answer: keep it to the web.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // After a 301, 302 or 303 libcurl repeats a POST as a GET by default; 307 and 308 keep method
  // and body.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  // The progress callback is off by default; without this line the idle watch would not run.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watch_idle_time);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  if (post_body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // The body is not copied either, so the caller's string must outlive the transfer. The
    // explicit size below lets it contain NUL bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_slist* list = nullptr;
    // curl_slist_append copies the text, so a temporary string is enough.
    if (content_type) list = curl_slist_append(list, ("Content-Type: " + std::string(*content_type)).c_str());
    // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  }

  CURLcode outcome = curl_easy_perform(handle);
  if (outcome != CURLE_OK) {
    // Checked first, because libcurl itself would only report that a callback aborted the
    // transfer.
    if (watch.expired) {
      return fail("no data from the server for " + std::to_string(timeouts.read.count()) + " ms");
    }
    // libcurl does not fill the buffer for every failure; the general text for the code then
    // stands in.
    return fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(outcome)));
  }
  // After redirects this is the status of the last response.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

Result<PlainResponse> plain_get(const std::string& url, const ExchangeTimeouts& timeouts) {
  // A null body leaves libcurl at its default method, GET, with no headers added here.
  return perform(url, std::nullopt, nullptr, timeouts);
}

Result<PlainResponse> plain_post(const std::string& url, std::string_view content_type, const std::string& body,
                                 const ExchangeTimeouts& timeouts) {
  return perform(url, content_type, &body, timeouts);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Other codes give an empty text, so a caller that prints the phrase must cope with none, as
    // for 418.
    default: return "";
  }
}

}  // namespace loftwise::report
