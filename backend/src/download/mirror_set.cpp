#include "download/mirror_set.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/address_mask.hpp"
#include "util/logging.hpp"
#include "util/task.hpp"

namespace loftwise::download {

MirrorSet::MirrorSet(std::string role, std::vector<std::string> addresses)
    : role_(std::move(role)), addresses_(std::move(addresses)), connect_times_(addresses_.size()) {}

std::chrono::microseconds MirrorSet::connect_time(std::size_t index, std::chrono::microseconds seen) {
  std::lock_guard guard(lock_);
  connect_times_.at(index) = std::max(connect_times_.at(index), seen);
  return connect_times_.at(index);
}

std::size_t MirrorSet::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

bool MirrorSet::move_past(std::size_t index, const std::string& cause) {
  std::lock_guard guard(lock_);
  if (current_ > index) return true;  // another range moved the file on already
  if (index + 1 >= addresses_.size()) return false;
  current_ = index + 1;
  log_switch(index, current_, cause);
  return true;
}

void MirrorSet::ask_beside(std::size_t index, std::size_t next, const std::string& cause) {
  std::lock_guard guard(lock_);
  log_switch(index, next, cause);
}

void MirrorSet::serve_from(std::size_t index) {
  std::lock_guard guard(lock_);
  // Never back: an address passed over has failed for one of the ranges.
  current_ = std::max(current_, index);
}

void MirrorSet::log_switch(std::size_t from, std::size_t to, const std::string& cause) {
  // Up to four ranges meet the same failure at once; the file moves once.
  if (to <= furthest_tried_) return;
  furthest_tried_ = to;
  logging::root().info("{}: {} failed ({}); trying {}", role_, util::mask_address_secrets(addresses_[from]), cause,
                       util::mask_address_secrets(addresses_[to]));
}

namespace {

// The requests of a race end here, not in the range that started them: a request to a
// silent address is cancelled once another address answers, and libcurl notices that only
// at its next look at the clock (up to a second later). The range goes on meanwhile; nothing
// of a cancelled request reaches it any more.
util::TaskGroup& race_requests() {
  static util::TaskGroup group;
  return group;
}

struct Entrant {
  std::size_t address = 0;
  std::stop_source stop;
  bool finished = false;
  bool looked_at = false;  // its end has been dealt with by the range
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point answer_due;  // when it counts as silent
  std::optional<Result<net::HttpTransfer>> result;
  std::optional<Error> refusal;  // the judge's, for an answer this address cannot serve
};

struct Race {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::size_t> winner;  // its place in `entrants`
  std::deque<Entrant> entrants;       // references stay valid as more join
  // The range's own handlers. Only a request that has not lost uses them, and the range
  // waits for every such request before it returns.
  const AnswerJudge* judge = nullptr;
  const net::HttpClient::HeadHandler* on_head = nullptr;
  const net::HttpClient::ChunkHandler* on_piece = nullptr;
};

// An address's answer that another address may serve instead: an error status, another
// size. Other refusals (the file changed since the bytes kept) concern the file itself.
bool refusal_of_address(const Error& refusal) {
  return refusal.kind == ErrorKind::http_status || refusal.kind == ErrorKind::size;
}

void start_request(const std::shared_ptr<Race>& race, const net::HttpClient& client, MirrorSet& mirrors, std::size_t address,
                   const net::HttpHeaders& headers) {
  const std::size_t place = race->entrants.size();
  Entrant& entrant = race->entrants.emplace_back();
  entrant.address = address;
  entrant.started = std::chrono::steady_clock::now();
  entrant.answer_due = entrant.started + connect_wait;
  auto stop = std::make_shared<util::LinkedStop>(client.cancellation(), entrant.stop.get_token());
  // Once the request is out, the answer is due within two round trips and the server's work.
  // The race owns the set's address: the range waits for every request that has not lost,
  // and a lost one no longer reaches the set.
  auto sent = [race, place, address, set = &mirrors](std::chrono::microseconds connect_time) {
    std::lock_guard guard(race->lock);
    if (race->winner) return;
    auto round_trip = set->connect_time(address, connect_time);
    race->entrants[place].answer_due = std::chrono::steady_clock::now() + answer_wait_floor + 2 * round_trip;
    race->changed.notify_all();
  };
  auto request = [race, place, stop, client = client.cancelled_by(stop->token()).when_request_sent(sent),
                  url = mirrors.address(address), headers](const std::stop_token&) {
    auto head = [&race, place](const net::HttpResponseHead& answer) {
      {
        std::lock_guard guard(race->lock);
        if (race->winner) return false;
        if (auto judged = (*race->judge)(answer); !judged) {
          race->entrants[place].refusal = judged.error();
          return false;
        }
        race->winner = place;
      }
      race->changed.notify_all();
      return (*race->on_head)(answer);
    };
    auto piece = [&race](std::span<const char> bytes) { return (*race->on_piece)(bytes); };
    auto transfer = client.get(url, headers, head, piece);
    {
      std::lock_guard guard(race->lock);
      race->entrants[place].result = std::move(transfer);
      race->entrants[place].finished = true;
    }
    race->changed.notify_all();
  };
  if (!race_requests().start(std::move(request))) {
    entrant.result = fail(ErrorKind::cancelled, std::string(net::transfer_cancelled_text));
    entrant.finished = true;
  }
}

// What went wrong in a few words: the deepest error ("HTTP status 500", libcurl's text).
std::string cause_of(const Entrant& entrant) {
  if (entrant.refusal) return entrant.refusal->root_causes().front().text();
  if (entrant.result && !*entrant.result) return entrant.result->error().root_causes().front().text();
  return "no usable answer";
}

}  // namespace

MirroredTransfer get_from_mirrors(const net::HttpClient& client, MirrorSet& mirrors, const net::HttpHeaders& headers,
                                  const AnswerJudge& judge, const net::HttpClient::HeadHandler& on_head,
                                  const net::HttpClient::ChunkHandler& on_piece) {
  auto race = std::make_shared<Race>();
  race->judge = &judge;
  race->on_head = &on_head;
  race->on_piece = &on_piece;

  std::unique_lock guard(race->lock);
  std::size_t next_address = mirrors.current();
  start_request(race, client, mirrors, next_address++, headers);
  Entrant* last_failed = nullptr;
  for (;;) {
    if (race->winner) {
      const std::size_t winner = *race->winner;
      for (std::size_t place = 0; place < race->entrants.size(); ++place) {
        if (place != winner) race->entrants[place].stop.request_stop();
      }
      race->changed.wait(guard, [&] { return race->entrants[winner].finished; });
      Entrant& served = race->entrants[winner];
      mirrors.serve_from(served.address);
      return {std::move(*served.result), served.address, std::nullopt};
    }
    const bool stopping = client.cancellation().stop_requested();
    // Addresses that failed before answering hand the request on to the next at once.
    // By place: a request started here joins the deque, which moves its iterators.
    for (std::size_t place = 0; place < race->entrants.size(); ++place) {
      Entrant& failed = race->entrants[place];
      if (!failed.finished || failed.looked_at) continue;
      failed.looked_at = true;
      last_failed = &failed;
      if (failed.refusal && !refusal_of_address(*failed.refusal)) {
        // Not this address's fault: the file itself is refused, wherever it comes from.
        for (auto& other : race->entrants) other.stop.request_stop();
        race->changed.wait(
            guard, [&] { return std::ranges::all_of(race->entrants, [](const Entrant& each) { return each.finished; }); });
        return {std::move(*failed.result), failed.address, failed.refusal};
      }
      if (stopping) continue;
      if (mirrors.move_past(failed.address, cause_of(failed))) {
        next_address = std::max(next_address, mirrors.current());
        if (next_address < mirrors.size()) start_request(race, client, mirrors, next_address++, headers);
      }
    }
    if (std::ranges::all_of(race->entrants, [](const Entrant& each) { return each.looked_at; })) {
      // Every address asked has failed, and there is none left to ask.
      return {std::move(*last_failed->result), last_failed->address, last_failed->refusal};
    }
    // The request started last is the one waited for: silent past its due time, the next
    // address is asked beside it.
    const Entrant& newest = race->entrants.back();
    const auto now = std::chrono::steady_clock::now();
    if (!stopping && next_address < mirrors.size() && !newest.finished && now >= newest.answer_due) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - newest.started);
      mirrors.ask_beside(newest.address, next_address, "no answer after " + std::to_string(waited.count()) + " ms");
      start_request(race, client, mirrors, next_address++, headers);
      continue;
    }
    if (!stopping && next_address < mirrors.size() && !newest.finished) {
      race->changed.wait_until(guard, newest.answer_due);
    } else {
      race->changed.wait(guard);
    }
  }
}

}  // namespace loftwise::download
