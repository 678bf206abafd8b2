#pragma once
// The problem report talks to the vendor's report endpoint with a plain libcurl client,
// not the installer's configured download client: libcurl's own proxy detection, no
// User-Agent of ours. It does keep connect and read time-outs, so that a report server
// that accepts a connection and never answers cannot hold a failed installation forever.
#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::report {

inline constexpr std::chrono::milliseconds default_report_timeout = std::chrono::seconds(30);

struct ExchangeTimeouts {
  std::chrono::milliseconds connect = default_report_timeout;
  // Longest wait without a single byte moving either way; there is no overall limit.
  std::chrono::milliseconds read = default_report_timeout;
};

struct PlainResponse {
  long status = 0;
  std::string body;
};

// GET; fails with libcurl's error text when no complete response arrived.
Result<PlainResponse> plain_get(const std::string& url, const ExchangeTimeouts& timeouts);

// POST of a ready-made body with the given Content-Type.
Result<PlainResponse> plain_post(const std::string& url, std::string_view content_type, const std::string& body,
                                 const ExchangeTimeouts& timeouts);

// The standard reason phrase of a status code ("Internal Server Error"), empty when unknown.
std::string_view reason_phrase(long status);

}  // namespace loftwise::report
