#include "media/tool_dir.hpp"

#include <cstdlib>

#include "base/path.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"

namespace media {
namespace {

std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : "";
}

}  // namespace

std::string perUserToolDir() {
#if defined(__APPLE__)
  std::string home = absoluteEnv("HOME");
  return home.empty() ? "" : base::joinPath({home, "Library/Application Support/QUILMO Rederev"});
#else
  // Relative values of the XDG variables are to be ignored.
  if (std::string data = absoluteEnv("XDG_DATA_HOME"); !data.empty()) return base::joinPath({data, "quilmo-rederev"});
  std::string home = absoluteEnv("HOME");
  return home.empty() ? "" : base::joinPath({home, ".local/share/quilmo-rederev"});
#endif
}

std::string toolDir() {
  if (!toolDirIsPerUser()) return sys::exeDir();
  std::string dir = perUserToolDir();
  if (dir.empty()) return sys::exeDir();
  // A directory that cannot be made shows up as the failure to write into it.
  (void)sys::makePrivateDirs(dir);
  return dir;
}

std::vector<std::string> toolEnvironment(const std::string& dir) {
  const std::string deno = base::joinPath({dir, "deno"});
  if (dir.empty() || dir[0] != '/' || !sys::isExecutable(deno)) return {};
  const char* path = std::getenv("PATH");
  return {"PATH=" + base::joinPath({dir}) + (path && *path ? std::string(":") + path : "")};
}

}  // namespace media
