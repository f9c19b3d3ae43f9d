#include "ytdlp/output.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>


namespace ytdlp {
namespace {

// The pieces of a record held back while its end has not arrived: a record is far shorter.
constexpr size_t kMaxPending = 4096;

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    size_t end = std::min(text.find(' '), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// yt-dlp writes a missing value as "NA", and some numbers with a fraction ("2410345.21875"),
// rounded here. Read as digits, since not every standard library has from_chars for doubles;
// what is no such number ("1e-05" for a speed near none) is unknown.
std::optional<int64_t> number(std::string_view text) {
  const size_t dot = std::min(text.find('.'), text.size());
  std::string_view whole = text.substr(0, dot), fraction = text.substr(std::min(dot + 1, text.size()));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size() || value < 0) return std::nullopt;
  if (dot < text.size() && (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos))
    return std::nullopt;
  if (!fraction.empty() && fraction[0] >= '5' && value < INT64_MAX) ++value;
  return value;
}

// The text between a record's two marks.
std::optional<ProgressRecord> parseRecord(std::string_view body) {
  std::vector<std::string_view> w = words(body);
  if (w.size() == 7 && w[0] == "d") {
    ProgressRecord r;
    r.status = w[1];
    r.downloaded = number(w[2]);
    r.total = number(w[3]);
    if (!r.total) {
      r.total = number(w[4]);
      r.totalEstimated = r.total.has_value();
    }
    r.speed = number(w[5]);
    r.eta = number(w[6]);
    return r;
  }
  if (w.size() == 3 && w[0] == "p") {
    ProgressRecord r;
    r.kind = ProgressRecord::Kind::kPostprocess;
    r.status = w[1];
    return r;
  }
  return std::nullopt;
}

// Where the first record in `text` lies: its opening mark (npos for none), its closing mark
// (npos where it has not come) and the end of the line it opens on (npos likewise). A record
// never spans lines.
struct RecordAt {
  size_t open, close, lineEnd;
};
RecordAt findRecord(std::string_view text, std::string_view mark) {
  const size_t open = mark.empty() ? std::string_view::npos : text.find(mark);
  if (open == std::string_view::npos) return {open, open, open};
  return {open, text.find(mark, open + mark.size()), text.find('\n', open)};
}

bool isLineNumber(std::string_view text) {
  // yt-dlp numbers the lines of downloads that run side by side: "2: ".
  if (text.size() < 3 || !text.ends_with(": ")) return false;
  return text.substr(0, text.size() - 2).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string withoutWarnings(std::string_view text) {
  std::string out;
  bool inWarning = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    const bool continued = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    inWarning = line.starts_with("WARNING:") || (inWarning && continued);
    if (!inWarning) out.append(line);
  }
  return out;
}

}  // namespace

ProgressReader::ProgressReader(std::string mark, std::function<void(const ProgressRecord&)> onRecord)
    : mark_(std::move(mark)), onRecord_(std::move(onRecord)) {}

void ProgressReader::feed(std::string_view piece) {
  // Taken in steps no longer than the bound, so that no piece is ever held whole.
  while (!piece.empty()) {
    if (skipping_) {
      const size_t end = piece.find('\n');
      if (end == std::string_view::npos) return;
      piece.remove_prefix(end + 1);
      skipping_ = false;
    }
    const size_t n = std::min(piece.size(), kMaxPending);
    pending_.append(piece.substr(0, n));
    piece.remove_prefix(n);
    takeRecords();
  }
}

void ProgressReader::takeRecords() {
  for (;;) {
    const auto [open, close, lineEnd] = findRecord(pending_, mark_);
    if (open == std::string::npos) {
      // Keep what may be the start of a mark cut in two.
      if (pending_.size() >= mark_.size()) pending_.erase(0, pending_.size() - (mark_.size() - 1));
      return;
    }
    if (lineEnd < close) {  // a record never spans lines: this one was cut short
      pending_.erase(0, lineEnd + 1);
      continue;
    }
    if ((close == std::string::npos ? pending_.size() : close) - open > kMaxPending) {
      // Far longer than a record: passed over to its line's end, wherever that lies.
      if (lineEnd != std::string::npos) {
        pending_.erase(0, lineEnd + 1);
        continue;
      }
      pending_.clear();
      skipping_ = true;
      return;
    }
    if (close == std::string::npos) {
      pending_.erase(0, open);
      return;
    }
    std::string_view body = std::string_view(pending_).substr(open + mark_.size(), close - open - mark_.size());
    if (auto record = parseRecord(body)) onRecord_(*record);
    pending_.erase(0, close + mark_.size());
  }
}

RunText splitRunOutput(std::string_view output, std::string_view mark) {
  std::string kept;
  kept.reserve(output.size());
  while (!output.empty()) {
    const auto [open, close, lineEnd] = findRecord(output, mark);
    if (open == std::string_view::npos) {
      kept.append(output);
      break;
    }
    kept.append(output.substr(0, open));
    if (close == std::string_view::npos || lineEnd < close) {
      // A record cut short (the run ended, or its output was cut) goes to its line's end.
      if (lineEnd == std::string_view::npos) break;
      output.remove_prefix(lineEnd + 1);
      continue;
    }
    auto record = parseRecord(output.substr(open + mark.size(), close - open - mark.size()));
    output.remove_prefix(close + mark.size());
    if (record && record->kind == ProgressRecord::Kind::kDownload) {
      // A download record is a line of its own.
      const size_t lineStart = kept.rfind('\n') == std::string::npos ? 0 : kept.rfind('\n') + 1;
      if (isLineNumber(std::string_view(kept).substr(lineStart))) kept.resize(lineStart);
      if (output.starts_with('\n')) output.remove_prefix(1);
      if (record->status == "finished") kept.append("[download] Download completed\n");
    }
  }
  return {withoutWarnings(kept), kept};
}

}  // namespace ytdlp
