// The answer of the app's URL scheme, shared by both window shells: which file a URL names
// and the headers every page file carries.
#include <gtest/gtest.h>

#include <map>

#include "bridge/bridge.hpp"
#include "bridge/page_files.hpp"

namespace loftwise::shell {
namespace {

// The transparent std::less<> lets find take a string_view without building a string. The font's
// content is given with its length of 5 because it starts with a NUL byte, at which a plain
// literal would end.
const std::map<std::string, std::string, std::less<>> files = {
    {"/index.html", "<!doctype html>"},
    {"/assets/index-1.js", "export {}"},
    {"/font/Nunito Sans.ttf", std::string("\0\1ttf", 5)},
};

// The view points into the map above, which lives as long as the program, so it stays valid after
// the return.
std::optional<std::string_view> from_files(std::string_view path) {
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return std::string_view(found->second);
}

TEST(PageFiles, AppUrlsNameTheirFileWithTypeAndPolicy) {
  struct Case {
    const char* url;
    const char* path;
    const char* content_type;
  };
  const Case cases[] = {
      {"loftwise://app/", "/index.html", "text/html; charset=utf-8"},
      {"loftwise://app/index.html?x=1#top", "/index.html", "text/html; charset=utf-8"},
      {"loftwise://app/assets/index-1.js", "/assets/index-1.js", "text/javascript; charset=utf-8"},
      {"loftwise://app/font/Nunito Sans.ttf", "/font/Nunito Sans.ttf", "font/ttf"},
  };
  for (const auto& [url, path, content_type] : cases) {
    auto response = bridge::page_file_response(url, from_files);
    ASSERT_TRUE(response) << url;
    EXPECT_EQ(response->path, path);
    EXPECT_EQ(response->body, files.at(path));
    EXPECT_EQ(response->content_type, content_type);
    // A map keeps one entry per name, so a header sent twice makes the map smaller than the list.
    std::map<std::string, std::string> headers(response->headers.begin(), response->headers.end());
    EXPECT_EQ(headers.size(), response->headers.size()) << "a header twice";
    EXPECT_EQ(headers["Content-Type"], content_type);
    EXPECT_EQ(headers["Content-Security-Policy"], bridge::content_security_policy);
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(headers["Cache-Control"], "no-store");
  }
}

// Covers a missing file, a foreign host, foreign schemes and an empty URL. The ".." case must not
// be resolved to "/index.html", which does exist.
TEST(PageFiles, NothingOutsideTheAppOrOutsideTheFiles) {
  for (const char* url : {"loftwise://app/missing.html", "loftwise://evil/index.html", "https://app/index.html",
                          "loftwise://app/../index.html", "file:///etc/passwd", ""}) {
    EXPECT_FALSE(bridge::page_file_response(url, from_files)) << url;
  }
  // The URL names a file that from_files would find; with an empty source it must still give no
  // response.
  EXPECT_FALSE(bridge::page_file_response("loftwise://app/index.html", bridge::AssetSource{}));
}

}  // namespace
}  // namespace loftwise::shell
