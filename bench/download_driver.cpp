// Bench driver: one file download through the installer's own path (size probe, up to four
// ranges, progress totals on a bounded channel read by a consumer thread, as the install
// pipeline reads them), optionally followed by the SHA-512 check of the component download.
//
//   loftwise_download_bench URL FOLDER [--sha512] [--receive-buffer BYTES]
//
// Prints the local path, the bytes received, the number of progress messages and, with
// --sha512, the Base64 digest. Time and memory are measured from outside (/usr/bin/time).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "download/file_download.hpp"
#include "download/digest.hpp"
#include "util/channel.hpp"

int main(int argc, char** argv) {
  using namespace loftwise;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL FOLDER [--sha512] [--receive-buffer BYTES]\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  std::string folder = argv[2];
  bool check_sha512 = false;
  net::HttpClientSettings settings;
  settings.timeout_seconds = 30;
  for (int index = 3; index < argc; ++index) {
    std::string_view argument = argv[index];
    if (argument == "--sha512") {
      check_sha512 = true;
    } else if (argument == "--receive-buffer" && index + 1 < argc) {
      settings.receive_buffer_bytes = std::strtoull(argv[++index], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[index]);
      return 2;
    }
  }

  auto client = net::create_http_client(settings);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().text().c_str());
    return 1;
  }
  auto [sender, receiver] = util::make_channel<download::ProgressUpdate>(100);
  auto consumer = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
    std::pair<std::uint64_t, std::uint64_t> messages_and_latest{0, 0};
    while (auto update = receiver.receive()) {
      ++messages_and_latest.first;
      messages_and_latest.second = update->bytes;
    }
    return messages_and_latest;
  });
  auto path = download::download_file("bench", url, folder, *client, {}, sender);
  sender.close();
  auto [messages, received] = consumer.get();
  if (!path) {
    std::fprintf(stderr, "download: %s\n", path.error().text().c_str());
    return 1;
  }
  std::printf("path %s\nbytes %llu\nprogress messages %llu\n", path->c_str(), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(messages));
  if (check_sha512) {
    auto digest = util::calc_sha512(*path, true);
    if (!digest) {
      std::fprintf(stderr, "sha512: %s\n", digest.error().text().c_str());
      return 1;
    }
    std::printf("sha512 %s\n", digest->c_str());
  }
  return 0;
}
