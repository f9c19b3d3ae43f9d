// The reasons a failed job gives, as the code makes them, as docs/API.md's tables list them and as
// the page client's type names them: the same set in all three.
#include "jobs/outcome.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "helpers.hpp"

namespace {

using jobs::JobEnd;
using jobs::JobOutcome;

// The first `code` span of column `column` (1 is the first) in each row of the Markdown table
// whose header line starts with `header`; empty where there is no such table.
std::set<std::string> tableColumn(const std::string& text, const std::string& header, int column) {
  std::set<std::string> names;
  size_t at = text.find("\n" + header);
  if (at == std::string::npos) return names;
  at = text.find('\n', at + 1);  // the header's end
  at = text.find('\n', at + 1);  // the rule's end
  while (at != std::string::npos && at + 1 < text.size() && text[at + 1] == '|') {
    const size_t end = text.find('\n', at + 1);
    const std::string row = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    size_t cell = 0;
    for (int i = 1; i < column && cell != std::string::npos; ++i) cell = row.find('|', cell + 1);
    const size_t cellEnd = cell == std::string::npos ? cell : row.find('|', cell + 1);
    const size_t open = cell == std::string::npos ? cell : row.find('`', cell);
    const size_t close = open == std::string::npos ? open : row.find('`', open + 1);
    if (close != std::string::npos && close < cellEnd) names.insert(row.substr(open + 1, close - open - 1));
    at = end;
  }
  return names;
}

TEST(JobReasons, TheReferenceTheClientAndTheCodeNameTheSame) {
  std::set<std::string> code;
  for (JobEnd end : {JobEnd::kUploaded, JobEnd::kDownloadFailed, JobEnd::kUploadFailed, JobEnd::kCancelled}) {
    for (ytdlp::FailureReason cause : ytdlp::kFailureReasons) {
      const std::string_view name = jobs::reasonName(JobOutcome{end, cause});
      if (!name.empty()) code.insert(std::string(name));
    }
  }
  ASSERT_TRUE(code.count("upload") && code.count("cancelled") && code.count("outdated"));

  const std::string source = QUILMO_SOURCE_DIR;
  const std::string api = testing_support::readFile(source + "/docs/API.md");
  const std::set<std::string> jobTable = tableColumn(api, "| yt-dlp printed | reason |", 2);
  const std::set<std::string> clientTable = tableColumn(api, "| The client's own `reason` |", 1);
  ASSERT_FALSE(clientTable.empty()) << "docs/API.md has no table of the client's own reasons";
  EXPECT_EQ(jobTable, code) << "docs/API.md's reasons table against jobs::reasonName";

  const std::string types = testing_support::readFile(source + "/web/helper-client.d.ts");
  const size_t start = types.find("export type FailureReason =");
  ASSERT_NE(start, std::string::npos);
  const std::string type = types.substr(start, types.find(';', start) - start);
  std::set<std::string> named;
  for (size_t open = type.find('\''); open != std::string::npos; open = type.find('\'', open + 1)) {
    const size_t close = type.find('\'', open + 1);
    ASSERT_NE(close, std::string::npos) << type;
    named.insert(type.substr(open + 1, close - open - 1));
    open = close;
  }
  std::set<std::string> listed = jobTable;
  listed.insert(clientTable.begin(), clientTable.end());
  EXPECT_EQ(named, listed) << "FailureReason in web/helper-client.d.ts against docs/API.md's two tables";
}

}  // namespace
