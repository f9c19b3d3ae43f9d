#include "media/update.hpp"

#include "base/path.hpp"
#include "sys/files.hpp"

namespace media {
namespace {

std::string named(const std::string& tag) { return tag.empty() ? "the latest release" : tag; }

// The latest release's digest for the source's asset, and that release's tag.
struct Latest {
  std::string digest, tag;
};
base::Result<Latest> latest(const ReleaseSource& source) {
  const std::string asset(assetName(source.assetURL));
  auto list = fetchText(source.checksumsURL, source.http);
  if (!list.ok()) return base::errorf("checksum list {}: {}", source.checksumsURL, list.status().message());
  auto digest = digestFor(list.value().body, asset);
  if (!digest.ok()) return base::errorf("checksum list {} has no entry for {}", source.checksumsURL, asset);
  return Latest{digest.value(), releaseTag(list.value().firstRedirect)};
}

std::string outcome(const base::Result<std::string>& before, const Installed& installed) {
  if (!before.ok()) return fmt::format("installed {}: {}", named(installed.release), installed.path);
  return fmt::format("updated from sha256 {} to {}: {}", before.value().substr(0, 12), named(installed.release),
                     installed.path);
}

}  // namespace

base::Result<std::string> updateYtDlp(const std::string& dir, YtDlpSource source) {
  source.http.httpsOnly = true;
  const std::string target = base::joinPath({dir, "yt-dlp"});
  auto want = latest(source);
  if (!want.ok()) return want.status();
  auto have = sys::sha256File(target);
  if (have.ok() && have.value() == want.value().digest)
    return fmt::format("up to date ({}): {}", named(want.value().tag), target);
  auto installed = installYtDlp(dir, source);
  if (!installed.ok()) return installed.status();
  return outcome(have, installed.value());
}

base::Result<std::string> updateDeno(const std::string& dir, DenoSource source) {
  source.http.httpsOnly = true;
  const std::string target = base::joinPath({dir, "deno"});
  auto want = latest(source);
  if (!want.ok()) return want.status();
  auto have = sys::sha256File(target);
  auto record = readDenoRecord(dir, source);
  if (have.ok() && record.ok() && record.value().zipDigest == want.value().digest &&
      record.value().denoDigest == have.value())
    return fmt::format("up to date ({}): {}", named(want.value().tag), target);
  auto installed = installDeno(dir, source);
  if (!installed.ok()) return installed.status();
  return outcome(have, installed.value());
}

}  // namespace media
