/*
 * Binds the build's settings into two callables, copying the values they need so that they can
 * outlive the settings object.
 */
#include "tools/provider.hpp"

#include "tools/ytdlp.hpp"

namespace tools {

ToolProvider toolProvider(const ToolSettings& settings) {
  return {[perUser = settings.perUserDir] { return toolDir(perUser); },
          [source = settings.ytdlp](const std::string& dir, port::StopToken stop) {
            return ensureYtDlpIn(dir, source, kFixedInstallPath, std::move(stop));
          }};
}

}  // namespace tools
