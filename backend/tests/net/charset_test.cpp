// Decoding of feed bodies: byte-order mark, then the Content-Type charset, then UTF-8, with
// U+FFFD for every malformed sequence, as browsers decode the same bytes.
#include <gtest/gtest.h>

#include <vector>

#include "net/charset.hpp"
#include "util/utf8.hpp"

namespace loftwise::util {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<std::string> content_type;
  std::string expected;
};

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

TEST(DecodeBody, ChoosesTheEncodingByMarkThenHeaderThenUtf8) {
  const DecodeCase cases[] = {
      {"no header: UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"header without charset: UTF-8", "caf\xC3\xA9", "text/yaml", "caf\xC3\xA9"},
      {"UTF-8 mark is dropped", "\xEF\xBB\xBFversion: 1", std::nullopt, "version: 1"},
      {"UTF-8 mark wins over latin1 header", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=latin1", "\xC3\xA9"},
      {"UTF-16LE mark wins over UTF-8 header",
       "\xFF\xFE"
       "a\0\xE9\0"s,
       "text/plain; charset=utf-8", "a\xC3\xA9"},
      {"UTF-16BE mark", "\xFE\xFF\0a\x20\xAC"s, std::nullopt, "a\xE2\x82\xAC"},
      {"latin1 label means windows-1252", "\x80 \xE9", "text/yaml; charset=latin1", "\xE2\x82\xAC \xC3\xA9"},
      {"label is trimmed and case-insensitive", "\xE9", "text/yaml;charset=  ISO-8859-1\t", "\xC3\xA9"},
      {"quoted label", "\xE9", "text/yaml; format=x; charset=\"us-ascii\"", "\xC3\xA9"},
      {"first charset parameter counts", "\xE9", "text/yaml; charset=cp1252; charset=utf-8", "\xC3\xA9"},
      {"utf-16 label means little-endian", "a\0b\0"s, "application/x-yaml; charset=utf-16", "ab"},
      {"utf-16be label", "\0a\0b"s, "text/plain; charset=UTF-16BE", "ab"},
      {"unrecognised label falls back to UTF-8", "caf\xC3\xA9", "text/plain; charset=koi8-r", "caf\xC3\xA9"},
      {"empty label falls back to UTF-8", "caf\xC3\xA9", "text/plain; charset=", "caf\xC3\xA9"},
      {"charset-like text outside a parameter is ignored", "\xC3\xA9", "text/charset=latin1", "\xC3\xA9"},
      {"empty body", "", "text/plain; charset=utf-16", ""},
      {"mark only", "\xFF\xFE", std::nullopt, ""},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(net::decode_body(test.body, view(test.content_type)), test.expected) << test.name;
  }
}

TEST(DecodeBody, MalformedSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const DecodeCase cases[] = {
      // UTF-8: one U+FFFD per maximal subpart; the breaking byte starts the next sequence.
      {"lone continuation byte", "a\x80z", std::nullopt, "a" + fffd + "z"},
      {"truncated three-byte sequence at the end", "a\xE2\x82", std::nullopt, "a" + fffd},
      {"truncated two-byte sequence at the end", "\xC3", std::nullopt, fffd},
      {"truncated sequence before ASCII", "\xE2\x82z", std::nullopt, fffd + "z"},
      {"truncated four-byte sequence then a valid one", "\xF0\x9F\x92\xC3\xA9", std::nullopt, fffd + "\xC3\xA9"},
      {"overlong encoding", "\xC0\xAF", std::nullopt, fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", std::nullopt, fffd + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt, fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},
      {"invalid lead bytes", "\xFE\xF5", "text/plain; charset=utf-8", fffd + fffd},
      {"largest code point is valid", "\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},
      // UTF-16.
      {"surrogate pair", "\xFF\xFE\x3D\xD8\xA9\xDC"s, std::nullopt, "\xF0\x9F\x92\xA9"},
      {"unpaired lead surrogate before a character",
       "\xFF\xFE\x3D\xD8"
       "a\0"s,
       std::nullopt, fffd + "a"},
      {"unpaired lead surrogate at the end", "\xFE\xFF\0a\xD8\x3D"s, std::nullopt, "a" + fffd},
      {"unpaired trail surrogate",
       "\xFF\xFE\xA9\xDC"
       "a\0"s,
       std::nullopt, fffd + "a"},
      {"two lead surrogates then a trail", "\xFF\xFE\x3D\xD8\x3D\xD8\xA9\xDC"s, std::nullopt, fffd + "\xF0\x9F\x92\xA9"},
      {"odd trailing byte",
       "\xFF\xFE"
       "a\0b"s,
       std::nullopt, "a" + fffd},
      {"lead surrogate and an odd byte",
       "\xFF\xFE\x3D\xD8"
       "b"s,
       std::nullopt, fffd},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(net::decode_body(test.body, view(test.content_type)), test.expected) << test.name;
  }
}

// Browsers read the latin1 family of labels as windows-1252, whose bytes 0x80 to 0x9F are
// typographic characters rather than C1 controls (five of them stay C1 controls).
TEST(DecodeBody, Windows1252HighControlRange) {
  std::string all;
  for (int byte = 0x80; byte <= 0x9F; ++byte) all.push_back(static_cast<char>(byte));
  std::string decoded = net::decode_as(all, net::Charset::windows1252);
  const std::string expected =
      "\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\u008D\u017D\u008F"
      "\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A\u0153\u009D\u017E\u0178";
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(net::decode_as("\xA0\xFF\x7F", net::Charset::windows1252), "\u00A0\u00FF\x7F");
}

// UTF-8 bodies are copied run by run where they are ASCII and decoded elsewhere: every mix of
// ASCII with lead, continuation and invalid bytes up to four long decodes as the whole text
// through the code point decoder does.
TEST(DecodeBody, Utf8RunsDecodeAsTheWholeText) {
  const std::string bytes = "a\x7F\x80\x8F\x90\x9F\xA0\xBF\xC2\xDF\xE0\xED\xF0\xF4\xFF";
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      if (text.size() + 1 != static_cast<std::size_t>(length)) continue;
      for (char byte : bytes) longer.push_back(text + byte);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& text : texts) {
    ASSERT_EQ(net::decode_as(text, net::Charset::utf8), encode_utf8(decode_utf8(text))) << testing::PrintToString(text);
  }
}

TEST(CharsetLabels, EveryLabelOfTheSupportedEncodings) {
  for (auto label : {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}) {
    EXPECT_EQ(net::charset_for_label(label), net::Charset::utf8) << label;
  }
  for (auto label : {"unicodefffe", "utf-16be"}) EXPECT_EQ(net::charset_for_label(label), net::Charset::utf16be) << label;
  for (auto label : {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}) {
    EXPECT_EQ(net::charset_for_label(label), net::Charset::utf16le) << label;
  }
  for (auto label :
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
        "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}) {
    EXPECT_EQ(net::charset_for_label(label), net::Charset::windows1252) << label;
  }
  EXPECT_EQ(net::charset_for_label(" \t\n\f\rLATIN1 \r"), net::Charset::windows1252);
  for (auto label : {"", "utf-32", "iso-8859-2", "latin 1", "utf_8", "\xC2\xA0utf-8", "x-user-defined"}) {
    EXPECT_EQ(net::charset_for_label(label), std::nullopt) << label;
  }
}

}  // namespace
}  // namespace loftwise::util
