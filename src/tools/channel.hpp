// yt-dlp's two release channels (stable, and the nightly builds its fixes reach first), the
// record of which release the tool directory holds (DIR/yt-dlp.release) and the user's pin of
// a channel (DIR/yt-dlp.pin). Thread-safe; writers hold the tool directory's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"

namespace tools {

enum class Channel { kStable, kNightly };
// "stable", "nightly".
std::string_view channelName(Channel channel);

// What the updater installed last: its channel, its release tag ("" when the host named none),
// when its digest list was signed and when it was installed (Unix times).
struct YtDlpRecord {
  Channel channel = Channel::kStable;
  std::string tag;
  int64_t signedAt = 0;
  int64_t installedAt = 0;
};

// DIR/yt-dlp.release: "channel NAME", "tag TAG", "signed SECONDS", "installed SECONDS", a line
// each. nullopt where it is missing; "PATH: not a record of a release" where it is not such a
// record (or cannot be read).
base::Result<std::optional<YtDlpRecord>> readYtDlpRecord(const std::string& dir);
// Replaces the record whole (written beside it, then renamed).
base::Status writeYtDlpRecord(const std::string& dir, const YtDlpRecord& record);

// The channel pinned by hand in DIR/yt-dlp.pin ("stable" or "nightly", a line feed allowed);
// nullopt when there is no pin. A pin of neither name is an error, so that a typing error is
// told, not taken for no pin.
base::Result<std::optional<Channel>> readPin(const std::string& dir);

// Orders release tags, dates such as "2026.08.19" (stable) and "2026.08.18.232512" (nightly),
// by their numeric fields in turn, a tag that goes on after the other's end being the later:
// negative when `a` is older, 0 when equal, positive when newer. A tag that is not such a date
// is older than any that is, so that it never wins; "" is unknown and older than both.
int compareTags(std::string_view a, std::string_view b);

// The longest tag believed: a nightly build's "2026.08.18.232512".
inline constexpr size_t kTagLimit = 17;
// `tag` where it can be believed, else "". Nothing signs a tag (it is a part of the release's
// address), so only a date tag of at most kTagLimit bytes is, whose date is a real one and no
// later than the day (UTC) its list was signed (`signedAt`, Unix time; 0, unsigned, believes none).
std::string believedTag(std::string_view tag, int64_t signedAt);

}  // namespace tools
