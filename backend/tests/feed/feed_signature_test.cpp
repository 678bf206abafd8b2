// Feed retrieval in a build that carries public keys, against loopback servers: every kind of
// refused signature falls back to the alternate feed, which must be signed too; two keys;
// the bytes as served; a build without keys warns once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>

#include "fakes/http_server.hpp"
#include "feed/feed_retrieval.hpp"
#include "feed/feed_signature.hpp"
#include "support.hpp"
#include "util/base64.hpp"
#include "util/build_settings.hpp"
#include "util/ed25519.hpp"
#include "util/logging.hpp"

namespace loftwise::parser {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::ScopedEnvironment;
using util::Ed25519PrivateKey;
using util::Ed25519PublicKey;

// Encodes arbitrary text, so a test can serve valid Base64 that is not a signature.
std::string base64_of(std::string_view bytes) {
  return util::encode_base64({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// 86 characters and two of padding stand for 64 bytes, the length of a SHA-512. 86 characters
// carry 516 bits, four more than needed; in Q those last four bits are zero, so the text is also
// canonical Base64.
const std::string product_sha512 = std::string(86, 'Q') + "==";

// A feed of this build's product, as the release tool writes one for a signed release.
std::string feed_text(const std::string& version, const std::string& more = "") {
  // `more` is inserted as it is, so it must consist of whole lines that end in a newline. The
  // component list is empty on purpose: reading the feed adds an installer component made from the
  // entry under files, which the tests then look up.
  return "version: " + version + "\nappId: " + std::string(settings::product_identifier) + "\n" + more +
         "files:\n  - url: product.zip\n    sha512: " + product_sha512 + "\n    size: 1000\ncomponments: []\n";
}

// Signs exactly the bytes given, so a caller must pass the feed as it will be served, byte-order
// mark and encoding included. The closing newline is part of the served file and must not hinder
// decoding. A failure throws, which GoogleTest reports as a failed test.
std::string signature_text(const Ed25519PrivateKey& key, std::string_view bytes) {
  auto signature = key.sign(bytes);
  if (!signature) throw std::runtime_error(signature.error().message);
  return util::encode_base64(*signature) + "\n";
}

// The content type is a parameter so that a test can serve the same signed bytes under a
// misleading charset.
Reply yaml_reply(std::string body, std::string content_type = "application/x-yaml") {
  Reply reply = Reply::text(std::move(body));
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

// Gives each test a fresh vendor key that the build trusts and a second key that it does not. The
// trusted keys are set through a free function and not held in the fixture, so the constructor
// sets them, trust() replaces them and the destructor withdraws them.
class SignedFeeds : public ::testing::Test {
 protected:
  SignedFeeds() {
    // libcurl takes proxies from these variables. With one set on the developer's machine,
    // requests to the loopback servers could go to the proxy instead.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      environment_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
    // The keys are member initialisers, so vendor_key_ already exists when the constructor's body
    // runs.
    trust(vendor_key_.public_key().to_base64());
  }
  // Without this, the keys of one test would still be trusted in the next test of the same
  // process.
  ~SignedFeeds() override { use_feed_trust(nullptr); }

  // Replaces the earlier setting and does not add to it. The setting may hold several public keys
  // separated by commas, so a test that wants the vendor key kept must name it again.
  void trust(std::string key_setting) { use_feed_trust(std::make_shared<const FeedTrust>(key_setting)); }

  // Two attempts for each request; the log counts them as "1 / 2" and "2 / 2".
  net::HttpClient client() {
    auto made = net::create_http_client(2);
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
  }

  // Serves a feed and, unless `signature` is nothing, its .sig.
  void publish(HttpServer& server, const std::string& path, const std::string& feed, std::optional<Reply> signature) {
    // The signature comes from the caller and is not computed here, so a test can pair a feed with
    // one that does not belong to it. Without one there is no route, and a request for the .sig is
    // answered with 404.
    server.serve(path, yaml_reply(feed));
    if (signature) server.serve(path + ".sig", *signature);
  }

  // Throws when no key can be made, since a member initialiser has no other way to fail the test.
  static Ed25519PrivateKey make_key() {
    auto key = Ed25519PrivateKey::generate();
    if (!key) throw std::runtime_error(key.error().message);
    return std::move(*key);
  }

  Ed25519PrivateKey vendor_key_ = make_key();
  // Never passed to trust(), so its signatures are well formed but made by a stranger.
  Ed25519PrivateKey other_key_ = make_key();

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

TEST_F(SignedFeeds, SignedFeedIsReadAndNeedsNoWarning) {
  HttpServer server;
  std::string feed = feed_text("4.0");
  publish(server, "/releases/latest-mac.yml", feed, Reply::text(signature_text(vendor_key_, feed)));
  std::string primary = server.url("/releases/latest-mac.yml");
  // Records the log from here on; the tests read it to learn why a feed was refused, as the result
  // itself does not say so in its message.
  logging::Capture capture;
  auto config = parse_yml(client(), primary, "");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->version, "4.0");
  // The feed lists no components, so this last one is the product archive, with the digest from
  // files. The field is called md5 but holds whichever digest the feed gives.
  EXPECT_EQ(config->componments.back().md5, product_sha512);
  // Compares the whole log, so any warning or refusal, and any additional message, fails the test.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"start get feed info from " + primary,
                                                          "parse " + primary + " finish, verison 4.0, component count 1"}));
  EXPECT_EQ(server.requests_for("/releases/latest-mac.yml.sig").size(), 1u);
}

// On a distant link a signature asked for after its feed costs a round trip of its own: it
// goes out beside the feed. The feed here answers only once its signature has been asked for,
// or after a second and a half (within the client's time-out) when that never happens.
TEST_F(SignedFeeds, SignatureIsAskedForBesideTheFeed) {
  HttpServer server;
  const std::string feed = feed_text("4.2");
  server.serve("/releases/latest-mac.yml.sig", Reply::text(signature_text(vendor_key_, feed)));
  // Atomic because the server's handler writes it while the test's own thread reads it at the end.
  std::atomic<bool> signature_seen_first = false;
  server.handle("/releases/latest-mac.yml", [&](const testing::RecordedRequest&, std::size_t) {
    for (int wait = 0; wait < 150 && !signature_seen_first; ++wait) {
      // Looks at the server's own record of requests, so the server must be able to take the
      // signature request while this handler is still waiting.
      signature_seen_first = !server.requests_for("/releases/latest-mac.yml.sig").empty();
      if (!signature_seen_first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return yaml_reply(feed);
  });
  auto config = parse_yml(client(), server.url("/releases/latest-mac.yml"), "");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // This is the check that counts. When the signature is asked for late, the feed is still served
  // after the wait and parse_yml still succeeds, only slower.
  EXPECT_TRUE(signature_seen_first) << "the signature was asked for only after the feed had come";
}

TEST_F(SignedFeeds, RefusedPrimaryFallsBackToTheSignedAlternate) {
  const std::string feed = feed_text("4.1");
  const std::string good = signature_text(vendor_key_, feed);
  std::string changed_byte = feed;
  // Turns version 4.1 into 5.1. The feed stays valid YAML with a newer version, so nothing but the
  // signature can give the change away.
  changed_byte[changed_byte.find("4.1")] = '5';
  struct Case {
    std::string name;
    std::string served_feed;
    std::optional<Reply> signature;  // nothing: no route, so 404
    std::string reason;
  };
  // Each row must be refused for its own reason. 48 bytes make 64 Base64 characters, so the
  // wrong-length row has a text of 64 characters and would pass a check that measured the text and
  // not the decoded bytes. In the last row the byte-order mark changes no visible text, yet the
  // signature was made without it, so it must be checked against the bytes as served.
  const Case cases[] = {
      {"feed changed by one byte after signing", changed_byte, Reply::text(good), "does not match the feed"},
      {"no .sig", feed, std::nullopt, "no signature at {sig} (status 404)"},
      {".sig of another key", feed, Reply::text(signature_text(other_key_, feed)), "does not match the feed"},
      {".sig not Base64", feed, Reply::text("not a signature at all!\n"), "is not Base64 of a 64-byte Ed25519 signature"},
      {".sig of the wrong length", feed, Reply::text(base64_of(std::string(48, 'x'))), "is not Base64 of a 64-byte"},
      {"empty .sig", feed, Reply::text(""), "the signature at {sig} is empty"},
      {".sig of the decoded text, not the bytes", "\xef\xbb\xbf" + feed, Reply::text(good), "does not match the feed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // New servers for each case, so the request count at the end covers this case alone.
    HttpServer primary_server, alternate_server;
    publish(primary_server, "/releases/latest-mac.yml", test.served_feed, test.signature);
    // Another version than the primary's 4.1 or 5.1, so the version read tells which feed was
    // used.
    std::string alternate_feed = feed_text("4.2");
    publish(alternate_server, "/config/latest-mac.yml", alternate_feed, Reply::text(signature_text(vendor_key_, alternate_feed)));
    std::string primary = primary_server.url("/releases/latest-mac.yml");
    std::string alternate = alternate_server.url("/config/latest-mac.yml");
    std::string reason = test.reason;
    // The server's address is known only once it runs, so the table holds a placeholder of five
    // characters that is replaced here.
    if (auto at = reason.find("{sig}"); at != std::string::npos) reason.replace(at, 5, primary + ".sig");

    logging::Capture capture;
    auto config = parse_yml(client(), primary, alternate);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->version, "4.2");
    auto lines = capture.lines();
    auto refusal = std::ranges::find_if(
        lines, [&](const std::string& line) { return line.find("feed " + primary + " refused: ") != std::string::npos; });
    // Must hold before the iterator is used below; when nothing was found, the whole log is
    // printed.
    ASSERT_NE(refusal, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_NE(refusal->find("[loftwise::parser][ERROR] feed " + primary + " refused: "), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find(reason), std::string::npos) << *refusal;
    EXPECT_TRUE(capture.contains("try to use " + alternate));
    // One refusal in the whole log, so the alternate passed without one.
    EXPECT_EQ(capture.count("refused"), 1u);
    // The configuration is kept under the primary's address although it came from the alternate,
    // so later look-ups by the primary address find what was really read.
    EXPECT_EQ(get_config_from_map(primary), config);
    // The refused feed was fetched once: a refusal is no reason to ask again.
    EXPECT_EQ(primary_server.requests_for("/releases/latest-mac.yml").size(), 1u);
  }
}

// The two feeds fail in different ways, the primary for want of a .sig and the alternate for a
// .sig of an untrusted key, so the two causes can be told apart.
TEST_F(SignedFeeds, UnsignedAlternateIsRefusedToo) {
  HttpServer primary_server, alternate_server;
  std::string feed = feed_text("4.3");
  publish(primary_server, "/latest-mac.yml", feed, std::nullopt);
  publish(alternate_server, "/config/latest-mac.yml", feed, Reply::text(signature_text(other_key_, feed)));
  std::string primary = primary_server.url("/latest-mac.yml"), alternate = alternate_server.url("/config/latest-mac.yml");
  logging::Capture capture;
  auto config = parse_yml(client(), primary, alternate);
  ASSERT_FALSE(config.has_value());
  // The message stays general; the reasons are in the log and in causes().
  EXPECT_EQ(config.error().message, "get yml info failure");
  EXPECT_EQ(capture.count("feed " + primary + " refused: "), 1u);
  EXPECT_EQ(capture.count("feed " + alternate + " refused: "), 1u);
  // A refused feed must leave nothing behind, or a later look-up would use what was just turned
  // down.
  EXPECT_FALSE(get_config_from_map(primary).has_value());
  // Both refusals travel with the error, each saying which feed it was.
  const auto& causes = config.error().causes();
  // The causes stand in the order in which the feeds were tried: the primary first, then the
  // alternate.
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0].kind, ErrorKind::signature);
  EXPECT_TRUE(causes[0].text().starts_with("feed " + primary + " refused: no signature at ")) << causes[0].text();
  EXPECT_EQ(causes[1].kind, ErrorKind::signature);
  EXPECT_TRUE(causes[1].text().starts_with("feed " + alternate + " refused: ")) << causes[1].text();
  EXPECT_NE(causes[1].text().find("does not match"), std::string::npos) << causes[1].text();

  // The component download's look-up in the alternate feed reads the feed the same way.
  logging::Capture lookup;
  // The alternate was refused a moment ago, but it is judged again here, and the new capture sees
  // a refusal of its own. Nothing is stored under its address afterwards either.
  auto component = get_alternate_component(client(), alternate, "installer");
  ASSERT_FALSE(component.has_value());
  EXPECT_EQ(component.error().message, "get yml info failure");
  EXPECT_EQ(lookup.count("feed " + alternate + " refused: "), 1u);
  EXPECT_FALSE(get_config_from_map(alternate).has_value());
}

TEST_F(SignedFeeds, SignatureThatCannotBeFetchedRefusesAfterTheSameRetriesAsTheFeed) {
  HttpServer server;
  std::string feed = feed_text("4.4");
  server.serve("/latest-mac.yml", yaml_reply(feed));
  Reply dropped = Reply::text(signature_text(vendor_key_, feed));
  // The connection closes without an answer. That is a failure to fetch, which is tried again,
  // whereas a 404 is an answer and means that there is no signature.
  dropped.close_without_response = true;
  server.serve("/latest-mac.yml.sig", dropped);
  std::string primary = server.url("/latest-mac.yml");
  logging::Capture capture;
  auto config = parse_yml(client(), primary, "");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "get yml info failure");
  // libcurl itself may try a dropped reused connection once more, so count attempts by the log.
  EXPECT_TRUE(capture.contains("1 / 2, get " + primary + ".sig error "));
  EXPECT_TRUE(capture.contains("2 / 2, get " + primary + ".sig error "));
  // The wording differs from the "no signature at" of a 404, so the log tells a network failure
  // from a feed that was published without a signature.
  EXPECT_TRUE(capture.contains("feed " + primary + " refused: no signature could be fetched from " + primary + ".sig"));

  // One failed attempt is retried like the feed's own.
  HttpServer flaky;
  // Two attempts are allowed, so a single failure leaves one in which the signature can still
  // arrive.
  flaky.serve("/latest-mac.yml", yaml_reply(feed));
  flaky.serve("/latest-mac.yml.sig", Reply::text(signature_text(vendor_key_, feed)), 1);
  EXPECT_TRUE(parse_yml(client(), flaky.url("/latest-mac.yml"), "").has_value());
}

TEST_F(SignedFeeds, SignedBytesHaveOneReadingWhateverTheContentTypeSays) {
  // The Content-Type travels unsigned: whoever serves the feed could make the signed bytes
  // read as other text through it. A signed feed is UTF-8, or what its byte-order mark says.
  std::string utf16 = "\xff\xfe";
  // Each character becomes its own byte followed by a zero byte, which is UTF-16 little-endian, as
  // the mark FF FE announces. This holds only for ASCII text.
  for (char character : feed_text("4.6")) {
    utf16 += character;
    utf16 += '\0';
  }
  // Cuts off the empty component list so that the next lines can put one with a non-ASCII role in
  // its place.
  const std::string with_component = feed_text("4.5").substr(0, feed_text("4.5").find("componments"));
  const std::string utf8_role =
      with_component + "componments:\n  - {role: caf\xc3\xa9, version: '1', url: c.zip, md5: " + product_sha512 + ", size: 1}\n";
  // Each row holds the served bytes, the Content-Type, the version and the first role expected.
  // The é is the two bytes C3 A9; read as windows-1252 they would be the two characters Ã©, so the
  // role shows which decoding was used. The UTF-16 row has no charset in its header and relies on
  // the mark alone; its feed lists no components, so the first role is the added installer.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {utf8_role, "text/yaml; charset=windows-1252", "4.5", "caf\xc3\xa9"},
      {utf8_role, "text/yaml; charset=utf-16le", "4.5", "caf\xc3\xa9"},
      {utf16, "text/yaml", "4.6", "installer"},
  };
  for (const auto& [bytes, content_type, version, first_role] : cases) {
    HttpServer server;
    server.serve("/latest-mac.yml", yaml_reply(bytes, content_type));
    // The signature covers the encoded bytes, mark and zero bytes included, not the text they
    // decode to.
    server.serve("/latest-mac.yml.sig", Reply::text(signature_text(vendor_key_, bytes)));
    auto config = parse_yml(client(), server.url("/latest-mac.yml"), "");
    ASSERT_TRUE(config.has_value()) << content_type << ": " << config.error().message;
    EXPECT_EQ(config->version, version);
    EXPECT_EQ(config->componments.front().role, first_role) << content_type;
  }
}

TEST_F(SignedFeeds, SignatureAddressKeepsTheFeedsQuery) {
  HttpServer server;
  std::string feed = feed_text("4.0");
  // The routes are registered without a query, and the server still matches a request that has
  // one; the recorded target keeps it.
  publish(server, "/releases/latest-mac.yml", feed, Reply::text(signature_text(vendor_key_, feed)));
  auto config = parse_yml(client(), server.url("/releases/latest-mac.yml?token=abc"), "");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  auto requests = server.requests_for("/releases/latest-mac.yml.sig");
  ASSERT_EQ(requests.size(), 1u);
  // A token in the feed's address has to go with the signature request as well, or a server that
  // demands it would refuse the .sig.
  EXPECT_EQ(requests[0].target, "/releases/latest-mac.yml.sig?token=abc");
  // The suffix belongs to the path, so it goes before the first ? or #. Added at the very end it
  // would become part of the query or the fragment, and the server would send the feed again.
  EXPECT_EQ(signature_location("https://h/a/latest-mac.yml"), "https://h/a/latest-mac.yml.sig");
  EXPECT_EQ(signature_location("https://h/a/latest-mac.yml?x=1&y=2#top"), "https://h/a/latest-mac.yml.sig?x=1&y=2#top");
  EXPECT_EQ(signature_location("https://h/a/latest-mac.yml#top"), "https://h/a/latest-mac.yml.sig#top");
}

// A validly signed feed that would roll back, has expired, belongs to another product or
// leaves an archive unchecked is refused like a bad signature: the alternate feed is tried
// under the same rules, and nothing of the refused feed is used.
TEST_F(SignedFeeds, FeedsThatWouldReplayAnOldOrForeignReleaseAreRefused) {
  FeedRules rules = FeedRules::of_this_installer();
  // Replaces whatever is installed or recorded on the machine running the tests, so the outcome
  // depends on these values alone: application 3.2.0, highest 3.2.0, record readable.
  rules.installed = {"3.2.0", "3.2.0", std::nullopt};
  // The same version as the installed one, which the rules accept. Its files section is also
  // reused for the feed of another product.
  const std::string fine = feed_text("3.2.0");
  const std::string empty_digest = "version: 3.3.0\nappId: " + std::string(settings::product_identifier) +
                                   "\nfiles:\n  - {url: p.zip, sha512: '', size: 1}\ncomponments: []\n";
  struct Case {
    std::string name;
    std::string primary_feed;
    std::string reason;
  };
  // Apart from the older release, the feeds claim 3.3.0, newer than the installed 3.2.0, so a
  // rollback cannot be what refuses them. The expiry reason stops at "20" because the rest depends
  // on the day of the run. The last version is quoted in the YAML, and the quotes are gone from
  // the message.
  const Case cases[] = {
      {"older release", feed_text("1.0.0"), "its version 1.0.0 is older than 3.2.0, the installed application's"},
      {"expired", feed_text("3.3.0", "expires: 2020-01-01T00:00:00Z\n"),
       "it expired at 2020-01-01T00:00:00Z; this computer's clock says 20"},
      {"another product", "version: 3.3.0\nappId: com.example.other\n" + fine.substr(fine.find("files:")),
       "it is the feed of \"com.example.other\""},
      {"archive without digest", empty_digest, "the product archive "},
      {"version that is no release version", feed_text("'3.3.0 final'"), "its version \"3.3.0 final\" is not a release version"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The alternate is good: it installs in the primary's place.
    {
      HttpServer primary_server, alternate_server;
      // Signed with the trusted key, so the signature is in order and the refusal can come only
      // from the rules.
      publish(primary_server, "/latest-mac.yml", test.primary_feed, Reply::text(signature_text(vendor_key_, test.primary_feed)));
      publish(alternate_server, "/config/latest-mac.yml", fine, Reply::text(signature_text(vendor_key_, fine)));
      std::string primary = primary_server.url("/latest-mac.yml"), alternate = alternate_server.url("/config/latest-mac.yml");
      logging::Capture capture;
      auto config = parse_yml(client(), primary, alternate, rules);
      ASSERT_TRUE(config.has_value()) << config.error().message;
      EXPECT_EQ(config->version, "3.2.0");
      EXPECT_TRUE(capture.contains("feed " + primary + " refused: " + test.reason)) << ::testing::PrintToString(capture.lines());
      EXPECT_TRUE(capture.contains("try to use " + alternate));
      // The accepted alternate is what gets stored under the primary's address, not the feed that
      // was refused.
      EXPECT_EQ(get_config_from_map(primary), config);
    }
    // The alternate is refused alike: nothing is read.
    {
      HttpServer primary_server, alternate_server;
      publish(primary_server, "/latest-mac.yml", test.primary_feed, Reply::text(signature_text(vendor_key_, test.primary_feed)));
      // The same bytes with the same valid signature, now as the alternate: being the last resort
      // earns a feed no exemption.
      publish(alternate_server, "/config/latest-mac.yml", test.primary_feed,
              Reply::text(signature_text(vendor_key_, test.primary_feed)));
      std::string primary = primary_server.url("/latest-mac.yml"), alternate = alternate_server.url("/config/latest-mac.yml");
      logging::Capture capture;
      auto config = parse_yml(client(), primary, alternate, rules);
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().message, "get yml info failure");
      EXPECT_TRUE(capture.contains("feed " + alternate + " refused: " + test.reason));
      EXPECT_FALSE(get_config_from_map(primary).has_value());
    }
  }
}

// The fresh digest for a file that keeps arriving wrong comes only from an alternate feed of
// the release being installed: a digest of another release would vouch for its archive.
TEST_F(SignedFeeds, FreshDigestComesOnlyFromTheSameRelease) {
  HttpServer server;
  std::string other_release = feed_text("3.1.0");
  publish(server, "/other/latest-mac.yml", other_release, Reply::text(signature_text(vendor_key_, other_release)));
  // 3.2 and 3.2.0 are the same release, so this feed may supply the digest even though the texts
  // differ.
  std::string same_release = feed_text("3.2");
  publish(server, "/same/latest-mac.yml", same_release, Reply::text(signature_text(vendor_key_, same_release)));
  FeedRules rules = FeedRules::of_this_installer();
  // Only with a release named here is the alternate's version compared; otherwise a feed of
  // another release would do.
  rules.release_version = "3.2.0";
  for (int lookup = 0; lookup < 2; ++lookup) {  // fetched, then from the cache: refused both times
    // A new capture for each pass, so the second one has to log its refusal itself and cannot pass
    // on the line of the first.
    logging::Capture capture;
    auto refused = get_alternate_component(client(), server.url("/other/latest-mac.yml"), "installer", rules);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(capture.contains("feed " + server.url("/other/latest-mac.yml") +
                                 " refused: it is of version 3.1.0, not 3.2.0, the release being installed"));
  }
  auto accepted = get_alternate_component(client(), server.url("/same/latest-mac.yml"), "installer", rules);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  // The digest handed back is the one the feed gives under files, because its own component list
  // is empty.
  EXPECT_EQ(accepted->md5, product_sha512);
}

TEST_F(SignedFeeds, TwoKeysDuringAChangeOfKeys) {
  Ed25519PrivateKey next_key = make_key();
  // Both keys are trusted at once, so feeds signed with the old or the new key are accepted while
  // installers and signatures change over.
  trust(vendor_key_.public_key().to_base64() + "," + next_key.public_key().to_base64());
  // Holds pointers, so the private keys stay where they are and are not copied into the table.
  const std::pair<const Ed25519PrivateKey*, bool> cases[] = {{&vendor_key_, true}, {&next_key, true}, {&other_key_, false}};
  for (const auto& [signer, accepted] : cases) {
    HttpServer server;
    std::string feed = feed_text("4.7");
    publish(server, "/latest-mac.yml", feed, Reply::text(signature_text(*signer, feed)));
    logging::Capture capture;
    auto config = parse_yml(client(), server.url("/latest-mac.yml"), "");
    EXPECT_EQ(config.has_value(), accepted);
    // The mismatch is logged exactly when the feed is refused; trying the first key in vain must
    // not be reported when the second one fits.
    EXPECT_EQ(capture.contains("does not match the feed under the public keys built into this installer"), !accepted);
  }
}

TEST_F(SignedFeeds, UnusableKeySettingRefusesEveryFeed) {
  // A setting that cannot be read as a key refuses feeds instead of switching the check off.
  // Otherwise a typing error in the build would let unsigned feeds through. The feed below is
  // correctly signed, so only the setting can be to blame.
  trust("not-a-key");
  HttpServer server;
  std::string feed = feed_text("4.8");
  publish(server, "/latest-mac.yml", feed, Reply::text(signature_text(vendor_key_, feed)));
  logging::Capture capture;
  EXPECT_FALSE(parse_yml(client(), server.url("/latest-mac.yml"), "").has_value());
  EXPECT_TRUE(capture.contains(
      "refused: the public key built into this installer is unusable: \"not-a-key\" is not an Ed25519 public key"));
}

TEST_F(SignedFeeds, BuildWithoutKeyReadsUnsignedFeedsAndWarnsOnce) {
  trust("");
  HttpServer server;
  // No .sig is published, so a build that did check signatures would refuse this feed.
  publish(server, "/latest-mac.yml", feed_text("4.9"), std::nullopt);
  logging::Capture capture;
  for (int run = 0; run < 2; ++run) {
    auto config = parse_yml(client(), server.url("/latest-mac.yml"), "");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->version, "4.9");
  }
  // A third read, through the other entry point, under the same capture; it must not bring a
  // second warning.
  auto alternate = get_alternate_component(client(), server.url("/latest-mac.yml"), "installer");
  EXPECT_TRUE(alternate.has_value());
  auto lines = capture.lines();
  auto warnings = std::ranges::count_if(lines, [](const std::string& line) {
    return line.find("[loftwise::parser][WARN] release feeds are not signature-checked") != std::string::npos;
  });
  // One warning for all three reads together, not one for each feed or each function.
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(lines);
  // Without a key a signature could not be checked, so not even a request is spent on it.
  EXPECT_TRUE(server.requests_for("/latest-mac.yml.sig").empty());
}

}  // namespace
}  // namespace loftwise::parser
