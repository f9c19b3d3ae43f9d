#include "api/tools.hpp"

#include <sys/stat.h>

#include "api/cors.hpp"
#include "api/json.hpp"
#include "base/path.hpp"
#include "base/time_text.hpp"
#include "sys/exec.hpp"
#include "tools/channel.hpp"
#include "tools/repair.hpp"
#include "tools/tool_dir.hpp"
#include "tools/ytdlp.hpp"

namespace api {
namespace {

// The yt-dlp a job would run now: the tool directory's (with the updater's record, where it
// made one), another on the system ("system": its release is its packager's), or none.
std::string ytdlpText(const std::string& dir) {
  const auto tool = tools::findYtDlp(dir);
  if (!tool) return jsonObjectText({{"present", false}});
  if (*tool != tools::ownYtDlpPath(dir))
    return jsonObjectText({{"channel", std::string_view("system")}, {"present", true}});
  if (auto read = tools::readYtDlpRecord(dir); read.ok() && read.value()) {
    const tools::YtDlpRecord* record = &*read.value();
    const std::string installed = base::rfc3339UTC(static_cast<std::time_t>(record->installedAt));
    return jsonObjectText({{"channel", tools::channelName(record->channel)},
                           {"installedAt", std::string_view(installed)},
                           {"present", true},
                           {"tag", std::string_view(record->tag)}});
  }
  // A build whose record is gone or unreadable: of the stable channel, as the helper installs.
  struct stat st{};
  std::string installed;
  if (::lstat(tool->c_str(), &st) == 0) installed = base::rfc3339UTC(st.st_mtime);
  return jsonObjectText({{"channel", tools::channelName(tools::Channel::kStable)},
                         {"installedAt", std::string_view(installed)},
                         {"present", true},
                         {"tag", std::string_view()}});
}

std::string repairText(const tools::RepairStarter& repairs) {
  const tools::RepairState repair = repairs.state();
  std::vector<JSONMember> members{{"state", tools::repairPhaseName(repair.phase)}};
  std::string started, ended;
  if (repair.phase != tools::RepairPhase::kIdle) {
    started = base::rfc3339UTC(repair.startedAt);
    members.push_back({"startedAt", std::string_view(started)});
  }
  if (repair.phase == tools::RepairPhase::kSucceeded || repair.phase == tools::RepairPhase::kFailed) {
    ended = base::rfc3339UTC(repair.endedAt);
    members.push_back({"endedAt", std::string_view(ended)});
  }
  return jsonObjectText(std::move(members));
}

std::string presence(bool present) { return jsonObjectText({{"present", present}}); }

}  // namespace

http::Handler makeToolsHandler(const tools::ToolProvider& tools, const tools::RepairStarter& repairs) {
  return [dirNow = tools.dir, &repairs](http::Response& res, http::Request& req) {
    screenOriginAndHost(res, req);
    if (res.answered()) return;
    const std::string dir = dirNow();
    const std::string ytdlp = ytdlpText(dir), repair = repairText(repairs);
    const std::string deno = presence(sys::isExecutable(base::joinPath({dir, tools::kDenoName})));
    const std::string ffmpeg = presence(!tools::findMediaTools(dir).ffmpeg.empty());
    jsonReply(res, {{"deno", JSONText{deno}},
                    {"ffmpeg", JSONText{ffmpeg}},
                    {"repair", JSONText{repair}},
                    {"ytdlp", JSONText{ytdlp}}});
  };
}

}  // namespace api
