// The outcome table's cost on what a failing job's yt-dlp runs print: a typical failure (a few
// lines, its sign late in the table), one with no known sign (the whole table walked), and a
// run that printed 1 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "ytdlp/failure.hpp"

namespace {

const std::string kLines =
    "[youtube] Extracting URL: https://www.youtube.com/watch?v=abc\n"
    "[youtube] abc: Downloading webpage\n[youtube] abc: Downloading ios player API JSON\n"
    "[youtube] abc: Downloading m3u8 information\n";

void diagnose(benchmark::State& state, const std::string& output) {
  // Both strategies failed the same way, as a job's two runs do.
  const ytdlp::RunOutputs runs{output, output};
  for (auto _ : state) benchmark::DoNotOptimize(ytdlp::diagnoseDownload(runs, "", false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size() * 2));
}

const std::string kOutdated = kLines + "ERROR: unable to download video data: HTTP Error 403: Forbidden\n";
const std::string kNoSign = kLines + "ERROR: Postprocessing: ffprobe and ffmpeg not found\n";
const std::string kLarge = [] {
  std::string out;
  while (out.size() < (size_t{1} << 20)) out += kLines;
  return out + "ERROR: Postprocessing: ffprobe and ffmpeg not found\n";
}();

BENCHMARK_CAPTURE(diagnose, outdated_403, kOutdated);
BENCHMARK_CAPTURE(diagnose, no_sign, kNoSign);
BENCHMARK_CAPTURE(diagnose, no_sign_1MiB, kLarge);

}  // namespace

BENCHMARK_MAIN();
