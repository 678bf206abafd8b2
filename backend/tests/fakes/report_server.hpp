#pragma once
// The vendor's report side on loopback, for tests: the report endpoint
// ("/bugreport/BugReport.php", answering whatever a test sets) and a report receiver
// ("/upload", recording every multipart body), both on one HttpServer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace loftwise::testing {

// One part of a multipart/form-data body, read by a parser of its own so that tests do not
// trust the code that wrote the body.
struct FormDataPart {
  std::vector<std::string> header_lines;
  std::string name;
  std::optional<std::string> file_name;
  std::string content;
};

// The parts in their order, or nothing when the body is not well-formed.
std::optional<std::vector<FormDataPart>> parse_form_data(const std::string& content_type, const std::string& body);

// The pairs of an application/x-www-form-urlencoded query ("a=b+c&d=%26"), decoded, in order.
std::vector<std::pair<std::string, std::string>> decode_form_query(std::string_view query);

class FakeReportServer {
 public:
  FakeReportServer();

  std::string origin() const { return http_.origin(); }
  std::string upload_url() const { return http_.url("/upload"); }

  // What the report endpoint answers, after an optional delay before the response head.
  void answer_config(int status, std::string body, std::chrono::milliseconds delay = {});
  // A usable answer that points at this server's own receiver.
  void answer_config_with_own_upload_url(std::chrono::milliseconds delay = {});
  void answer_uploads(int status);
  // The receiver reads the upload and then never answers (until the server goes).
  void silence_uploads();
  // The receiver answers 200 with a body that does not end (up to 512 MiB, written as fast as
  // the client takes it); gives the number of body bytes it managed to write so far.
  std::shared_ptr<std::atomic<std::uint64_t>> answer_uploads_without_end();

  std::vector<RecordedRequest> config_requests() const { return http_.requests_for("/bugreport/BugReport.php"); }
  std::vector<RecordedRequest> uploads() const { return http_.requests_for("/upload"); }
  bool wait_for_uploads(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  HttpServer http_;
};

}  // namespace loftwise::testing
