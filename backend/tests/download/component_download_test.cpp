// The component download: attempts, the digest check by the digest's form, the alternate
// digest when the same wrong file arrives twice, and a folder of its own per component,
// against servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <optional>

#include "download/component_download.hpp"
#include "download/partial_record.hpp"
#include "download/segmented_download.hpp"
#include "feed/feed_signature.hpp"
#include "util/base64.hpp"
#include "util/build_settings.hpp"
#include "util/ed25519.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "support.hpp"
#include "download/digest.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::download {
namespace {

using testing::HttpServer;
using testing::make_test_content;
using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;

// Collects the progress pairs as the install pipeline's queue would.
struct ProgressLog {
  // Closed by finish() or by the destructor, whichever comes first; after a finish() the
  // destructor closes it a second time, so closing twice has to stay harmless.
  util::Sender<download::ProgressUpdate> sender;
  // A future from std::async waits in its destructor for the thread to end. Members are destroyed
  // in reverse order, so this one goes before the sender: without the explicit close in the
  // destructor, a test that leaves early would wait here for a channel that is still open.
  std::future<std::vector<download::ProgressUpdate>> updates;
  ProgressLog() {
    auto [pairs, receiver] = util::make_channel<download::ProgressUpdate>(100);
    sender = std::move(pairs);
    // The receiver moves into the thread, which empties the channel while the download is still
    // sending. The lambda is mutable because receive() is called on its own captured copy.
    // receive() gives nothing once the channel is closed, and that ends the loop.
    updates = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
      std::vector<download::ProgressUpdate> all;
      while (auto update = receiver.receive()) all.push_back(std::move(*update));
      return all;
    });
  }
  // The collecting thread ends only once the channel closes.
  ~ProgressLog() { sender.close(); }
  // Closing first lets the collecting loop end, then get() waits for it and hands over the updates
  // in the order received. A future gives its value once, so a test may call this a single time,
  // after the download has returned.
  std::vector<download::ProgressUpdate> finish() {
    sender.close();
    return updates.get();
  }
};

// Runs the real download function against a loopback server and a temporary folder made anew for
// each test, so neither recorded requests nor cached files carry over from one test to the next.
// Tests judge the outcome by the returned record, the files on disk, the captured log and the
// requests the server saw.
class ComponentDownload : public ::testing::Test {
 protected:
  // The setting lives outside the fixture object, so TearDown puts it back for whatever test runs
  // next.
  void SetUp() override { logging::set_debug(true); }
  void TearDown() override { logging::set_debug(false); }

  // The digest functions read files, so the content goes through a scratch file first: MD5 in hex
  // when md5 is true, otherwise SHA-512 in base64. The file lies beside the cache folder, not in
  // it, and is overwritten by the next call, so two threads must not call this at once.
  std::string digest_of(const std::string& content, bool md5) {
    auto file = folder.path() / "digest-source";
    testing::write_file(file, content);
    auto digest = md5 ? util::calc_md5(file, false) : util::calc_sha512(file, true);
    return digest.value();
  }

  // A size of 0 is one the feed does not give: nothing is compared with it.
  parser::Component component(std::string role, std::string path, std::string md5, std::string version = "2.0",
                              std::uint64_t size = 0) {
    // The path becomes a full address on the loopback server here; callers pass just the path,
    // with a query if they want one.
    return parser::Component{std::move(role), std::move(version), server.url(path), std::move(md5), size};
  }

  // The alternate feed on the configuration server, listing `components` (YAML lines).
  void serve_alternate_feed(const std::string& components) {
    // The argument is pasted in as the end of the YAML, so its lines need the two-space indent of
    // a list entry and a closing newline. The product entry under files is filler that the
    // component tests do not look at.
    server.serve("/config/latest-mac.yml", Reply::text("version: 9.9\n"
                                                       "files:\n"
                                                       "  - url: product.zip\n"
                                                       "    sha512: c2hh\n"
                                                       "    size: 10\n"
                                                       "componments:\n" +
                                                       components));
  }
  std::string alternate_location() { return server.url("/config/latest-mac.yml"); }

  // Leaves the stop token and the feed rules at their defaults; tests that need either call the
  // download function themselves.
  LocalComponent run(const parser::Component& wanted, ProgressLog& progress) {
    return download_componment(wanted, cache().string(), alternate_location(), progress.sender);
  }
  // The fixture does not create this folder. A test may remove it at any point between runs to
  // force a fresh download.
  std::filesystem::path cache() const { return folder.path() / "installer-cache"; }

  // Proxy variables set on the machine running the tests would otherwise steer these loopback
  // requests. A null value stands for a variable that is not set, which differs from an empty one:
  // the unusable proxy test sets an empty value and expects the client to fail.
  testing::ScopedEnvironment no_http_proxy{"HTTP_PROXY", nullptr}, no_lower_http_proxy{"http_proxy", nullptr};
  testing::ScopedEnvironment no_https_proxy{"HTTPS_PROXY", nullptr}, no_lower_https_proxy{"https_proxy", nullptr};
  HttpServer server;
  testing::TemporaryFolder folder;
};

TEST_F(ComponentDownload, FileMatchingItsDigestIsAcceptedAtOnce) {
  const std::string content = make_test_content(3000, 11);
  // The three digest forms share one file and one set of expectations, as the form must change
  // nothing but how the file is checked.
  struct Case {
    std::string name;
    std::string md5;
  };
  const std::vector<Case> cases = {
      {"md5 in lower-case hex", digest_of(content, true)},
      {"sha-512 in base64", digest_of(content, false)},
      {"no digest: not verified", ""},
  };
  server.serve("/files/Fonts.ZIP", Reply::text(content));
  for (const auto& each : cases) {
    server.clear_requests();
    std::filesystem::remove_all(cache());  // the file of the case before would be reused
    logging::Capture log;
    ProgressLog progress;
    auto wanted = component("fonts", "/files/Fonts.ZIP", each.md5, "2.0", content.size());
    LocalComponent record = run(wanted, progress);

    ASSERT_TRUE(record.path.has_value()) << each.name;
    // The file lands in a folder named after the role, under the last part of the URL in lower
    // case: Fonts.ZIP becomes fonts/fonts.zip.
    EXPECT_EQ(*record.path, (cache() / "fonts" / "fonts.zip").string()) << each.name;
    EXPECT_TRUE(read_file(*record.path) == content) << each.name;
    EXPECT_EQ(record.role, "fonts");
    EXPECT_EQ(record.version, "2.0");
    EXPECT_EQ(record.size, content.size());  // the feed's figure
    // The digest comes back exactly as the feed gave it, and stays empty when there was none; the
    // computed value is not filled in.
    EXPECT_EQ(record.md5, each.md5);
    // The feed gives the size: the one range goes out at once, without a probe before it.
    ASSERT_EQ(server.requests_for("/files/Fonts.ZIP").size(), 1u) << each.name;
    // The component's version is added to the address as t, so the path the server matches on
    // stays the same while the target it records carries the query.
    EXPECT_EQ(server.requests_for("/files/Fonts.ZIP")[0].target, "/files/Fonts.ZIP?t=2.0");
    EXPECT_EQ(server.requests_for("/files/Fonts.ZIP")[0].header("Range"), "bytes=0-2999") << each.name;
    EXPECT_TRUE(log.contains("start download component fonts 2.0, url: " + wanted.url + " md5: " + each.md5));
    EXPECT_TRUE(log.contains("try download 1/3 fonts"));
    EXPECT_FALSE(log.contains("try download 2/3 fonts"));
    EXPECT_FALSE(log.contains("md5 not match"));
    EXPECT_TRUE(log.contains("end download component fonts"));
    // The last update has to name the full 3000 bytes. The third field is left out here, which
    // means that no bytes were there beforehand.
    EXPECT_EQ(progress.finish().back(), (download::ProgressUpdate{"fonts", content.size()}));
  }
}

// Attempts one and two bring the same file, whose digest is not the feed's. The repeat suggests
// that the digest is out of date rather than the transfer damaged, so the alternate feed is asked,
// and attempt three is checked against the fresh digest.
TEST_F(ComponentDownload, StaleDigestIsReplacedFromTheAlternateFeed) {
  const std::string content = make_test_content(2000, 12);
  const std::string right = digest_of(content, true);
  // 32 characters is the length of an MD5 in hex, so this is compared as an MD5 and simply does
  // not match.
  const std::string stale = std::string(32, 'a');
  server.serve("/files/fonts.zip", Reply::text(content));
  serve_alternate_feed("  - {role: fonts, version: '2.0', url: fonts.zip, md5: " + right + ", size: 2000}\n");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", stale), progress);

  ASSERT_TRUE(record.path.has_value());
  // The record carries the digest that the file was accepted with, not the one passed in.
  EXPECT_EQ(record.md5, right);
  // Two mismatches and not three: the third attempt already compares with the replaced digest.
  EXPECT_EQ(log.count("fonts md5 not match: " + right + " != " + stale), 2u);
  EXPECT_EQ(log.count("fonts get md5 from alternate url: " + right), 1u);
  EXPECT_TRUE(log.contains("try download 3/3 fonts"));
  // The lookup follows the second mismatch, before the third attempt.
  auto messages = log.messages();
  // A text that is not found gives the position after the last message. A missing left-hand side
  // therefore fails the comparison, but a missing right-hand side would pass, which is why the
  // line for the third attempt is also checked by itself above.
  auto position = [&](const std::string& text) {
    return std::find_if(messages.begin(), messages.end(),
                        [&](const auto& line) { return line.find(text) != std::string::npos; }) -
           messages.begin();
  };
  EXPECT_LT(position("try download 2/3 fonts"), position("get md5 from alternate url"));
  EXPECT_LT(position("get md5 from alternate url"), position("try download 3/3 fonts"));
  // Three attempts, each counting from 0 again.
  std::vector<std::uint64_t> attempt_ends;
  // An update that reaches 2000 bytes marks the end of one attempt, so three of them show that the
  // two rejected files were downloaded in full as well.
  for (const auto& [role, total, already_there] : progress.finish())
    if (total == content.size()) attempt_ends.push_back(total);
  EXPECT_EQ(attempt_ends.size(), 3u);
  // One lookup is enough, since the digest it brought is kept for the third attempt.
  EXPECT_EQ(server.requests_for("/config/latest-mac.yml").size(), 1u);
}

// With public keys, a fresh digest comes only from an alternate feed of the release being
// installed: the alternate here is signed and lists the right digest, but for release 9.9.
TEST_F(ComponentDownload, SignedAlternateOfAnotherReleaseGivesNoDigest) {
  auto key = util::Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  // This trust is shared by the whole process until the reset at the end of the test. Checks in
  // between should stay EXPECT: a failing ASSERT returns at once, and later tests would then run
  // with a key their unsigned feeds cannot satisfy.
  parser::use_feed_trust(std::make_shared<const parser::FeedTrust>(key->public_key().to_base64()));
  const std::string content = make_test_content(2000, 15);
  // A signed feed as the release tool writes it: the product named, SHA-512 digests.
  const std::string right = digest_of(content, false);
  server.serve("/files/fonts.zip", Reply::text(content));
  // The filler digest has the length of a real one: 64 bytes of SHA-512 make 88 base64 characters,
  // here 86 letters and two padding signs. The component's digest is quoted because base64 may
  // hold characters that YAML treats specially.
  const std::string feed = "version: 9.9\nappId: " + std::string(settings::product_identifier) +
                           "\nfiles:\n  - {url: product.zip, sha512: '" + std::string(86, 'A') +
                           "==', size: 10}\ncomponments:\n  - {role: fonts, version: '2.0', url: fonts.zip, md5: '" + right +
                           "', size: 2000}\n";
  server.serve("/config/latest-mac.yml", Reply::text(feed));
  // The signature covers the exact bytes of the feed and is served in base64 under the feed's
  // address with .sig added. Any change to the feed text has to happen before this line, or the
  // two no longer belong together.
  server.serve("/config/latest-mac.yml.sig", Reply::text(util::encode_base64(*key->sign(feed))));
  struct Case {
    std::string release;
    bool accepted;
  };
  // The feed says 9.9. Installing 3.0.0 refuses it, while installing 9.9.0 takes it, so a missing
  // last number counts as zero. The accepted case also proves that key, signature and digest are
  // in order, and that the refusal comes from the version alone.
  for (const Case& test : {Case{"3.0.0", false}, Case{"9.9.0", true}}) {
    // The accepted file of one case must not be found in the cache by another.
    std::filesystem::remove_all(cache());
    // Starts from the installer's own rules and changes just the release, so the product check
    // stays in force.
    auto rules = parser::FeedRules::of_this_installer();
    rules.release_version = test.release;
    logging::Capture log;
    ProgressLog progress;
    LocalComponent record = download_componment(component("fonts", "/files/fonts.zip", std::string(32, 'a')), cache().string(),
                                                alternate_location(), progress.sender, {}, rules);
    // In the refused case the wrong digest stays in use and the third attempt fails like the two
    // before it. In the accepted case the third attempt matches.
    EXPECT_EQ(record.path.has_value(), test.accepted) << test.release;
    EXPECT_EQ(log.contains("refused: it is of version 9.9, not " + test.release), !test.accepted) << test.release;
    EXPECT_EQ(log.contains("get md5 from alternate url error"), !test.accepted) << test.release;
  }
  parser::use_feed_trust(nullptr);
}

TEST_F(ComponentDownload, AlternateFeedWithoutTheRoleLeavesTheComponentUnverified) {
  const std::string content = make_test_content(2000, 13);
  const std::string computed = digest_of(content, true);
  const std::string stale = std::string(32, 'b');
  server.serve("/files/fonts.zip", Reply::text(content));
  // The feed itself is readable but lists another role, so the lookup fails for want of an entry
  // and not because of the server.
  serve_alternate_feed("  - {role: sounds, version: '1', url: sounds.zip, md5: '', size: 1}\n");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", stale), progress);

  EXPECT_FALSE(record.path.has_value());
  // A lookup that finds nothing leaves the feed's digest in the record.
  EXPECT_EQ(record.md5, stale);
  // All three attempts are compared with the same stale digest, as no lookup replaced it.
  EXPECT_EQ(log.count("fonts md5 not match: " + computed + " != " + stale), 3u);
  // After the second attempt and again after the third, as the same file keeps arriving.
  EXPECT_EQ(log.count("get md5 from alternate url error"), 2u);
  EXPECT_TRUE(log.contains("end download component fonts"));
  // Why it was given up: the digest, and beneath it why no fresh one came.
  ASSERT_TRUE(record.failure.has_value());
  // The digest mismatch stays the main error. The failed lookup is attached as its cause and does
  // not take its place.
  EXPECT_EQ(record.failure->kind, ErrorKind::digest);
  EXPECT_EQ(record.failure->text(), "MD5 of the downloaded file is " + computed + ", the feed gives " + stale);
  EXPECT_EQ(record.failure->context, "download fonts from " + server.url("/files/fonts.zip"));
  ASSERT_EQ(record.failure->causes().size(), 1u);
  EXPECT_EQ(record.failure->causes()[0].text(), "not found");
  EXPECT_TRUE(record.failure->causes()[0].context.starts_with("get the digest of fonts from "))
      << record.failure->causes()[0].context;
}

// The digest has the right value, but in capital letters, and that does not count as a match.
TEST_F(ComponentDownload, UpperCaseDigestIsAMismatch) {
  const std::string content = make_test_content(1500, 14);
  std::string upper = digest_of(content, true);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  server.serve("/files/fonts.zip", Reply::text(content));
  // With the alternate feed answering 404, no fresh digest can turn the third attempt into a
  // success.
  server.serve("/config/latest-mac.yml", Reply::text("not here", 404));
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", upper), progress);
  EXPECT_FALSE(record.path.has_value());
}

// Asking for a fresh digest depends on the same wrong file arriving twice. Files that differ from
// one attempt to the next point to a bad transfer, and then the feed's digest is still believed.
TEST_F(ComponentDownload, DifferentWrongFilesNeverAskTheAlternateFeed) {
  // Each attempt (a probe and a range request) gets content of its own.
  server.handle("/files/fonts.zip", [](const RecordedRequest&, std::size_t index) {
    // Requests 0 and 1 get seed 100, requests 2 and 3 seed 101, requests 4 and 5 seed 102. The
    // pairing holds because the component gives no size and so needs a probe; with a size there
    // would be one request an attempt, and the first two attempts would get the same bytes.
    return Reply::text(make_test_content(1000, 100 + static_cast<std::uint32_t>(index / 2)));
  });
  // Served although it should not be asked, so that a lookup would show up in the server's
  // requests.
  serve_alternate_feed("  - {role: fonts, version: '2.0', url: fonts.zip, md5: '', size: 1}\n");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", std::string(32, 'c')), progress);

  EXPECT_FALSE(record.path.has_value());
  // Counts just the start of the message, because the computed digest differs in each of the three
  // lines.
  EXPECT_EQ(log.count("fonts md5 not match: "), 3u);
  EXPECT_FALSE(log.contains("alternate url"));
  EXPECT_TRUE(server.requests_for("/config/latest-mac.yml").empty());
}

TEST_F(ComponentDownload, EveryDownloadFailing) {
  server.serve("/files/fonts.zip", Reply::text("no", 404));
  logging::Capture log;
  ProgressLog progress;
  // Without a digest there is nothing to mismatch, so the failure can come from the HTTP status
  // alone.
  auto wanted = component("fonts", "/files/fonts.zip", "");
  LocalComponent record = run(wanted, progress);

  EXPECT_FALSE(record.path.has_value());
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(log.count("Failed to download " + std::to_string(attempt) + "/3 " + wanted.url + ": download error"), 1u);
  EXPECT_TRUE(log.contains("end download component fonts"));
  // An attempt that ends at the status line reports no progress, not even a zero.
  EXPECT_TRUE(progress.finish().empty());
  // The short text says little; the status it came from travels beneath it.
  ASSERT_TRUE(record.failure.has_value());
  // The kind is that of the underlying status error, though the text above it is the general one.
  EXPECT_EQ(record.failure->kind, ErrorKind::http_status);
  EXPECT_EQ(record.failure->text(), "download error");
  ASSERT_EQ(record.failure->causes().size(), 1u);
  EXPECT_EQ(record.failure->causes()[0].text(), "HTTP status 404");
}

TEST_F(ComponentDownload, SizeOtherThanTheFeedsIsNeitherFetchedNorDigested) {
  const std::string content = make_test_content(1000, 41);
  // Announces 40 GB for a file of 1000 bytes, ignoring the range: taken at its word, the
  // download would run on for sparse gigabytes and the digest would read them all.
  Reply lying = Reply::text(content);
  // The body ends by closing the connection, so the server helper adds no length of its own and
  // the false Content-Length below is the one the client sees.
  lying.framing = testing::BodyFraming::until_close;
  lying.honour_range = false;
  lying.headers.emplace_back("Content-Length", "40000000000");
  server.serve("/files/lying.zip", lying);
  // Answers the range, but as a part of a file of 2000 bytes.
  Reply other_total = Reply::text(content, 206);
  // The helper must not cut the range itself here, or it would send a correct Content-Range in
  // place of the one made up below.
  other_total.honour_range = false;
  other_total.headers.emplace_back("Content-Range", "bytes 0-999/2000");
  server.serve("/files/other-total.zip", other_total);
  // Ends after 600 of the 1000 bytes, without having announced a length.
  Reply short_body = Reply::text(content.substr(0, 600));
  short_body.framing = testing::BodyFraming::until_close;
  short_body.honour_range = false;
  server.serve("/files/short.zip", short_body);

  struct Case {
    std::string path;
    std::string error;  // what every attempt fails with
    // Three means one request for each of the three attempts.
    std::size_t requests;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"/files/lying.zip",
       "size mismatch: the server announces 40000000000 bytes for " + server.url("/files/lying.zip?t=2.0") + ", the feed 1000", 3,
       ErrorKind::size},  // one range request an attempt, each given up at its answer's head
      {"/files/other-total.zip",
       "size mismatch: the server announces 2000 bytes for " + server.url("/files/other-total.zip?t=2.0") + ", the feed 1000", 3,
       ErrorKind::size},
      {"/files/short.zip",
       "incomplete download: " + util::quoted((cache() / "fonts" / "short.zip").string()) + " holds 600 of 1000 bytes", 3,
       ErrorKind::network},
  };
  for (const auto& each : cases) {
    logging::Capture log;
    ProgressLog progress;
    // The digest is that of the full, correct content, so a refusal must come from the size and
    // cannot be a digest mismatch in disguise.
    auto wanted = component("fonts", each.path, digest_of(content, true), "2.0", content.size());
    LocalComponent record = run(wanted, progress);
    EXPECT_FALSE(record.path.has_value()) << each.path;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_EQ(log.count("Failed to download " + std::to_string(attempt) + "/3 " + wanted.url + ": " + each.error), 1u)
          << each.path;
    }
    // The size is settled before any digest is computed, so no mismatch is logged even for the
    // short file, whose bytes would not match.
    EXPECT_FALSE(log.contains("md5 not match")) << each.path;
    EXPECT_EQ(server.requests_for(each.path).size(), each.requests) << each.path;
    ASSERT_TRUE(record.failure.has_value()) << each.path;
    EXPECT_EQ(record.failure->text(), each.error) << each.path;
    EXPECT_EQ(record.failure->kind, each.kind) << each.path;
  }
  // No probe: every request is the range of the feed's size.
  for (const auto& each : cases) {
    // Requests are not cleared between the cases, so the ranges of all nine attempts can be looked
    // at here together.
    for (const auto& request : server.requests_for(each.path)) EXPECT_EQ(request.header("Range"), "bytes=0-999") << each.path;
  }
  // Nothing of an answer that announced another size was kept.
  for (const auto* name : {"lying.zip", "other-total.zip"}) {
    std::error_code missing;
    // Either there is no such file, which sets the error code, or it is empty. The short file is
    // left out of this list, as its 600 bytes came from an answer that announced no wrong size.
    auto kept = std::filesystem::file_size(cache() / "fonts" / name, missing);
    EXPECT_TRUE(missing || kept == 0) << name;
  }
}

// The answer has neither a length nor a range, and its first 1000 bytes are the right ones. The
// download can only match the digest if it cuts off at the feed's size: one byte more would change
// the digest.
TEST_F(ComponentDownload, EndlessBodyStopsAtTheFeedsSize) {
  const std::string content = make_test_content(1000, 42);
  server.handle_raw("/files/endless.zip", [&content](int socket, const RecordedRequest&) {
    // A failed send means that the client has closed the connection, which is the expected way for
    // this handler to end.
    if (!HttpServer::send_all(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content)) return;
    const std::string filler = make_test_content(64 * 1024, 43);
    for (int block = 0; block < 1024; ++block)  // 64 MiB, then the server gives up
      if (!HttpServer::send_all(socket, filler)) return;
  });
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/endless.zip", digest_of(content, true), "2.0", 1000), progress);
  ASSERT_TRUE(record.path.has_value());
  // Checks the file itself, since the filler must not have been written behind the 1000 bytes
  // either.
  EXPECT_EQ(std::filesystem::file_size(*record.path), 1000u);
  EXPECT_EQ(progress.finish().back(), (download::ProgressUpdate{"fonts", 1000}));
}

TEST_F(ComponentDownload, UnusableProxyMeansNoRequestAtAll) {
  // Replaces the unset variable of the fixture for this test. Being a local object it goes first,
  // and the fixture's own restore follows after it.
  testing::ScopedEnvironment unusable_proxy{"HTTP_PROXY", ""};
  server.serve("/files/fonts.zip", Reply::text("content"));
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", ""), progress);

  EXPECT_FALSE(record.path.has_value());
  // The client is built once, before the attempts, so the error is logged once and not three
  // times.
  EXPECT_EQ(log.count("Failed to build request client: "), 1u);
  EXPECT_TRUE(log.contains("end download component fonts"));
  EXPECT_FALSE(log.contains("try download"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ComponentDownload, DownloadsThroughTheHttpProxyOfTheEnvironment) {
  testing::TinyProxy proxy;
  // The proxy has to exist before this line, as its address is known only once it is running.
  testing::ScopedEnvironment through_proxy{"HTTP_PROXY", proxy.address().c_str()};
  const std::string content = make_test_content(200000, 15);
  server.serve("/files/fonts.zip", Reply::text(content));
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", digest_of(content, true)), progress);

  ASSERT_TRUE(record.path.has_value());
  EXPECT_TRUE(read_file(*record.path) == content);
  // The probe and the range request both went through the proxy.
  auto proxied = proxy.requests();
  // The component gives no size, so a probe comes first, and 200000 bytes then fit into one range:
  // two lines in the proxy's list. Counting there and not at the server shows that neither request
  // went direct.
  EXPECT_EQ(std::count_if(proxied.begin(), proxied.end(),
                          [&](const std::string& line) { return line.find("/files/fonts.zip?t=2.0") != std::string::npos; }),
            2);
}

TEST_F(ComponentDownload, VersionIsAppendedEvenAfterAnExistingQuery) {
  server.serve("/files/fonts.zip", Reply::text("content"));
  ProgressLog progress;
  // No size is given, so the first request recorded is the probe, and it already carries the
  // version.
  LocalComponent record = run(component("fonts", "/files/fonts.zip?channel=beta", "", "3.1"), progress);
  ASSERT_TRUE(record.path.has_value());
  // The version is added as plain text with its own question mark, without looking at the query
  // that is already there.
  EXPECT_EQ(server.requests_for("/files/fonts.zip").at(0).target, "/files/fonts.zip?channel=beta?t=3.1");
  // The query plays no part in the file name: what counts is the last part of the path.
  EXPECT_EQ(*record.path, (cache() / "fonts" / "fonts.zip").string());
}

TEST_F(ComponentDownload, ComponentsWithTheSameFileNameDownloadSideBySide) {
  // Both URLs end in "pack.zip"; downloading at once, neither may overwrite the other, even
  // when one of them is not verified.
  const std::string fonts = make_test_content(3 * 1024 * 1024, 21);
  // The 17 extra bytes and the other seed make any mix-up visible in the length as well as in the
  // bytes.
  const std::string sounds = make_test_content(3 * 1024 * 1024 + 17, 22);
  for (auto [path, content] : {std::pair{"/fonts/pack.zip", &fonts}, std::pair{"/sounds/pack.zip", &sounds}}) {
    Reply reply = Reply::text(*content);
    // Slow the bodies down in the middle so that the two downloads overlap.
    reply.stall_mid_body = Reply::Stall{1024 * 1024, std::chrono::milliseconds(150)};
    server.serve(path, reply);
  }
  // Both downloads send into the same log from their own threads. It is declared before the tasks,
  // so it is still there when their futures are destroyed.
  ProgressLog progress;
  // This component has no digest, so the download would not notice foreign bytes in its file. The
  // comparison of contents at the end is what would catch them.
  auto fonts_task = std::async(std::launch::async, [&] { return run(component("fonts", "/fonts/pack.zip", ""), progress); });
  auto sounds_task = std::async(std::launch::async,
                                [&] { return run(component("sounds", "/sounds/pack.zip", digest_of(sounds, false)), progress); });
  LocalComponent fonts_record = fonts_task.get();
  LocalComponent sounds_record = sounds_task.get();

  ASSERT_TRUE(fonts_record.path.has_value());
  ASSERT_TRUE(sounds_record.path.has_value());
  EXPECT_NE(*fonts_record.path, *sounds_record.path);
  EXPECT_TRUE(read_file(*fonts_record.path) == fonts);
  EXPECT_TRUE(read_file(*sounds_record.path) == sounds);
}

// Joined to the cache folder without a check, this role would lead to installer-cache/../escape,
// which is the folder escape beside the cache. The last line looks for exactly that.
TEST_F(ComponentDownload, RoleThatIsNoFolderNameIsNeverWrittenOutside) {
  server.serve("/files/fonts.zip", Reply::text("content"));
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("../escape", "/files/fonts.zip", ""), progress);
  EXPECT_FALSE(record.path.has_value());
  EXPECT_EQ(log.count("Failed to download "), 3u);
  // The role is refused before any connection is made, although the attempts are still counted and
  // logged as failures.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape"));
}

// ---- reuse and resume across runs ---------------------------------------------------------------

// A server that, for its first run, cuts every range after 60% of its bytes and then closes
// every connection (probes included) without an answer.
class CuttingServer {
 public:
  // The content is shared and not copied, since the tests use files of about 96 MiB.
  explicit CuttingServer(std::shared_ptr<const std::string> content) : content_(std::move(content)) {}
  // The handler keeps a pointer to this object, so the server must be given another handler before
  // it gets a request after this object is gone. The tag goes out with each answer and is what
  // lets the client keep a record for resuming.
  testing::HttpServer::Handler handler(std::string etag) {
    return [this, etag](const RecordedRequest& request, std::size_t) {
      // Ranges are fetched over several connections at once, so the handler runs on more than one
      // thread and the two members below need the lock.
      std::lock_guard guard(lock_);
      Reply reply = Reply::shared(content_);
      reply.headers.emplace_back("ETag", etag);
      auto range = request.header("Range");
      if (!range) {
        // The count before the increment decides: the first request without a range sees 0 and is
        // answered, later ones see 1 or more and are cut off.
        reply.close_without_response = probes_++ > 0;
        return reply;
      }
      // "bytes=first-last": 60% of the range's bytes, then the connection breaks, and so
      // does every later request for the same range (they all end at its last byte).
      auto dash = range->find('-');
      // The key is the text from the dash on. A request for bytes=0-99 stores -99, and the resumed
      // bytes=60-99 gives -99 again, so the insert fails and the connection closes without an
      // answer. The full range as key would take the resumed one for a new range.
      if (!cut_ranges_.insert(range->substr(dash)).second) {
        reply.close_without_response = true;
        return reply;
      }
      // The 6 skips the text bytes= in front of the first number.
      std::uint64_t first = std::stoull(range->substr(6, dash - 6));
      std::uint64_t last = std::stoull(range->substr(dash + 1));
      // Both ends belong to the range, hence the 1. For bytes=0-99 that makes 100 bytes, of which
      // 60 are sent. Multiplying before dividing keeps the whole-number result right, and the
      // tests repeat the same formula to know where a resumed range starts.
      reply.break_after = static_cast<std::size_t>((last - first + 1) * 6 / 10);
      return reply;
    };
  }

 private:
  std::mutex lock_;
  std::shared_ptr<const std::string> content_;
  std::size_t probes_ = 0;
  std::set<std::string> cut_ranges_;
};

// One ranged request reduced to what the resume tests compare: its first byte and its validator,
// which is empty if the header was not sent.
struct RangeRequest {
  std::uint64_t first;
  std::string if_range;
  // Ranges go out in parallel and arrive in no fixed order. Sorting by the first byte lets a test
  // match them with the plan by index.
  bool operator<(const RangeRequest& other) const { return first < other.first; }
};

std::vector<RangeRequest> range_requests(const std::vector<RecordedRequest>& requests) {
  std::vector<RangeRequest> ranges;
  for (const auto& request : requests) {
    // Requests without a Range header, such as probes, are left out, so the length of the result
    // counts ranged requests and nothing else.
    if (auto range = request.header("Range")) {
      ranges.push_back({std::stoull(range->substr(6, range->find('-') - 6)), request.header("If-Range").value_or("")});
    }
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Gives the resume tests a large product and a first run that breaks off, so that a second run
// finds a partial file with its record in the cache.
class ComponentResume : public ComponentDownload {
 protected:
  // 96 MiB and a few bytes: four ranges.
  const std::uint64_t size = 96 * 1024 * 1024 + 3;
  std::shared_ptr<const std::string> content = std::make_shared<const std::string>(make_test_content(size, 51));
  // Taken from the same planner the download uses, so the expected starts follow the plan if it
  // changes. The tests on lying records reach for the fourth range, so the size must keep giving
  // at least four.
  const download::PartPlan plan = download::plan_parts(size);
  // Has to agree with the role and URL in product(); the record's path is derived from it too.
  std::filesystem::path file() const { return cache() / "product" / "product.zip"; }

  // The size is given, so these downloads go straight to the ranges without a probe.
  parser::Component product(const std::string& md5) { return component("product", "/product.zip", md5, "3.0", size); }
  std::string md5_of(const std::string& bytes) { return digest_of(bytes, true); }

  // The first run: every range cut at 60%, then nothing answers. Leaves the partial file.
  void run_cut_at_sixty_percent(const std::string& etag = "\"v1\"") {
    CuttingServer cutting(content);
    server.handle("/product.zip", cutting.handler(etag));
    ProgressLog progress;
    // The first attempt gets 60% of each range. The later attempts ask for the rest, which the
    // server closes on, so the run ends with the partial file and its record in place.
    LocalComponent record = run(product(md5_of(*content)), progress);
    // A failing ASSERT leaves this helper but not the test that called it, so the checks that
    // follow in the test may then fail as well.
    ASSERT_FALSE(record.path.has_value());
    ASSERT_TRUE(std::filesystem::exists(download::partial_record_path(file())));
    // Later counts should cover the second run alone.
    server.clear_requests();
  }
  void serve_whole(const std::shared_ptr<const std::string>& served, const std::string& etag) {
    Reply reply = Reply::shared(served);
    reply.headers.emplace_back("ETag", etag);
    server.serve("/product.zip", reply);
  }
};

TEST_F(ComponentResume, SecondRunFetchesOnlyTheMissingBytesOfEachRange) {
  run_cut_at_sixty_percent();
  serve_whole(content, "\"v1\"");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(product(md5_of(*content)), progress);

  ASSERT_TRUE(record.path.has_value());
  EXPECT_TRUE(read_file(*record.path) == *content);
  auto requests = range_requests(server.requests_for("/product.zip"));
  ASSERT_EQ(requests.size(), plan.ranges.size());
  std::uint64_t fetched = 0;
  for (std::size_t index = 0; index < plan.ranges.size(); ++index) {
    const auto& range = plan.ranges[index];
    // The same rounding as in the cutting server. A range of 1000 bytes keeps 600, so its second
    // request starts 600 bytes after the range's start and 400 bytes are counted as fetched.
    std::uint64_t kept = (range.end - range.start + 1) * 6 / 10;
    EXPECT_EQ(requests[index].first, range.start + kept) << index;
    // With the validator in If-Range, the server sends the missing part only if the file is still
    // the one that was begun.
    EXPECT_EQ(requests[index].if_range, "\"v1\"") << index;
    fetched += range.end - range.start + 1 - kept;
  }
  // About 40% is fetched again. The limit of half leaves room for rounding but would catch a range
  // that started over.
  EXPECT_LT(fetched, size / 2);
  EXPECT_TRUE(log.contains("resume product at "));
  // Progress starts at the bytes already there and ends at the file's size.
  auto updates = progress.finish();
  ASSERT_FALSE(updates.empty());
  // The kept bytes are the size less what was fetched; they are reported up front and stay the
  // same in already_there to the end, so the new bytes can be told apart from the old.
  EXPECT_EQ(updates.front().bytes, size - fetched);
  EXPECT_EQ(updates.front().already_there, size - fetched);
  EXPECT_EQ(updates.back().bytes, size);
  EXPECT_EQ(updates.back().already_there, size - fetched);
  EXPECT_FALSE(std::filesystem::exists(download::partial_record_path(file()))) << "a complete file keeps no record";
}

TEST_F(ComponentResume, ChangedValidatorStartsFromZero) {
  run_cut_at_sixty_percent("\"v1\"");
  serve_whole(content, "\"v2\"");
  ProgressLog progress;
  LocalComponent record = run(product(md5_of(*content)), progress);
  ASSERT_TRUE(record.path.has_value());
  EXPECT_TRUE(read_file(*record.path) == *content);
  // The ranges go out at once with the recorded validator (a range that had not sent its
  // request yet when the first whole file came back does not send it any more); the server
  // answers with the whole, changed file, so every range starts again from its first byte,
  // without If-Range.
  auto requests = range_requests(server.requests_for("/product.zip"));
  std::size_t resumed = 0;
  for (const auto& range : plan.ranges) {
    std::uint64_t kept = (range.end - range.start + 1) * 6 / 10;
    auto asked = [&](std::uint64_t first, const std::string& if_range) {
      return std::count_if(requests.begin(), requests.end(),
                           [&](const RangeRequest& r) { return r.first == first && r.if_range == if_range; });
    };
    // Zero is allowed here for the range that never got to send its resumed request; a second one
    // would mean that it was retried with a validator known to be out of date.
    EXPECT_LE(asked(range.start + kept, "\"v1\""), 1) << range.start;
    resumed += static_cast<std::size_t>(asked(range.start + kept, "\"v1\""));
    EXPECT_EQ(asked(range.start, ""), 1) << range.start;
  }
  EXPECT_GE(resumed, 1u);
  // No request may be left over. If three of four ranges had sent their resumed request, that
  // makes 3 + 4 = 7.
  EXPECT_EQ(requests.size(), resumed + plan.ranges.size());
  EXPECT_FALSE(std::filesystem::exists(download::partial_record_path(file())));
}

TEST_F(ComponentResume, ResumedFileFailingItsDigestIsFetchedWhole) {
  run_cut_at_sixty_percent();
  // The same size and validator, other bytes: only the digest can tell.
  auto other = std::make_shared<const std::string>(make_test_content(size, 52));
  serve_whole(other, "\"v1\"");
  logging::Capture log;
  ProgressLog progress;
  // The wanted digest is that of the new bytes. The resumed file is 60% old and 40% new in each
  // range, so it has the right size and the server's validator but fails the digest, and the next
  // attempt must not build on it.
  LocalComponent record = run(product(md5_of(*other)), progress);
  ASSERT_TRUE(record.path.has_value());
  EXPECT_TRUE(read_file(*record.path) == *other);
  // One mismatch only: the second attempt starts from nothing and matches, so the alternate feed
  // is not needed.
  EXPECT_EQ(log.count("product md5 not match"), 1u);
  // The resumed attempt's ranges, then the whole file from every range's start.
  auto requests = range_requests(server.requests_for("/product.zip"));
  // With four ranges that is eight requests, four resumed and four from the start.
  ASSERT_EQ(requests.size(), 2 * plan.ranges.size());
  for (const auto& range : plan.ranges) {
    // The resumed request of a range starts behind its kept bytes, so exactly one request begins
    // at the range's own start.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const RangeRequest& r) { return r.first == range.start; }), 1);
  }
}

TEST_F(ComponentResume, RecordThatLiesIsIgnored) {
  // Has to be the address as it is requested, version included, or the records below would be
  // refused for their URL and not for the lie each case is about.
  const std::string url = server.url("/product.zip?t=3.0");
  // Builds a record that fits the product in URL, size, validator and ranges, with 1000 bytes
  // written in each, and then lets the case spoil one part of it.
  auto record_with = [&](const std::function<void(download::PartialRecord&)>& change) {
    download::PartialRecord record{url, size, "\"v1\"", "", {}};
    for (const auto& range : plan.ranges) record.ranges.push_back({range.start, range.end, 1000});
    change(record);
    return record;
  };
  // Either a record written the regular way, with one field changed, or raw text put in the
  // record's place.
  struct Case {
    std::string name;
    std::optional<download::PartialRecord> record;  // nothing: the text below
    std::string text;
  };
  // A range from start to end holds end - start + 1 bytes, so adding 2 claims one byte too many.
  // The 5000000 bytes claimed for the fourth range lie beyond the 4 MiB file on disk. The text
  // that begins with a zero byte is given its length, as a string built from a bare literal would
  // end at that byte.
  const std::vector<Case> cases = {
      {"garbage", std::nullopt, "{\"url\": 7, ]"},
      {"not JSON at all", std::nullopt, std::string("\0\xff\xfe", 3)},
      {"negative bytes", std::nullopt,
       "{\"url\": \"" + url + "\", \"size\": " + std::to_string(size) +
           ", \"etag\": \"\\\"v1\\\"\", \"last_modified\": \"\", \"ranges\": [{\"start\": 0, \"end\": 5, \"written\": -1}]}"},
      {"more bytes than the range holds",
       record_with([](auto& r) { r.ranges[1].written = r.ranges[1].end - r.ranges[1].start + 2; }), ""},
      {"bytes past the end of the file on disk", record_with([](auto& r) { r.ranges[3].written = 5000000; }), ""},
      {"another URL", record_with([](auto& r) { r.url += "x"; }), ""},
      {"another size", record_with([&](auto& r) { r.size = size + 1; }), ""},
      {"other ranges", record_with([](auto& r) { r.ranges.pop_back(); }), ""},
      {"no validator", record_with([](auto& r) { r.etag.clear(); }), ""},
  };
  serve_whole(content, "\"v1\"");
  for (const auto& each : cases) {
    std::filesystem::create_directories(file().parent_path());
    // Overwrites the finished file of the case before. Its size is not the product's, so it cannot
    // be taken for a complete download either.
    testing::write_file(file(), std::string(4 * 1024 * 1024, 'x'));  // 4 MiB of wrong bytes
    if (each.record) {
      ASSERT_TRUE(download::write_partial_record(download::partial_record_path(file()), *each.record));
    } else {
      testing::write_file(download::partial_record_path(file()), each.text);
    }
    server.clear_requests();
    ProgressLog progress;
    LocalComponent record = run(product(md5_of(*content)), progress);
    ASSERT_TRUE(record.path.has_value()) << each.name;
    EXPECT_TRUE(read_file(*record.path) == *content) << each.name;
    auto requests = range_requests(server.requests_for("/product.zip"));
    // One request for each range, from its first byte: a record that was believed would show as a
    // later start, or as a second round after a digest mismatch.
    ASSERT_EQ(requests.size(), plan.ranges.size()) << each.name;
    for (std::size_t index = 0; index < plan.ranges.size(); ++index)
      EXPECT_EQ(requests[index].first, plan.ranges[index].start) << each.name << " " << index;
  }
}

TEST_F(ComponentDownload, VerifiedFileInTheCacheCostsNoRequest) {
  const std::string content = make_test_content(3000, 53);
  server.serve("/files/fonts.zip", Reply::text(content));
  auto cached = cache() / "fonts" / "fonts.zip";
  std::filesystem::create_directories(cached.parent_path());
  // A case is what lies in the cache before the run, and whether that is enough to skip the
  // download.
  struct Case {
    std::string name;
    std::string on_disk;
    // A record beside the file says that bytes are missing, which outweighs a matching digest: the
    // file is fetched again.
    bool record_beside;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"the right file", content, false, true},
      {"the right size, other bytes", make_test_content(3000, 54), false, false},
      {"another size", content.substr(0, 2999), false, false},
      {"the right bytes but a record of missing ones beside it", content, true, false},
  };
  for (const auto& each : cases) {
    testing::write_file(cached, each.on_disk);
    if (each.record_beside) testing::write_file(download::partial_record_path(cached), "{}");
    server.clear_requests();
    logging::Capture log;
    ProgressLog progress;
    LocalComponent record = run(component("fonts", "/files/fonts.zip", digest_of(content, true), "2.0", 3000), progress);
    ASSERT_TRUE(record.path.has_value()) << each.name;
    EXPECT_EQ(*record.path, cached.string()) << each.name;
    EXPECT_TRUE(read_file(cached) == content) << each.name;
    // Looks at all requests, so a reuse may not cost a probe or a feed lookup either.
    EXPECT_EQ(server.requests().empty(), each.reused) << each.name;
    EXPECT_EQ(log.contains("reuse fonts " + util::quoted(cached.string())), each.reused) << each.name;
    // A reused file reports its 3000 bytes as already there; a fetched one ends at the same total
    // with 0 already there.
    EXPECT_EQ(progress.finish().back(), (download::ProgressUpdate{"fonts", 3000, each.reused ? 3000u : 0u})) << each.name;
  }
}

// Links planted in the cache lead nowhere: no download writes through one and no digest
// reads through one. The link goes and the file is fetched afresh into a file of our own.
TEST_F(ComponentDownload, PlantedLinksAreNeitherWrittenNorReadThrough) {
  const std::string content = make_test_content(3000, 55);
  Reply reply = Reply::text(content);
  reply.headers.emplace_back("ETag", "\"v1\"");  // so that a record of the ranges is kept
  server.serve("/files/fonts.zip", reply);
  const auto role_folder = cache() / "fonts";
  const auto file = role_folder / "fonts.zip";
  // Both targets lie outside the cache, so a write through a link would be visible there.
  const auto victim = folder.path() / "victim";
  const auto victim_folder = folder.path() / "victim-folder";
  // One planted link: where it stands in the cache, where it leads, and what its target must still
  // hold afterwards.
  struct Case {
    std::string name;
    std::filesystem::path link;
    std::filesystem::path target;
    std::string victim_content;  // for a file: what it holds (the right bytes make a tempting reuse)
  };
  const std::vector<Case> cases = {
      {"the download's file", file, victim, "precious"},
      {"the download's file, pointing at the right bytes", file, victim, content},
      {"the record of missing bytes", download::partial_record_path(file), victim, "precious"},
      {"the record's temporary file", download::partial_record_path(file).string() + ".tmp", victim, "precious"},
      {"the role's folder", role_folder, victim_folder, ""},
  };
  for (const auto& each : cases) {
    // Each case starts without the files or links of the one before; the victim file is simply
    // written anew.
    std::filesystem::remove_all(cache());
    std::filesystem::remove_all(victim_folder);
    std::filesystem::create_directories(cache());
    std::filesystem::create_directories(victim_folder);
    testing::write_file(victim, each.victim_content);
    // The role's folder must not exist yet in the case where the link takes its place, as creating
    // a symlink fails on a name already in use.
    if (each.link != role_folder) std::filesystem::create_directories(role_folder);
    std::filesystem::create_symlink(each.target, each.link);
    server.clear_requests();
    ProgressLog progress;
    LocalComponent record = run(component("fonts", "/files/fonts.zip", digest_of(content, true), "2.0", 3000), progress);
    progress.finish();

    ASSERT_TRUE(record.path.has_value()) << each.name;
    EXPECT_EQ(*record.path, file.string()) << each.name;
    // symlink_status looks at the entry itself. The usual status would follow a link left in place
    // and report the regular file behind it.
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular) << each.name;
    EXPECT_EQ(std::filesystem::symlink_status(role_folder).type(), std::filesystem::file_type::directory) << each.name;
    EXPECT_TRUE(read_file(file) == content) << each.name;
    // Matters for the case whose target holds the right bytes: a digest read through the link
    // would match and no request would be sent.
    EXPECT_FALSE(server.requests_for("/files/fonts.zip").empty()) << each.name << ": reused through a link";
    EXPECT_EQ(read_file(victim), each.victim_content) << each.name;
    // Catches a download that went through the link standing in for the role's folder.
    EXPECT_TRUE(std::filesystem::is_empty(victim_folder)) << each.name;
  }
}

// An address without a file name is an error of the caller and not of the transfer: it comes out
// as an exception, not as a record with a failure in it.
TEST_F(ComponentDownload, UrlNamingNoFileEndsTheTaskAbnormally) {
  ProgressLog progress;
  parser::Component wanted{"fonts", "1", "mailto:someone@example.com", "", 1};
  EXPECT_THROW(download_componment(wanted, cache().string(), alternate_location(), progress.sender), std::exception);
}

// A run that is being cancelled (a sibling download failed abnormally) must not wait for a
// server that has gone quiet: the transfer ends, no further attempt starts, and the record
// has no path, however long the server would stall.
TEST_F(ComponentDownload, CancelledDownloadEndsPromptlyWithoutAPath) {
  Reply stalled = Reply::text(make_test_content(200000, 5));
  // The body stops after 1000 of 200000 bytes for two minutes, far longer than the test waits, so
  // finishing in time cannot be due to the server going on.
  stalled.stall_mid_body = Reply::Stall{1000, std::chrono::seconds(120)};
  server.serve("/files/fonts.zip", stalled);
  logging::Capture log;
  ProgressLog progress;
  std::stop_source cancellation;
  // The task works on the locals above by reference. Its future is declared after them and waits
  // when destroyed, so they outlive it even if an ASSERT below leaves the test early.
  auto task = std::async(std::launch::async, [&] {
    return download_componment(component("fonts", "/files/fonts.zip", ""), cache().string(), alternate_location(),
                               progress.sender, cancellation.get_token());
  });
  // Cancelled while the range request waits in the middle of the body.
  ASSERT_TRUE(log.wait_for("start download " + server.url("/files/fonts.zip?t=2.0") + " part", std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancellation.request_stop();
  // Must be an ASSERT: the get() further down would otherwise wait out the stall.
  ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stalled transfer was not cancelled";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
  LocalComponent record = task.get();
  EXPECT_FALSE(record.path.has_value());
  EXPECT_FALSE(log.contains("try download 2/3 fonts")) << "another attempt started after the cancellation";
  EXPECT_TRUE(log.contains("end download component fonts"));
  EXPECT_EQ(server.requests_for("/files/fonts.zip").size(), 2u) << "probe and one range, nothing after";
}

}  // namespace
}  // namespace loftwise::download
