/*
 * Keeps two small text files in the tool directory and judges release tags, holding no state
 * between calls. A record is read line by line, and its tag then passes through believedTag with
 * the record's own signing time, so a tag that fails comes back empty while the rest stands;
 * writing stores the tag as given. believedTag and compareTags both rest on tagFields, which turns
 * a tag into numbers or rejects it.
 */
#include "tools/channel.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "base/lines.hpp"
#include "base/path.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "tools/release.hpp"

namespace tools {
namespace {

constexpr std::string_view kRecord = "yt-dlp.release";
constexpr std::string_view kPin = "yt-dlp.pin";

std::optional<Channel> channelNamed(std::string_view name) {
  if (name == "stable") return Channel::kStable;
  if (name == "nightly") return Channel::kNightly;
  return std::nullopt;
}

// The numeric fields of a date tag; nullopt for anything else.
std::optional<std::vector<uint64_t>> tagFields(std::string_view tag) {
  std::vector<uint64_t> fields;
  // Going on while start equals the size lets an empty last field be seen: "2026.08." is refused
  // at its third field, and an empty tag at its first.
  for (size_t start = 0; start <= tag.size() && fields.size() < 8;) {  // a date has 3 or 4
    size_t dot = std::min(tag.find('.', start), tag.size());
    std::string_view field = tag.substr(start, dot - start);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    fields.push_back(value);
    start = dot + 1;
  }
  if (fields.size() < 3 || fields.size() == 8) return std::nullopt;
  return fields;
}

bool number(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view channelName(Channel channel) { return channel == Channel::kNightly ? "nightly" : "stable"; }

base::Result<std::optional<YtDlpRecord>> readYtDlpRecord(const std::string& dir) {
  const std::string path = base::joinPath({dir, kRecord});
  auto text = sys::readSmallFile(path, 4096);
  const base::Status unreadable = base::errorf("{}: not a record of a release", path);
  if (!text.ok()) {
    // A file that exists but cannot be read is an error; where stat fails too, the record counts
    // as missing.
    if (sys::statFile(path).ok()) return unreadable;
    return std::optional<YtDlpRecord>();
  }
  YtDlpRecord record;
  bool hasChannel = false;
  for (std::string_view line : base::splitLines(text.value())) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return unreadable;
    // A line with an unknown key is passed over, and a repeated key overwrites the earlier value.
    std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "channel") {
      auto channel = channelNamed(value);
      if (!channel) return unreadable;
      record.channel = *channel;
      hasChannel = true;
    } else if (key == "tag") {
      record.tag = std::string(value);
    } else if ((key == "signed" && !number(value, record.signedAt)) ||
               (key == "installed" && !number(value, record.installedAt))) {
      return unreadable;
    }
  }
  // Only the channel is required: a missing tag stays empty and a missing time stays 0, and
  // without a signing time the tag is dropped below.
  if (!hasChannel) return unreadable;
  // One written before tags were checked may hold one that cannot be believed.
  record.tag = believedTag(record.tag, record.signedAt);
  return std::optional<YtDlpRecord>(record);
}

base::Status writeYtDlpRecord(const std::string& dir, const YtDlpRecord& record) {
  const std::string target = base::joinPath({dir, kRecord});
  const std::string text = fmt::format("channel {}\ntag {}\nsigned {}\ninstalled {}\n", channelName(record.channel),
                                       record.tag, record.signedAt, record.installedAt);
  return sys::replaceFile(target, text, 0644);
}

base::Result<std::optional<Channel>> readPin(const std::string& dir) {
  const std::string path = base::joinPath({dir, kPin});
  auto text = sys::readSmallFile(path, 64);
  if (!text.ok()) {
    if (!sys::statFile(path).ok()) return std::optional<Channel>();
    return text.status();
  }
  // Trailing line ends and blanks are dropped, so "nightly" with a line feed names a channel; an
  // empty file is an error, not a missing pin.
  std::string_view name = text.value();
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  if (auto channel = channelNamed(name)) return std::optional<Channel>(channel);
  return base::errorf("{}: \"{}\" names no channel (stable or nightly)", path, name);
}

int compareTags(std::string_view a, std::string_view b) {
  auto x = tagFields(a), y = tagFields(b);
  // 1 where only a is a date, -1 where only b is, and 0 where neither is, even if their texts
  // differ.
  if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
  // Vectors compare field by field: {2026, 8, 18, 232512} is older than {2026, 8, 19} because 18
  // is below 19, though it has more fields.
  if (*x < *y) return -1;
  return *x == *y ? 0 : 1;
}

std::string believedTag(std::string_view tag, int64_t signedAt) {
  auto fields = tag.size() <= kTagLimit ? tagFields(tag) : std::nullopt;
  if (!fields || signedAt <= 0 || fields->size() > 4) return "";
  const uint64_t year = (*fields)[0], month = (*fields)[1], day = (*fields)[2];
  if (year < 2000 || month < 1 || month > 12 || day < 1 || day > 31) return "";
  const std::time_t at = static_cast<std::time_t>(signedAt);
  std::tm utc{};
  if (::gmtime_r(&at, &utc) == nullptr) return "";
  const uint64_t signedDay = static_cast<uint64_t>(utc.tm_year + 1900) * 10000 + static_cast<uint64_t>(utc.tm_mon + 1) * 100 +
                             static_cast<uint64_t>(utc.tm_mday);
  // Both days become one number: 2026.08.19 gives 20260819, too late for a list signed on
  // 2026-08-18 (20260818). The tag's length limit leaves the year at most 13 digits, so the
  // product cannot overflow.
  if (year * 10000 + month * 100 + day > signedDay) return "";
  return std::string(tag);
}

}  // namespace tools
