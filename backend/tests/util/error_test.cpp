// Errors with a kind and a chain of causes: what a chain keeps, which kind it reports, and
// that no secret of an address survives in a text or a context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.hpp"

namespace loftwise::util {
namespace {

const std::string feed = "https://bob:s3cret@example.org/latest-mac.yml";
const std::string masked_feed = "https://***@example.org/latest-mac.yml";

// A refused connection to each of two feed locations, under the retrieval's own failure.
Error two_locations_failing() {
  return Error(ErrorKind::feed, "get yml info failure")
      .caused_by({Error(ErrorKind::network, "Failed to connect to example.org").within("get " + feed),
                  Error(ErrorKind::network, "Could not resolve host").within("get http://config.invalid/latest-mac.yml")});
}

// A component given up for its digest, after the look-up of a fresh digest failed too.
Error component_not_obtained() {
  Error lookup = Error("not found").within("get the digest of fonts from " + feed);
  Error digest = Error(ErrorKind::digest, "MD5 of the downloaded file is aa, the feed gives bb")
                     .within("download fonts from " + feed + "?token=s3cret")
                     .caused_by(lookup);
  return Error("Download failed").caused_by(digest);
}

TEST(ErrorChain, KeepsKindsCausesAndContextsInOrder) {
  struct Case {
    const char* name;
    Error error;
    std::string text;
    ErrorKind kind;
    ErrorKind effective_kind;
    std::vector<std::string> cause_contexts;  // of the direct causes
    std::vector<std::string> root_texts;
  };
  const Case cases[] = {
      {"plain text", Error("no record"), "no record", ErrorKind::other, ErrorKind::other, {}, {"no record"}},
      {"kind without causes",
       Error(ErrorKind::disk, "No space left on device"),
       "No space left on device",
       ErrorKind::disk,
       ErrorKind::disk,
       {},
       {"No space left on device"}},
      {"one cause per location",
       two_locations_failing(),
       "get yml info failure",
       ErrorKind::feed,
       ErrorKind::feed,
       {"get " + masked_feed, "get http://config.invalid/latest-mac.yml"},
       {"Failed to connect to example.org", "Could not resolve host"}},
      // A wrapper without a kind of its own reports the kind of what it wraps.
      {"wrapper takes the cause's kind",
       component_not_obtained(),
       "Download failed",
       ErrorKind::other,
       ErrorKind::digest,
       {"download fonts from " + masked_feed + "?token=***"},
       {"not found"}},
      {"made by fail",
       fail(ErrorKind::http_status, "download error", Error(ErrorKind::http_status, "HTTP status 404")).error(),
       "download error",
       ErrorKind::http_status,
       ErrorKind::http_status,
       {""},
       {"HTTP status 404"}},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.error.text(), each.text) << each.name;
    EXPECT_EQ(each.error.kind, each.kind) << each.name;
    EXPECT_EQ(each.error.effective_kind(), each.effective_kind) << each.name;
    std::vector<std::string> contexts, roots;
    for (const auto& cause : each.error.causes()) contexts.push_back(cause.context);
    for (const auto& root : each.error.root_causes()) roots.push_back(root.text());
    EXPECT_EQ(contexts, each.cause_contexts) << each.name;
    EXPECT_EQ(roots, each.root_texts) << each.name;
  }
}

TEST(ErrorChain, SecretsOfAddressesAreMaskedInTextsAndContexts) {
  const Error made_with_secrets[] = {
      Error("cannot reach " + feed + "?token=s3cret"),
      Error(ErrorKind::network, "Failed to connect").within("get " + feed),
      component_not_obtained(),
      fail(ErrorKind::feed, "feed " + feed + " refused", Error("bad").within(feed)).error(),
  };
  // Every text and context of the chain, however deep.
  auto every_text = [](const Error& top) {
    std::vector<std::string> texts;
    std::vector<const Error*> pending{&top};
    while (!pending.empty()) {
      const Error* error = pending.back();
      pending.pop_back();
      texts.push_back(error->text());
      texts.push_back(error->context);
      for (const auto& cause : error->causes()) pending.push_back(&cause);
    }
    return texts;
  };
  for (const auto& error : made_with_secrets) {
    for (const auto& text : every_text(error)) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST(ErrorChain, AddingACauseLeavesTheOriginalAndItsCopiesAlone) {
  Error original = Error(ErrorKind::feed, "get yml info failure").caused_by(Error("first"));
  Error copy = original;
  Error grown = original.caused_by(Error("second"));
  ASSERT_EQ(original.causes().size(), 1u);
  EXPECT_EQ(copy.causes().size(), 1u);
  EXPECT_EQ(&copy.causes(), &original.causes()) << "copies share the causes instead of copying them";
  ASSERT_EQ(grown.causes().size(), 2u);
  EXPECT_EQ(grown.causes()[0].text(), "first");
  EXPECT_EQ(grown.causes()[1].text(), "second");
  EXPECT_TRUE(Error("x").caused_by(std::vector<Error>{}).causes().empty());
}

}  // namespace
}  // namespace loftwise::util
