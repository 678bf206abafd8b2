#pragma once
// The addresses of one file: the feed's own first, then its mirrors. A file starts on the
// first; an address that fails (no answer, an error status, another size, a body that
// breaks off, a file of the wrong digest) hands the file on to the next, and one that stays
// silent for a moment gets the next started beside it, the first to answer serving.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace loftwise::download {

// How long a request waits for an answer before the next address is asked beside it, as
// Happy Eyeballs waits for a connection: while the connection is still opening,
// connect_wait; once the request has gone out, two round trips (the connection's opening
// time, or the longest one this address has shown) plus answer_wait_floor for the server's
// own work. A file server's head comes within a millisecond of its round trip, so a healthy
// address is not raced, while a silent one on loopback is passed over after about 25 ms
// (bench/mirrors). An address that is merely slow to answer costs no time either: the first
// answer serves, and the other request is dropped at once.
inline constexpr std::chrono::milliseconds connect_wait{250};
inline constexpr std::chrono::milliseconds answer_wait_floor{25};

// Shared by the range tasks of a download and the attempts of a component download.
class MirrorSet {
 public:
  // `addresses`: the fetch addresses in the feed's order, the first being the file's own.
  MirrorSet(std::string role, std::vector<std::string> addresses);

  std::size_t size() const { return addresses_.size(); }
  const std::string& address(std::size_t index) const { return addresses_.at(index); }
  // The address new requests start on.
  std::size_t current() const;
  // `index` failed for `cause`. When it is the current address and another follows, the
  // file moves on to that one; the move is logged once, as
  // "{role}: {address} failed ({cause}); trying {next}". True when a later address than
  // `index` is (now) current, false when `index` was the last.
  bool move_past(std::size_t index, const std::string& cause);
  // `next` is asked beside `index`, which has not answered: logged like a move, once.
  void ask_beside(std::size_t index, std::size_t next, const std::string& cause);
  // `index` answered first: new requests start there.
  void serve_from(std::size_t index);
  // The longest connection opening seen at `index`: a pooled connection opens in no time,
  // and the round trip it stands for is still there.
  std::chrono::microseconds connect_time(std::size_t index, std::chrono::microseconds seen);

 private:
  void log_switch(std::size_t from, std::size_t to, const std::string& cause);
  std::string role_;
  std::vector<std::string> addresses_;
  mutable std::mutex lock_;
  std::size_t current_ = 0;
  std::size_t furthest_tried_ = 0;  // switches to addresses up to here are logged already
  std::vector<std::chrono::microseconds> connect_times_;
};

// Judges an answer's head before its body is taken: an error for an answer this address
// cannot serve (an error status, another size).
using AnswerJudge = std::function<Result<>(const net::HttpResponseHead&)>;

// What one request across the addresses came to: the transfer of the address that served
// it (or the failure of the last one tried), and which address that was.
struct MirroredTransfer {
  Result<net::HttpTransfer> transfer;
  std::size_t address = 0;
  // The last address's answer was refused by the judge: the file cannot be had anywhere.
  std::optional<Error> refusal;
};

// One GET with `headers`, starting on the set's current address. An address that fails
// before its head is accepted moves the file on to the next and that one is asked at once;
// an address without an answer in the time above gets the next asked beside it. The
// first accepted head wins: `on_head` and `on_piece` then see that answer alone, and the
// other requests are cancelled. The requests end with `client`'s own cancellation too.
MirroredTransfer get_from_mirrors(const net::HttpClient& client, MirrorSet& mirrors, const net::HttpHeaders& headers,
                                  const AnswerJudge& judge, const net::HttpClient::HeadHandler& on_head,
                                  const net::HttpClient::ChunkHandler& on_piece);

}  // namespace loftwise::download
