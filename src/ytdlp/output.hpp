// What a yt-dlp run prints, taken apart: the progress records of the helper's own templates
// (marked with a value fresh for each run, so that no text of a site can pass for one), its
// warnings, and the rest, which is what the run prints without progress and warnings. Pure
// functions and a reader that belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ytdlp {

struct ProgressRecord {
  enum class Kind { kDownload, kPostprocess } kind = Kind::kDownload;
  std::string status;  // yt-dlp's: "downloading", "finished"; "started", "processing", "finished"
  std::optional<int64_t> downloaded, total, speed, eta;
  bool totalEstimated = false;  // `total` is yt-dlp's estimate
};

// The records of one run's output as it arrives, in pieces cut anywhere. A record is a short
// line's part: what it holds back is bounded, and a line that grows beyond the bound with a
// record begun and not ended is passed over up to its end.
class ProgressReader {
 public:
  ProgressReader(std::string mark, std::function<void(const ProgressRecord&)> onRecord);
  void feed(std::string_view piece);

 private:
  void takeRecords();

  std::string mark_, pending_;
  bool skipping_ = false;  // passing over the rest of an over-long line
  std::function<void(const ProgressRecord&)> onRecord_;
};

// What a job's runs printed, warnings included, without the progress records: for telling why
// its download failed. `second` stays empty where strategy 2 did not run.
struct RunOutputs {
  std::string first, second;
};

struct RunText {
  std::string plain;     // without records and warnings: what the errors quote
  std::string withWarnings;  // without records: what the diagnosis reads
};
// Takes `mark`'s records out of a run's output, and the warnings ("WARNING:" lines with the
// indented lines that continue them) out of `plain`. A finished download's record stands as
// the line yt-dlp prints in its place when it shows no progress.
RunText splitRunOutput(std::string_view output, std::string_view mark);

}  // namespace ytdlp
