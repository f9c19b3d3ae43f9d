// The reading of yt-dlp's output on arbitrary bytes: "URL\0FIRST\0SECOND". A line that is not
// yt-dlp's own word (here an info line echoing the URL, put first) never changes the diagnosis.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ytdlp/failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto take = [&input] {
    const size_t nul = input.find('\0');
    std::string_view part = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    return part;
  };
  const std::string_view url = take(), first = take(), second = input;
  const ytdlp::Diagnosis got = ytdlp::diagnoseDownload({std::string(first), std::string(second)}, url, false);
  if (got.reason != ytdlp::FailureReason::kOther && got.seen.empty()) std::abort();
  std::string echo = "[info] ";
  for (char c : url) echo.push_back(c == '\n' || c == '\r' ? ' ' : c);
  const std::string withEcho = echo + "\n" + std::string(first);
  const ytdlp::Diagnosis again = ytdlp::diagnoseDownload({withEcho, std::string(second)}, url, false);
  if (again.reason != got.reason || again.seen != got.seen) std::abort();
  return 0;
}
