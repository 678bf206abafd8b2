// Feed retrieval: fetching with retry and fall-back, decoding, absolute locations, the
// appended installer component, the cache, the alternate lookup and the location override.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "feed/feed_location.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "feed/feed_retrieval.hpp"
#include "feed/feed_signature.hpp"
#include "support.hpp"
#include "util/logging.hpp"

namespace loftwise::parser {
namespace {

using testing::HttpServer;
using testing::Reply;
using testing::ScopedEnvironment;

// 86 characters and two padding signs make 88, the base64 length of a 64-byte SHA-512 digest: 63
// bytes give 84 characters, and the last byte gives two more and the padding.
const std::string product_sha512 = std::string(86, 'Q') + "==";

// Both arguments are pasted into the YAML as they are. `components` must end with a newline
// because releaseDate follows at once, and its lines need an indent that fits below the list's
// key. A version with unusual bytes has to bring its own YAML quotes. The version also goes into
// the archive's name, so "5.1" gives product-5.1.zip.
std::string feed_text(const std::string& version = "2.10", const std::string& components =
                                                               "  - role: tools\n    version: 1.2\n    url: /tools/tools.zip\n"
                                                               "    md5: 0123456789abcdef0123456789abcdef\n    size: 42\n") {
  return "version: " + version + "\nfiles:\n  - url: product-" + version + ".zip\n    sha512: " + product_sha512 +
         "\n    size: 1000\n    blockMapSize: 7\ncomponments:\n" + components + "releaseDate: '2024-01-01'\n";
}

Reply yaml_reply(std::string body, std::string content_type = "application/x-yaml") {
  Reply reply = Reply::text(std::move(body));
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

// Proxy variables would send loopback requests elsewhere.
class FeedRetrieval : public ::testing::Test {
 protected:
  FeedRetrieval() {
    // Both spellings are unset because HTTP libraries differ in which one they read. The guards
    // are kept in a member so that the variables stay unset for the whole test, not just for this
    // loop.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      environment_.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
    }
    // These tests read unsigned feeds and count log lines; the once-a-run warning of a build
    // without a public key is given here, before the counting (feed_signature_test checks it).
    auto unsigned_feeds = std::make_shared<const FeedTrust>("");
    unsigned_feeds->warn_once_when_unchecked();
    use_feed_trust(unsigned_feeds);
  }
  // Takes back the trust set by the constructor, so that it does not stay in use after the test.
  ~FeedRetrieval() override { use_feed_trust(nullptr); }
  net::HttpClient client() {
    auto made = net::create_http_client(2);
    // gtest's ASSERT macros work only in functions that return void, so a failure is thrown here;
    // gtest reports the exception as a failed test.
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
  }
  // Nothing listens on a port that was just found free, so a connection is refused at once and the
  // test need not sit through a time-out. A call picks its own port, so the result has to be kept
  // in a variable when a test compares against it later.
  std::string refused_location() {
    return "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/feeds/latest-mac.yml";
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

// The plain success path, which the other tests vary: one fetch, locations resolved against the
// feed's folder, the installer added, the result logged and cached.
TEST_F(FeedRetrieval, ReadsFeedMakesLocationsAbsoluteAndAppendsInstaller) {
  HttpServer server;
  server.serve("/config/mac/latest-mac.yml", yaml_reply(feed_text()));
  std::string primary = server.url("/config/mac/latest-mac.yml");
  logging::Capture capture;
  auto config = parse_yml(client(), primary, "");
  ASSERT_TRUE(config.has_value()) << config.error().message;

  EXPECT_EQ(config->version, "2.10");
  ASSERT_EQ(config->files.size(), 1u);
  EXPECT_EQ(config->files[0].url, server.url("/config/mac/product-2.10.zip"));
  ASSERT_EQ(config->componments.size(), 2u);
  // The feed writes this location as /tools/tools.zip, yet it lands below the feed's folder,
  // /config/mac/, and not at the root of the host.
  EXPECT_EQ(config->componments[0],
            (Component{"tools", "1.2", server.url("/config/mac/tools/tools.zip"), "0123456789abcdef0123456789abcdef", 42}));
  // The installer is not in the feed's component list. It is made from the first file: the feed's
  // version, the archive's resolved location and size, and its SHA-512 in the field that holds an
  // MD5 for other components. It comes last and is included in the logged count of 2.
  EXPECT_EQ(config->componments[1],
            (Component{"installer", "2.10", server.url("/config/mac/product-2.10.zip"), product_sha512, 1000}));
  // Comparing the whole list also shows that a first try that succeeds logs nothing about tries or
  // an alternate.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"start get feed info from " + primary,
                                                          "parse " + primary + " finish, verison 2.10, component count 2"}));
  EXPECT_TRUE(capture.lines().at(0).find("[loftwise::parser][INFO]") != std::string::npos) << capture.lines().at(0);
  // The cache key is the location as it was passed in. The request count below shows that this
  // lookup did not fetch again.
  EXPECT_EQ(get_config_from_map(primary), config);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Mirrors resolve like the file's own address, and the product archive's go with the
// installer component.
TEST_F(FeedRetrieval, MirrorsAreMadeAbsoluteAndFollowTheProductArchive) {
  HttpServer server;
  server.serve("/config/mac/latest-mac.yml",
               yaml_reply("version: 3\nfiles:\n  - url: product.zip\n    sha512: " + product_sha512 +
                          "\n    size: 1000\n    mirrors: [../b/product.zip, 'https://cdn.example/p.zip']\n"
                          "componments:\n  - role: tools\n    version: 1\n    url: tools.zip\n    md5: ''\n"
                          "    size: 4\n    mirrors: [mirror/tools.zip]\n"));
  std::string primary = server.url("/config/mac/latest-mac.yml");
  auto config = parse_yml(client(), primary, "");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // mirror/tools.zip is joined to the feed's folder, /config/mac/.
  EXPECT_EQ(config->componments.at(0).mirrors, (std::vector<std::string>{server.url("/config/mac/mirror/tools.zip")}));
  EXPECT_EQ(config->componments.at(1).role, "installer");
  // ../b/product.zip climbs from /config/mac/ to /config/ and goes down into b, while the complete
  // https address stays as written. The order of the feed is kept.
  EXPECT_EQ(config->componments.at(1).mirrors,
            (std::vector<std::string>{server.url("/config/b/product.zip"), "https://cdn.example/p.zip"}));

  server.serve("/config/mac/other.yml", yaml_reply("version: 3\nfiles:\n  - url: product.zip\n    sha512: " + product_sha512 +
                                                   "\n    size: 1000\n    mirrors: ['file:///etc/passwd']\n"
                                                   "componments: []\n"));
  // One unusable mirror refuses the whole feed, although the archive's main location is fine.
  auto refused = parse_yml(client(), server.url("/config/mac/other.yml"), "");
  ASSERT_FALSE(refused.has_value());
  // The reason may stand in the error itself or in one of its causes, so both are joined before
  // the search.
  std::string told = refused.error().text();
  for (const auto& line : refused.error().cause_lines()) told += "\n" + line;
  EXPECT_NE(told.find("not an http or https address"), std::string::npos) << told;
}

TEST_F(FeedRetrieval, FeedWithoutComponentsHoldsOnlyTheInstaller) {
  HttpServer server;
  // The text follows the list's key on a line of its own, and its leading space makes the empty
  // list that key's value. The installer is still appended, hence the count of 1.
  server.serve("/latest-mac.yml", yaml_reply(feed_text("3.0", " []\n")));
  logging::Capture capture;
  auto config = parse_yml(client(), server.url("/latest-mac.yml"), "");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  ASSERT_EQ(config->componments.size(), 1u);
  EXPECT_EQ(config->componments[0].role, "installer");
  EXPECT_TRUE(capture.contains("finish, verison 3.0, component count 1"));
}

// Two refused tries at the primary come before the alternate is asked. The result then counts as
// the primary's: it is cached and logged under that address, although the body came from
// elsewhere.
TEST_F(FeedRetrieval, RefusedPrimaryFallsBackToAlternateAndCachesUnderPrimary) {
  HttpServer alternate_server;
  alternate_server.serve("/config/latest-mac.yml", yaml_reply(feed_text("5.1")));
  std::string primary = refused_location();
  std::string alternate = alternate_server.url("/config/latest-mac.yml");
  logging::Capture capture;
  auto config = parse_yml(client(), primary, alternate);
  ASSERT_TRUE(config.has_value()) << config.error().message;

  auto messages = capture.messages();
  // The five lines are the start, the two failed tries, the switch to the alternate and the
  // finish. The size is asserted first because the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "start get feed info from " + primary);
  EXPECT_TRUE(messages[1].starts_with("1 / 2, get " + primary + " error ")) << messages[1];
  EXPECT_TRUE(messages[2].starts_with("2 / 2, get " + primary + " error ")) << messages[2];
  EXPECT_NE(messages[2].find("Failed to connect"), std::string::npos) << messages[2];
  EXPECT_EQ(messages[3], "try to use " + alternate);
  EXPECT_EQ(messages[4], "parse " + primary + " finish, verison 5.1, component count 2");
  EXPECT_EQ(get_config_from_map(primary), config);
  // The alternate's address gets no entry of its own, so a later lookup by that address does not
  // find this feed.
  EXPECT_EQ(get_config_from_map(alternate), std::nullopt);
  // The primary is a well-formed URL, so it stays the base of relative locations.
  EXPECT_TRUE(config->files[0].url.starts_with(primary.substr(0, primary.rfind('/') + 1))) << config->files[0].url;
}

// A primary that cannot be parsed as a URL cannot serve as a base, so product-5.2.zip is joined to
// the alternate's folder, /config/. The cache key is still the text given as primary, even though
// it is no address.
TEST_F(FeedRetrieval, PrimaryThatIsNoUrlResolvesAgainstTheAlternate) {
  HttpServer server;
  server.serve("/config/latest-mac.yml", yaml_reply(feed_text("5.2")));
  auto config = parse_yml(client(), "not a feed location", server.url("/config/latest-mac.yml"));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->files[0].url, server.url("/config/product-5.2.zip"));
  EXPECT_TRUE(get_config_from_map("not a feed location").has_value());
}

TEST_F(FeedRetrieval, ErrorPageIsReadAsYamlWithoutRetryOrFallBack) {
  HttpServer server, alternate_server;
  // The body begins with an html tag, which is_sign_in_page accepts, but with status 404 it is
  // handled as a plain error page. With 200 or 511 the same kind of body is a sign-in page and
  // does lead to the alternate, as the sign-in test below shows.
  server.serve("/latest-mac.yml", Reply::text("<html><body><h1>404 Not Found</h1></body></html>\n", 404));
  alternate_server.serve("/latest-mac.yml", yaml_reply(feed_text()));
  std::string primary = server.url("/latest-mac.yml");
  logging::Capture capture;
  auto config = parse_yml(client(), primary, alternate_server.url("/latest-mac.yml"));
  ASSERT_FALSE(config.has_value());
  // The HTML is parsed as YAML and does not yield a mapping, so the error comes from the feed
  // reader and has the kind feed.
  EXPECT_NE(config.error().message.find("expected a mapping"), std::string::npos) << config.error().message;
  EXPECT_EQ(config.error().kind, ErrorKind::feed);
  // The status is what tells the user why the page was no feed.
  ASSERT_EQ(config.error().causes().size(), 1u);
  EXPECT_EQ(config.error().causes()[0].kind, ErrorKind::http_status);
  EXPECT_EQ(config.error().causes()[0].text(), "HTTP status 404");
  EXPECT_EQ(config.error().causes()[0].context, "get " + primary);
  // An answer ends the retrieval whatever its status; retries and the alternate are for a location
  // that gave no answer. So one request arrives here and the alternate, which has a good feed,
  // sees none.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(alternate_server.requests().empty());
  EXPECT_FALSE(capture.contains("try to use"));
  EXPECT_FALSE(get_config_from_map(primary).has_value());
}

TEST(SignInPage, HtmlByTypeOrByItsFirstTag) {
  // Each row holds the content type, the body and the expected result. Either sign is enough. The
  // type is compared without regard to case, outer spaces or parameters, but as a whole, so
  // text/htmlx does not count. The tag must be the first thing in the body after a byte order mark
  // or white space: "# <html>" on a later line does not count, nor does the cut-off "<htm".
  const std::vector<std::tuple<std::optional<std::string>, std::string, bool>> cases = {
      {"text/html; charset=utf-8", "version: 1\n", true},
      {" Text/HTML ", "", true},
      {std::nullopt, "  \r\n<!DOCTYPE html><title>Sign in</title>", true},
      {"text/plain", "\xEF\xBB\xBF<HTML lang=en>", true},
      {"application/x-yaml", "\n\t<html>", true},
      {"application/x-yaml", "version: 1\n# <html>\n", false},
      {"text/htmlx", "version: 1\n", false},
      {std::nullopt, "", false},
      {std::nullopt, "<htm", false},
  };
  for (const auto& [content_type, body, expected] : cases) {
    EXPECT_EQ(is_sign_in_page(content_type, body), expected) << content_type.value_or("(none)") << " / " << body;
  }
}

TEST_F(FeedRetrieval, SignInPageTriesTheAlternateThenFailsWithItsOwnKind) {
  Reply portal = Reply::text("<!DOCTYPE html><html><body><form>Room number</form></body></html>");
  portal.headers.emplace_back("Content-Type", "text/html");
  // The three pages are told apart by different signs: an html content type, a leading tag behind
  // white space in a 200 answer, and status 511, the standard code for a network that demands a
  // sign-in.
  Reply untyped_portal = Reply::text("\n  <html><body>Accept the terms</body></html>");
  Reply status_portal = Reply::text("<html><body>Sign in</body></html>", 511);
  for (const Reply& page : {portal, untyped_portal, status_portal}) {
    // New servers for each page give new ports, so no round meets an address that an earlier round
    // has put in the cache.
    HttpServer server, alternate_server;
    server.serve("/latest-mac.yml", page);
    alternate_server.serve("/latest-mac.yml", yaml_reply(feed_text()));
    const std::string primary = server.url("/latest-mac.yml");
    {
      // The alternate answers with the feed: the run goes on.
      auto config = parse_yml(client(), primary, alternate_server.url("/latest-mac.yml"));
      ASSERT_TRUE(config.has_value()) << config.error().text();
      EXPECT_EQ(config->version, "2.10");
    }
    // Both answer with the network's page, or the alternate does not answer at all.
    alternate_server.serve("/latest-mac.yml", page);
    for (const std::string& alternate : {alternate_server.url("/latest-mac.yml"), refused_location()}) {
      logging::Capture capture;
      auto config = parse_yml(client(), primary, alternate);
      ASSERT_FALSE(config.has_value());
      // The sign-in kind wins even when the alternate fails in another way, here by a refused
      // connection. That failure is kept as the second cause, so the user is told the step that
      // helps.
      EXPECT_EQ(config.error().kind, ErrorKind::sign_in_page);
      EXPECT_EQ(config.error().text(), "This network needs you to sign in. Open a web page to sign in, then Retry");
      ASSERT_EQ(config.error().causes().size(), 2u);
      EXPECT_EQ(config.error().causes()[0].kind, ErrorKind::sign_in_page);
      EXPECT_EQ(config.error().causes()[0].context, "get " + primary);
      EXPECT_TRUE(capture.contains("try to use " + alternate));
    }
  }
}

TEST_F(FeedRetrieval, ProxyThatAsksForASignInEndsWithItsOwnKind) {
  testing::TinyProxy proxy(testing::TinyProxy::Account{"installer", "s3cret"});
  HttpServer server;
  server.serve("/latest-mac.yml", yaml_reply(feed_text()));
  // The fixture unset this variable. It is set again before client() is called, so the request
  // goes to the proxy, which wants an account that the client is never given.
  ScopedEnvironment variable("HTTP_PROXY", proxy.address().c_str());
  auto config = parse_yml(client(), server.url("/latest-mac.yml"), refused_location());
  ASSERT_FALSE(config.has_value());
  // The alternate cannot be reached either, but the proxy's demand decides the kind, and not the
  // general feed failure of the next test.
  EXPECT_EQ(config.error().kind, ErrorKind::proxy_sign_in);
  EXPECT_EQ(config.error().text(), "The network's proxy asks for a sign-in");
  auto lines = config.error().cause_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("proxy http://" + proxy.address() + " asks for a sign-in"), std::string::npos) << lines[0];
  // The proxy turned the request away, so none reached the server behind it.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FeedRetrieval, NeitherLocationAnswering) {
  std::string primary = refused_location(), alternate = refused_location();
  logging::Capture capture;
  auto config = parse_yml(client(), primary, alternate);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "get yml info failure");
  // Two tries at each of two locations make four lines. The next check picks out the alternate's
  // second try, which shows that the alternate is retried just as the primary is.
  EXPECT_EQ(capture.count(" / 2, get "), 4u);
  EXPECT_EQ(capture.count("2 / 2, get " + alternate + " error "), 1u);
  // Each location's failure is a cause, in the order they were tried.
  EXPECT_EQ(config.error().kind, ErrorKind::feed);
  const auto& causes = config.error().causes();
  ASSERT_EQ(causes.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    EXPECT_EQ(causes[index].kind, ErrorKind::network) << index;
    EXPECT_EQ(causes[index].context, "get " + (index == 0 ? primary : alternate));
    EXPECT_NE(causes[index].text().find("Failed to connect"), std::string::npos) << causes[index].text();
  }

  // A fresh capture starts its count anew, so the two tries below are not added to the four above.
  logging::Capture without_alternate;
  EXPECT_EQ(parse_yml(client(), primary, "").error().message, "get yml info failure");
  EXPECT_EQ(without_alternate.count(" / 2, get "), 2u);
  EXPECT_FALSE(without_alternate.contains("try to use"));
  EXPECT_FALSE(get_config_from_map(primary).has_value());
}

// Someone on the network answers the https feed with a certificate nobody trusts and serves a
// plain-http alternate of their own: the alternate is never asked, so they choose nothing.
// An alternate of the same or a safer scheme is still the fall-back.
TEST_F(FeedRetrieval, AnHttpsFeedNeverFallsBackToPlainHttp) {
  testing::UntrustedTlsServer impostor;
  HttpServer plain_alternate;
  plain_alternate.serve("/config/latest-mac.yml", yaml_reply(feed_text("6.6.6")));
  const std::string primary = impostor.url("/feeds/latest-mac.yml");
  const std::string alternate = plain_alternate.url("/config/latest-mac.yml");
  logging::Capture capture;
  auto config = parse_yml(client(), primary, alternate);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "get yml info failure");
  // The refusal has to come before any connection. Had the alternate been asked and its answer
  // thrown away, a request would be recorded here.
  EXPECT_TRUE(plain_alternate.requests().empty());
  EXPECT_FALSE(capture.contains("try to use"));
  EXPECT_TRUE(capture.contains("alternate feed " + alternate + " not used: the feed " + primary +
                               " is https, and an https feed never falls back to plain http"));

  struct Case {
    std::string primary, alternate;
    bool downgrade;
  };
  // Only the step from https to http is a downgrade. Schemes are compared without regard to case,
  // so HTTPS to HTTP counts as well, while http to http loses nothing and http to https gains.
  const Case cases[] = {
      {"https://cdn.example/feed.yml", "http://config.example/feed.yml", true},
      {"HTTPS://cdn.example/feed.yml", "HTTP://config.example/feed.yml", true},
      {"https://cdn.example/feed.yml", "https://config.example/feed.yml", false},
      {"http://cdn.example/feed.yml", "http://config.example/feed.yml", false},
      {"http://cdn.example/feed.yml", "https://config.example/feed.yml", false},
      {"https://cdn.example/feed.yml", "", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(falls_back_to_plain_http(test.primary, test.alternate), test.downgrade) << test.primary << " -> " << test.alternate;
  }
}

// The alternate's error page ends the retrieval, but the primary's failure is what the user
// asked for: both are causes, the primary first.
TEST_F(FeedRetrieval, UnreachablePrimaryStaysACauseWhenTheAlternateAnswersAnErrorPage) {
  HttpServer alternate_server;
  alternate_server.serve("/config/latest-mac.yml", Reply::text("not found", 404));
  std::string primary = refused_location(), alternate = alternate_server.url("/config/latest-mac.yml");
  auto config = parse_yml(client(), primary, alternate);
  ASSERT_FALSE(config.has_value());
  const auto& causes = config.error().causes();
  // With a primary that answers an error page itself there is a single cause, its status. Here the
  // refused connection comes first and the status second.
  ASSERT_EQ(causes.size(), 2u) << config.error().text();
  EXPECT_EQ(causes[0].context, "get " + primary);
  EXPECT_EQ(causes[0].kind, ErrorKind::network);
  EXPECT_EQ(causes[1].context, "get " + alternate);
  EXPECT_EQ(causes[1].text(), "HTTP status 404");
}

// In these cases the server answers and something goes wrong afterwards: in the transfer, in the
// size, in the YAML's content or in a location. None of them may be retried or leave an entry in
// the cache.
TEST_F(FeedRetrieval, FailuresAfterTheAnswerLeaveTheCacheAlone) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error_holds;
    ErrorKind kind;
  };
  Reply broken = yaml_reply(feed_text());
  // The break in the transfer is the one case with the kind broken_body; the other rows end with
  // the kind feed.
  broken.break_after = 20;
  // In the unresolvable location one leading slash is dropped, which leaves //host:99999/a.zip.
  // That names a host, and 99999 is above the highest port, 65535. The oversized feed carries its
  // 20 MiB in a trailing YAML comment, so it would parse if it were read, and its size alone
  // refuses it.
  const Case cases[] = {
      {"no files", yaml_reply("version: 1\nfiles: []\ncomponments: []\n"), "the feed lists no files", ErrorKind::feed},
      {"unresolvable location",
       yaml_reply(feed_text("1", "  - {role: r, version: 1, url: '///host:99999/a.zip', md5: '', size: 1}\n")),
       "cannot resolve the location ///host:99999/a.zip", ErrorKind::feed},
      {"bad role", yaml_reply(feed_text("1", "  - {role: '..', version: 1, url: a.zip, md5: '', size: 1}\n")),
       "unusable role \"..\"", ErrorKind::feed},
      {"body breaks off", broken, "", ErrorKind::broken_body},
      // A readable feed, but 20 MiB of it: nothing that large is read into memory.
      {"over 16 MiB", yaml_reply(feed_text() + "# " + std::string(20 * 1024 * 1024, 'x') + "\n"), "is larger than 16 MiB",
       ErrorKind::feed},
  };
  for (const auto& test : cases) {
    HttpServer server;
    server.serve("/latest-mac.yml", test.reply);
    auto config = parse_yml(client(), server.url("/latest-mac.yml"), "");
    ASSERT_FALSE(config.has_value()) << test.name;
    EXPECT_NE(config.error().message.find(test.error_holds), std::string::npos) << test.name << ": " << config.error().message;
    EXPECT_EQ(config.error().kind, test.kind) << test.name;
    EXPECT_FALSE(get_config_from_map(server.url("/latest-mac.yml")).has_value()) << test.name;
    // Even a body that breaks off is not asked for again: the retry covers getting an answer, not
    // reading it.
    EXPECT_EQ(server.requests().size(), 1u) << test.name;
  }
}

TEST_F(FeedRetrieval, BodyIsDecodedByBomThenCharsetThenUtf8) {
  // Widens ASCII text to UTF-16LE by putting a zero byte after each character, behind the mark FF
  // FE. '@' stands for beta, U+03B2, whose low byte B2 comes first. The zero is appended as a char
  // because a "\0" literal would append nothing.
  auto utf16le = [](std::string_view ascii_with_marker) {
    std::string bytes = "\xff\xfe";
    for (char character : ascii_with_marker) {
      if (character == '@') {
        bytes += "\xb2\x03";  // U+03B2 GREEK SMALL LETTER BETA
      } else {
        bytes += character;
        bytes += '\0';
      }
    }
    return bytes;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string version;
  };
  // The versions bring their own YAML quotes. Byte 80 tells the two Latin encodings apart:
  // windows-1252 reads it as the euro sign, E2 82 AC in UTF-8, where real latin1 has a control
  // character. FF never occurs in UTF-8, so it becomes the replacement character EF BF BD. Under
  // the latin1 header the two bytes of beta would turn into two characters if the mark did not
  // win.
  const Case cases[] = {
      {"plain UTF-8", feed_text("'2.10-\xce\xb2'"), "text/yaml", "2.10-\xce\xb2"},
      {"UTF-16LE by its mark, whatever the header says", utf16le(feed_text("'2.10-@'")), "text/yaml; charset=windows-1252",
       "2.10-\xce\xb2"},
      {"UTF-8 mark over a latin1 header", "\xef\xbb\xbf" + feed_text("'2.10-\xce\xb2'"), "text/yaml; charset=latin1",
       "2.10-\xce\xb2"},
      {"latin1 label means windows-1252", feed_text("'2.10-\x80'"), "text/yaml; charset=latin1", "2.10-\xe2\x82\xac"},
      {"unknown label falls back to UTF-8", feed_text("'2.10-\xce\xb2'"), "text/yaml; charset=x-unknown", "2.10-\xce\xb2"},
      {"malformed UTF-8 becomes U+FFFD", feed_text("'2.10-\xff'"), "text/yaml", "2.10-\xef\xbf\xbd"},
  };
  for (const auto& test : cases) {
    HttpServer server;
    server.serve("/latest-mac.yml", yaml_reply(test.body, test.content_type));
    auto config = parse_yml(client(), server.url("/latest-mac.yml"), "");
    ASSERT_TRUE(config.has_value()) << test.name << ": " << config.error().message;
    EXPECT_EQ(config->version, test.version) << test.name;
  }
}

TEST_F(FeedRetrieval, AlternateComponentComesFromTheCacheAfterOneFetch) {
  HttpServer server;
  server.serve("/alt/latest-mac.yml", yaml_reply(feed_text("7.0")));
  std::string location = server.url("/alt/latest-mac.yml");
  // One client serves all the lookups below, including those made by eight threads at once.
  auto http = client();
  logging::Capture capture;

  // Roles are compared with regard to case, so "Tools" finds nothing. The feed was fetched and
  // cached before the search failed, and the later lookups live on that entry.
  auto missing = get_alternate_component(http, location, "Tools");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "not found");
  EXPECT_TRUE(get_config_from_map(location).has_value());

  auto tools = get_alternate_component(http, location, "tools");
  ASSERT_TRUE(tools.has_value()) << tools.error().message;
  EXPECT_EQ(tools->url, server.url("/alt/tools/tools.zip"));
  EXPECT_TRUE(capture.contains("found alternate component tools, md5 0123456789abcdef0123456789abcdef"));

  // The installer can be looked up like a listed component because it is appended before the feed
  // goes into the cache. Its md5 field holds the archive's SHA-512.
  auto installer = get_alternate_component(http, location, "installer");
  ASSERT_TRUE(installer.has_value());
  EXPECT_EQ(installer->md5, product_sha512);
  EXPECT_EQ(installer->url, server.url("/alt/product-7.0.zip"));

  std::vector<std::thread> threads;
  // The threads count their failures in an atomic, and the test thread checks the sum after the
  // joins. `tools` and `http` are captured by reference, so the joins must come before either goes
  // out of scope.
  std::atomic<int> failures = 0;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&] {
      auto found = get_alternate_component(http, location, "tools");
      if (!found || *found != *tools) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Three lookups and eight from the threads make eleven, all served by the first one's fetch.
  EXPECT_EQ(server.requests().size(), 1u) << "a cached feed was fetched again";
}

// A feed that could not be fetched or read must not look like a feed that lacks the component, so
// these messages differ from "not found".
TEST_F(FeedRetrieval, AlternateComponentPassesFetchErrorsOn) {
  auto unreachable = get_alternate_component(client(), refused_location(), "tools");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message, "get yml info failure");

  HttpServer server;
  server.serve("/latest-mac.yml", yaml_reply("version: 1\n"));
  auto unreadable = get_alternate_component(client(), server.url("/latest-mac.yml"), "tools");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().message.find("missing key \"files\""), std::string::npos) << unreadable.error().message;
}

TEST(ConvertToAbsoluteUrl, ResolvesLikeALinkInTheFeedsFolder) {
  const std::string base = "https://cdn.example.com/config/mac/acme/app/latest-mac.yml";
  const std::pair<std::string, std::string> cases[] = {
      {"https://files.example.org/app.zip", "https://files.example.org/app.zip"},
      {"http://files.example.org/a b.zip", "http://files.example.org/a b.zip"},  // untouched, not re-serialised
      {"app.zip", "https://cdn.example.com/config/mac/acme/app/app.zip"},
      {"/app.zip", "https://cdn.example.com/config/mac/acme/app/app.zip"},
      {"//app.zip", "https://cdn.example.com/app.zip"},
      {"//files/app.zip", "https://cdn.example.com/files/app.zip"},
      {"HTTPS://Files.Example.org/app.zip", "https://files.example.org/app.zip"},
      {"Http://files.example.org:80/app.zip", "http://files.example.org/app.zip"},
      {"", "https://cdn.example.com/config/mac/acme/app/latest-mac.yml"},
      {"../app.zip", "https://cdn.example.com/config/mac/acme/app.zip"},
      {"../../../../../../app.zip", "https://cdn.example.com/app.zip"},
      {"sub/./x/../app.zip?t=1#part", "https://cdn.example.com/config/mac/acme/app/sub/app.zip?t=1#part"},
      {"%2e%2e/app.zip", "https://cdn.example.com/config/mac/acme/app.zip"},
      {"dir\\app.zip", "https://cdn.example.com/config/mac/acme/app/dir/app.zip"},
      {"app 1.zip", "https://cdn.example.com/config/mac/acme/app/app%201.zip"},
      {"httpd-2.zip", "https://cdn.example.com/config/mac/acme/app/httpd-2.zip"},
      {"http", "https://cdn.example.com/config/mac/acme/app/http"},
  };
  for (const auto& [location, expected] : cases) {
    auto resolved = convert_to_absolute_url(base, location);
    ASSERT_TRUE(resolved.has_value()) << location << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, expected) << location;
  }
  // After the first slash is dropped, these begin with two, so the next part is read as a host. A
  // port of 99999 is out of range and a space is not allowed in a host name, so neither can be
  // resolved.
  for (std::string location : {"///host:99999/a.zip", "///exa mple.com/a.zip"}) {
    auto resolved = convert_to_absolute_url(base, location);
    ASSERT_FALSE(resolved.has_value()) << location << " gave " << *resolved;
    EXPECT_NE(resolved.error().message.find("cannot resolve the location " + location), std::string::npos)
        << resolved.error().message;
  }
  EXPECT_FALSE(convert_to_absolute_url("", "app.zip").has_value());
}

// Whatever a feed writes, what comes out is an http or https address: other schemes would
// otherwise reach the download client as locations to fetch from.
TEST(ConvertToAbsoluteUrl, RefusesLocationsOutsideHttp) {
  const std::string base = "https://cdn.example.com/config/mac/acme/app/latest-mac.yml";
  const std::pair<std::string, std::string> cases[] = {
      {base, "file:///etc/passwd"},
      {base, "/file:///etc/passwd"},
      {base, "javascript:alert(1)"},
      {base, "httpx://files.example.org/app.zip"},
      {base, "http+unix://%2Frun%2Fsocket/app.zip"},
      {base, "ftp://files.example.org/app.zip"},
      {base, "data:application/zip;base64,UEsFBg=="},
      {"file:///srv/feeds/latest-mac.yml", "app.zip"},
  };
  for (const auto& [feed, location] : cases) {
    auto resolved = convert_to_absolute_url(feed, location);
    ASSERT_FALSE(resolved.has_value()) << location << " against " << feed << " gave " << *resolved;
    // The message quotes the location as the feed wrote it, not the resolved form, so that it can
    // be found in the feed.
    EXPECT_EQ(resolved.error().message, "the location " + location + " is not an http or https address");
  }
}

TEST(FeedLocationOverride, ArgumentBeatsEnvironment) {
  struct Case {
    std::string name;
    const char* environment;  // FEED_URL, nullptr for unset
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", nullptr, {"/app/loftwise"}, std::nullopt},
      {"environment", "https://e.example/feed.yml", {"/app/loftwise"}, "https://e.example/feed.yml"},
      {"environment folder", "https://e.example/feeds/", {"/app/loftwise"}, "https://e.example/feeds/latest-mac.yml"},
      {"empty environment", "", {"/app/loftwise"}, std::nullopt},
      {"argument wins",
       "https://e.example/feed.yml",
       {"/app/loftwise", "--feed-url", "https://a.example/f.yml"},
       "https://a.example/f.yml"},
      {"argument folder",
       nullptr,
       {"/app/loftwise", "--debug", "--feed-url", "https://a.example/"},
       "https://a.example/latest-mac.yml"},
      {"switch last keeps environment",
       "https://e.example/feed.yml",
       {"/app/loftwise", "--feed-url"},
       "https://e.example/feed.yml"},
      {"switch last without environment", nullptr, {"/app/loftwise", "--feed-url"}, std::nullopt},
      {"joined form not recognised",
       "https://e.example/feed.yml",
       {"/app/loftwise", "--feed-url=https://a.example/f.yml"},
       "https://e.example/feed.yml"},
      {"first switch counts", nullptr, {"/app/loftwise", "--feed-url", "one", "--feed-url", "two"}, "one"},
      {"switch after switch", nullptr, {"/app/loftwise", "--feed-url", "--feed-url", "two"}, "--feed-url"},
      {"program path scanned too", nullptr, {"--feed-url", "https://p.example/f.yml"}, "https://p.example/f.yml"},
      {"empty argument clears environment", "https://e.example/feed.yml", {"/app/loftwise", "--feed-url", ""}, std::nullopt},
      {"environment not UTF-8 ignored", "https://e.example/\xff", {"/app/loftwise"}, std::nullopt},
      {"no arguments at all", "https://e.example/x/", {}, "https://e.example/x/latest-mac.yml"},
  };
  for (const auto& test : cases) {
    // Set anew for each row and put back at the end of the round, so no row sees the value of the
    // one before.
    ScopedEnvironment environment("FEED_URL", test.environment);
    logging::Capture capture;
    EXPECT_EQ(get_feed_url_from_env(test.arguments), test.expected) << test.name;
    // A log line is expected whenever the variable is set and readable, even where an argument
    // then beats it. A value with the byte FF is not UTF-8 and is passed over without a line.
    bool logged = test.environment != nullptr && std::string_view(test.environment).find('\xff') == std::string_view::npos;
    if (logged) {
      ASSERT_EQ(capture.lines().size(), 1u) << test.name;
      EXPECT_NE(capture.lines()[0].find("[loftwise][INFO] get feed url from env: " + std::string(test.environment)),
                std::string::npos)
          << capture.lines()[0];
    } else {
      EXPECT_TRUE(capture.lines().empty()) << test.name;
    }
  }
}

}  // namespace
}  // namespace loftwise::parser
