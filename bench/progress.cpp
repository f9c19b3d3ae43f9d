// What reading a yt-dlp run's progress costs the helper: its records as the download prints them
// (one a line, with a fresh mark), fed in the pieces a pipe gives, and a run's whole output taken
// apart afterwards (records and warnings out of what the errors quote).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "ytdlp/arguments.hpp"
#include "ytdlp/output.hpp"

namespace {

const std::string kMark = ytdlp::progressMark();

// A 35 MB download as yt-dlp reports it: a record for each piece it wrote, a thousand in all.
std::string downloadOutput(int records) {
  std::string out = "[youtube] Extracting URL: https://www.youtube.com/watch?v=abc\n"
                    "[info] abc: Downloading 1 format(s): 251\n[download] Destination: /tmp/quilmo_j.webm\n";
  for (int i = 1; i <= records; ++i)
    out += kMark + " d downloading " + std::to_string(int64_t{i} * 35000) + " 35000000 NA 2410345.21875 " +
           std::to_string(records - i) + " " + kMark + "\n";
  return out + kMark + " d finished 35000000 35000000 NA NA NA " + kMark + "\n";
}

void readProgress(benchmark::State& state) {
  const std::string output = downloadOutput(1000);
  int64_t records = 0;
  for (auto _ : state) {
    ytdlp::ProgressReader reader(kMark, [&](const ytdlp::ProgressRecord& r) { benchmark::DoNotOptimize(r.downloaded); ++records; });
    for (size_t at = 0; at < output.size(); at += 4096) reader.feed(std::string_view(output).substr(at, 4096));
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

void splitOutput(benchmark::State& state) {
  const std::string output = downloadOutput(1000) + "WARNING: [youtube] abc: n challenge solving failed\n";
  for (auto _ : state) benchmark::DoNotOptimize(ytdlp::splitRunOutput(output, kMark));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

BENCHMARK(readProgress);
BENCHMARK(splitOutput);

}  // namespace

BENCHMARK_MAIN();
