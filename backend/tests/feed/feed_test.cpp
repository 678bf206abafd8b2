// The strict feed reader: what yaml-cpp would accept but the feed must not, and the literal
// text and integer rules.
#include <gtest/gtest.h>

#include <string>

#include "feed/feed.hpp"

namespace loftwise::parser {
namespace {

// Gives small YAML texts to read_config and checks either the Config that comes back or the words
// in the error message. One helper builds a component entry and another wraps entries in a whole
// document, so a test changes one spliced piece and leaves the rest valid. Tests with many inputs
// loop over a local table and print the case on failure. Expected line and column numbers depend
// on the helpers' layout, so a line added there moves them. The shared digest text has 86 + 2 = 88
// characters, the base64 length of 64 bytes.
const std::string sha = std::string(86, 'A') + "==";

// Role and size are spliced in as raw YAML, so the caller decides the quoting: tools and 'tools'
// are different source texts for the same role. The entry ends with a newline and its keys stand
// four spaces deep, so callers can join several entries or append one more key to the last one.
std::string component_yaml(const std::string& role, const std::string& size = "42") {
  return "  - role: " + role +
         "\n    version: 1.0.0\n    url: tools.zip\n    md5: 0123456789abcdef0123456789abcdef\n    size: " + size + "\n";
}

std::string feed_with(const std::string& version = "2.10", const std::string& file_size = "1024",
                      const std::string& components = component_yaml("tools")) {
  return "version: " + version + "\nfiles:\n  - url: product.zip\n    sha512: " + sha + "\n    size: " + file_size +
         "\ncomponments:\n" + components;
}

TEST(FeedReader, ReadsThePublishedShape) {
  auto config = read_config(feed_with());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // The version is expected as the text 2.10; read as a number it would come back as 2.1. Members
  // left out of these braces keep their defaults, which stand for optional keys the feed does not
  // have.
  Config expected{
      "2.10", {{"product.zip", sha, 1024}}, {{"tools", "1.0.0", "tools.zip", "0123456789abcdef0123456789abcdef", 42}}};
  EXPECT_EQ(*config, expected);
}

// Documents that must read, and what a field becomes.
TEST(FeedReader, AcceptsAndKeepsLiteralText) {
  // The yaml member is the whole document, and the three after it are what must come out of it.
  // Only the size of the first file is compared, so a case with several files says nothing here
  // about the later ones.
  struct Case {
    std::string name;
    std::string yaml;
    std::string version;
    std::uint64_t file_size;
    std::size_t component_count;
  };
  // Version cases show that the source text survives, while size cases show which integer
  // spellings count. 010 is 10 and not octal 8, 0o17 is 8 + 7 = 15, 0x1F is 16 + 15 = 31, and
  // 18446744073709551615 is the last value that fits 64 bits. As a version, the same 010 keeps its
  // zero.
  const Case cases[] = {
      {"plain number keeps trailing zero", feed_with("2.10"), "2.10", 1024, 1},
      {"quoted version", feed_with("\"2.10\""), "2.10", 1024, 1},
      {"version with leading zero", feed_with("010"), "010", 1024, 1},
      {"empty version value is empty text", feed_with(""), "", 1024, 1},
      {"tilde stays its own text", feed_with("~"), "~", 1024, 1},
      {"null word stays its own text", feed_with("null"), "null", 1024, 1},
      {"quoted tilde", feed_with("'~'"), "~", 1024, 1},
      {"decimal with leading zero is decimal", feed_with("1", "010"), "1", 10, 1},
      {"plus sign", feed_with("1", "+5"), "1", 5, 1},
      {"minus zero is zero", feed_with("1", "-0"), "1", 0, 1},
      {"0o octal", feed_with("1", "0o17"), "1", 15, 1},
      {"0x hex", feed_with("1", "0x1F"), "1", 31, 1},
      {"largest 64-bit size", feed_with("1", "18446744073709551615"), "1", 18446744073709551615ull, 1},
      {"explicit int tag", feed_with("1", "!!int 7"), "1", 7, 1},
      {"empty component list", feed_with("1", "1", " []\n"), "1", 1, 0},
      {"unknown keys at every level skipped",
       "extra: {deep: [1, 2]}\nversion: 3\nreleaseDate: 2024-01-01\nfiles:\n  - url: a\n    sha512: b\n    size: 1\n    blockMapSize: 9\n"
       "componments:\n  - role: r\n    version: v\n    url: u\n    md5: ''\n    size: 2\n    releaseDate: x\n",
       "3", 1, 1},
      {"anchors and aliases followed",
       "version: &v 5.0\nfiles:\n  - &f {url: a, sha512: b, size: 3}\n  - *f\ncomponments:\n  - {role: r, version: *v, url: u, md5: m, size: 4}\n",
       "5.0", 3, 1},
      {"flow style", "{version: '1', files: [{url: a, sha512: b, size: 0}], componments: []}", "1", 0, 0},
      {"explicit document markers", "---\n" + feed_with("4") + "...\n", "4", 1024, 1},
  };
  for (const auto& test : cases) {
    auto config = read_config(test.yaml);
    // The assertion must come before the dereferences below, since a failed result holds no
    // Config. It also leaves the whole test, so cases after the first rejected one are not tried.
    ASSERT_TRUE(config.has_value()) << test.name << ": " << config.error().message;
    EXPECT_EQ(config->version, test.version) << test.name;
    // Guards the index on the next line. A new case therefore needs at least one file, even when
    // it is about something else.
    ASSERT_FALSE(config->files.empty()) << test.name;
    EXPECT_EQ(config->files[0].size, test.file_size) << test.name;
    EXPECT_EQ(config->componments.size(), test.component_count) << test.name;
  }
}

TEST(FeedReader, EmptyValueOfMd5IsEmptyTextAndSecondAliasedFileIsCarried) {
  // The md5 key is present with nothing after it, which differs from a missing key: it reads as
  // empty text, whereas a component without the key is rejected. The second file is an alias and
  // must arrive as a full entry of its own.
  auto config = read_config(
      "version: 1\nfiles:\n  - &f {url: a, sha512: b, size: 3}\n  - *f\ncomponments:\n  - role: r\n    version: 1\n    url: u\n    md5:\n    size: 4\n");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->componments[0].md5, "");
  // The count is asserted before index 1 is used, so a dropped alias ends the test here instead of
  // reading past the end.
  ASSERT_EQ(config->files.size(), 2u);
  EXPECT_EQ(config->files[1], config->files[0]);
}

// Documents that must fail, and words the error must hold (the key, the position).
TEST(FeedReader, RejectsWithKeyOrPosition) {
  // The strings in error_holds are fragments of one message. They are looked up separately, so
  // their order in the table does not matter and the wording between them may change.
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> error_holds;
  };
  const Case cases[] = {
      {"empty document", "", {"missing key \"version\""}},
      {"comment only", "# nothing\n", {"missing key \"version\""}},
      {"sequence at the top", "- a\n- b\n", {"expected a mapping", "a sequence", "line 1, column 1"}},
      {"scalar at the top", "hello\n", {"expected a mapping", "the scalar \"hello\""}},
      {"missing componments", "version: 1\nfiles: []\n", {"missing key \"componments\""}},
      {"components is not componments", "version: 1\nfiles: []\ncomponents: []\n", {"missing key \"componments\""}},
      {"first missing key in declaration order", "componments: []\n", {"missing key \"version\""}},
      {"missing size in a file",
       "version: 1\nfiles:\n  - url: a\n    sha512: b\ncomponments: []\n",
       {"files[0]: missing key \"size\"", "line 3, column 5"}},
      {"missing md5 named before size",
       "version: 1\nfiles: []\ncomponments:\n  - {role: r, version: v, url: u}\n",
       {"componments[0]: missing key \"md5\""}},
      {"duplicate top key",
       "version: 1\nversion: 2\nfiles: []\ncomponments: []\n",
       {"duplicate key \"version\"", "line 2, column 1"}},
      {"duplicate unknown key", "version: 1\nx: 1\nx: 2\nfiles: []\ncomponments: []\n", {"duplicate key \"x\"", "line 3"}},
      {"duplicate key quoted and plain", "version: 1\n'version': 2\nfiles: []\ncomponments: []\n", {"duplicate key \"version\""}},
      {"duplicate key in a component",
       feed_with("1", "1", "  - {role: a, role: b, version: v, url: u, md5: m, size: 1}\n"),
       {"componments[0]: duplicate key \"role\""}},
      {"negative size", feed_with("1", "-1"), {"files[0].size", "non-negative integer", "\"-1\"", "line 5, column 11"}},
      {"size as text", feed_with("1", "big"), {"files[0].size", "\"big\""}},
      {"quoted size is text", feed_with("1", "'5'"), {"files[0].size"}},
      {"str-tagged size is text", feed_with("1", "!!str 5"), {"files[0].size"}},
      {"float size", feed_with("1", "1.5"), {"files[0].size"}},
      {"exponent size", feed_with("1", "1e3"), {"files[0].size"}},
      {"YAML 1.1 underscores", feed_with("1", "1_000"), {"files[0].size"}},
      {"upper-case hex prefix", feed_with("1", "0X10"), {"files[0].size"}},
      {"bare hex prefix", feed_with("1", "0x"), {"files[0].size"}},
      {"8 is no octal digit", feed_with("1", "0o8"), {"files[0].size"}},
      {"one past 64 bits", feed_with("1", "18446744073709551616"), {"files[0].size"}},
      {"hex past 64 bits", feed_with("1", "0x10000000000000000"), {"files[0].size"}},
      {"null size", feed_with("1", "~"), {"files[0].size", "found null"}},
      {"component size negative", feed_with("1", "1", component_yaml("tools", "-3")), {"componments[0].size"}},
      {"version as a mapping", feed_with("{a: 1}"), {"version: expected text", "a mapping"}},
      {"files as a mapping", "version: 1\nfiles: {url: a}\ncomponments: []\n", {"files: expected a sequence"}},
      {"file entry as a scalar", "version: 1\nfiles: [a]\ncomponments: []\n", {"files[0]: expected a mapping"}},
      {"second document", feed_with() + "---\n" + feed_with(), {"more than one YAML document", "line 13"}},
      {"trailing empty document", feed_with() + "---\n", {"more than one YAML document"}},
      {"syntax error", "version: [1, 2\n", {"invalid YAML", "line 2, column 1"}},
      {"undefined alias", "version: *nope\n", {"invalid YAML", "line 1, column 10"}},
      // yaml-cpp alone reads these without end, holding empty nodes until memory runs out.
      {"stray comma first", ",", {"invalid YAML", "does not end"}},
      {"stray comma before text", ",version: 1\n", {"invalid YAML", "does not end"}},
      {"stray comma after a block sequence", "- a\n,\n", {"invalid YAML", "does not end"}},
  };
  for (const auto& test : cases) {
    auto config = read_config(test.yaml);
    // Checked first because error() may be used only on a failed result. It also catches a
    // document that is wrongly accepted.
    ASSERT_FALSE(config.has_value()) << test.name;
    for (const auto& part : test.error_holds) {
      EXPECT_NE(config.error().message.find(part), std::string::npos) << test.name << ": " << config.error().message;
    }
  }
}

// A role names the folder that installation replaces: only plain names pass.
TEST(FeedReader, RejectsRolesThatAreNotPlainFolderNames) {
  // yaml_role is YAML source, quotes included, and named is the role as the message prints it, in
  // double quotes with escapes. The two differ where a character needs escaping: the YAML 'a\b'
  // holds one backslash and the message shows two.
  struct Case {
    std::string yaml_role;
    std::string named;
  };
  // An empty quoted value and a value left out both give the empty role. In the last case the YAML
  // escape \0 puts a real NUL into the role, and the message must show it as a backslash and a
  // zero, so the text stays printable and is not cut short.
  const Case cases[] = {
      {"''", "\"\""},
      {"", "\"\""},
      {"'.'", "\".\""},
      {"'..'", "\"..\""},
      {"../../etc", "\"../../etc\""},
      {"tools/sub", "\"tools/sub\""},
      {"/abs", "\"/abs\""},
      {"'a\\b'", "\"a\\\\b\""},
      {"\"a\\0b\"", "\"a\\0b\""},
  };
  for (const auto& test : cases) {
    auto config = read_config(feed_with("1", "1", component_yaml(test.yaml_role)));
    ASSERT_FALSE(config.has_value()) << test.yaml_role;
    EXPECT_NE(config.error().message.find("unusable role " + test.named), std::string::npos)
        << test.yaml_role << ": " << config.error().message;
    // The message must also say where the role stands, since a feed can list many components.
    EXPECT_NE(config.error().message.find("componments[0].role"), std::string::npos) << config.error().message;
  }
  // Dots are refused only when they make up the whole name as "." or "..". Three dots, a leading
  // dot or dots inside a name pass, as do a space and a tilde. The single quotes added below keep
  // YAML from giving these texts a meaning of their own.
  for (std::string role : {"tools", "...", ".hidden", "a..b", "~", "Tools 2"}) {
    auto config = read_config(feed_with("1", "1", component_yaml("'" + role + "'")));
    ASSERT_TRUE(config.has_value()) << role << ": " << config.error().message;
    EXPECT_EQ(config->componments[0].role, role);
  }
}

// The role "installer" is the product archive's: a listed component of that name would be
// unpacked in the archive's place. Two components of one role would share a folder and an
// entry of componments.json. Both fail the document, naming the role.
TEST(FeedReader, RejectsTheInstallerRoleAndRepeatedRoles) {
  // The components member is the complete text of the list, joined from component_yaml entries, so
  // the index in an expected error is the entry's place in that join.
  struct Case {
    std::string name;
    std::string components;
    std::vector<std::string> error_holds;
  };
  // A repeated role is reported at the later entry, and the message names the earlier one too:
  // with tools, plugins, tools it holds both componments[2].role and componments[0]. The quoted
  // case shows that roles are compared after YAML has removed the quotes, not as source text.
  const Case cases[] = {
      {"installer listed", component_yaml("installer"), {"componments[0].role", "\"installer\""}},
      {"installer after another",
       component_yaml("tools") + component_yaml("installer"),
       {"componments[1].role", "\"installer\""}},
      {"role twice",
       component_yaml("tools") + component_yaml("plugins") + component_yaml("tools"),
       {"componments[2].role", "\"tools\"", "componments[0]"}},
      {"role twice, once quoted", component_yaml("tools") + component_yaml("'tools'"), {"componments[1].role", "\"tools\""}},
  };
  for (const auto& test : cases) {
    auto config = read_config(feed_with("1", "1", test.components));
    ASSERT_FALSE(config.has_value()) << test.name;
    for (const auto& part : test.error_holds) {
      EXPECT_NE(config.error().message.find(part), std::string::npos) << test.name << ": " << config.error().message;
    }
  }
  // Roles differing only in case are two folders and two entries.
  auto config = read_config(feed_with("1", "1", component_yaml("tools") + component_yaml("Tools") + component_yaml("Installer")));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->componments.size(), 3u);
}

// The keys of the release tool are read when present and absent from older feeds; they are
// text like every other field, so a duplicate or a collection fails as anywhere else.
TEST(FeedReader, ReadsTheOptionalKeysOfTheReleaseTool) {
  auto plain = read_config(feed_with());
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // A key that is not there gives nullopt, which a caller can tell apart from a key with an empty
  // value.
  EXPECT_EQ(plain->appId, std::nullopt);
  EXPECT_EQ(plain->minimumSystemVersion, std::nullopt);
  EXPECT_EQ(plain->expires, std::nullopt);
  EXPECT_EQ(plain->files[0].arch, std::nullopt);

  // The values are chosen to look like other types: 12.0 must keep its zero and the timestamp must
  // stay as written. releaseDate is not a key the reader knows and must not disturb the others.
  // One file has arch and the next does not, so a value carried over from the first would show.
  auto full = read_config(
      "version: '3.2.0'\nappId: com.example.app\nminimumSystemVersion: 12.0\nexpires: 2027-01-01T00:00:00Z\n"
      "releaseDate: 2026-12-01T00:00:00Z\nfiles:\n  - {url: a.zip, sha512: s, size: 1, arch: arm64}\n"
      "  - {url: b.zip, sha512: s, size: 1}\ncomponments: []\n");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->appId, "com.example.app");
  EXPECT_EQ(full->minimumSystemVersion, "12.0");
  EXPECT_EQ(full->expires, "2027-01-01T00:00:00Z");
  EXPECT_EQ(full->files[0].arch, "arm64");
  EXPECT_EQ(full->files[1].arch, std::nullopt);

  // Three ways for optional keys to fail: a top-level key given twice, a sequence where text
  // belongs, and a mapping as a file's arch. The first two are appended at column 1 after a valid
  // feed, so the appended key is the sole cause of failure.
  for (const std::string& yaml :
       std::vector<std::string>{feed_with() + "appId: a\nappId: b\n", feed_with() + "expires: [1]\n",
                                "version: 1\nfiles:\n  - {url: a, sha512: s, size: 1, arch: {x: 1}}\ncomponments: []\n"}) {
    EXPECT_FALSE(read_config(yaml).has_value()) << yaml;
  }
}

// "mirrors:" lists further addresses of a file's or a component's bytes, in order; a feed
// without it has none, and anything but a list of texts fails the document.
TEST(FeedReader, ReadsMirrorsOfFilesAndComponents) {
  // The file writes its mirrors as a block list and the component as a flow list, so both YAML
  // styles are covered. The second mirror of the file is a relative path and must come back
  // unchanged, not joined to an address.
  const std::string with_mirrors =
      "version: 1\nfiles:\n  - url: product.zip\n    sha512: " + sha +
      "\n    size: 7\n    mirrors:\n      - https://cdn-b.example/product.zip\n      - other/product.zip\n"
      "componments:\n  - role: tools\n    version: 1\n    url: tools.zip\n    md5: ''\n    size: 3\n"
      "    mirrors: [https://cdn-b.example/tools.zip]\n";
  auto config = read_config(with_mirrors);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // Comparing whole vectors checks the order as well as the content.
  EXPECT_EQ(config->files.at(0).mirrors, (std::vector<std::string>{"https://cdn-b.example/product.zip", "other/product.zip"}));
  EXPECT_EQ(config->componments.at(0).mirrors, (std::vector<std::string>{"https://cdn-b.example/tools.zip"}));

  auto without = read_config(feed_with());
  ASSERT_TRUE(without.has_value());
  // A feed without the key gives an empty list, not an absent value, so callers can loop over
  // mirrors without a test first.
  EXPECT_TRUE(without->files.at(0).mirrors.empty());
  EXPECT_TRUE(without->componments.at(0).mirrors.empty());

  // The four leading spaces make each text a further key of the component before it. The first
  // gives one address where a list belongs; the second gives a list, but its item is a mapping.
  for (const std::string& wrong :
       {std::string("    mirrors: https://cdn-b.example/tools.zip\n"), std::string("    mirrors:\n      - {url: x}\n")}) {
    auto refused = read_config(feed_with("1", "1", component_yaml("tools") + wrong));
    ASSERT_FALSE(refused.has_value()) << wrong;
    EXPECT_NE(refused.error().message.find("componments[0].mirrors"), std::string::npos) << refused.error().message;
  }
}

}  // namespace
}  // namespace loftwise::parser
