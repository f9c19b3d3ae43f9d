#include "ytdlp/said.hpp"

#include "base/ascii.hpp"
#include "base/lines.hpp"
#include "ytdlp/arguments.hpp"

namespace ytdlp {
namespace {

constexpr std::string_view kError = "ERROR: ";
constexpr std::string_view kWarning = "WARNING: ";
constexpr std::string_view kSkipped = "does not pass filter (";
constexpr std::string_view kHTTPError = "HTTP Error ";

// What yt-dlp appends to a geo-restriction error on lines of their own (YoutubeDL.py).
constexpr std::string_view kGeoLines[] = {"This video is available in ",
                                          "You might want to use a VPN or a proxy server"};

// The reason phrases of the codes whose signs name them (networking/exceptions.py prints the
// site's own phrase, which may say anything).
std::string_view standardPhrase(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"400", "Bad Request"},
      {"401", "Unauthorized"},
      {"403", "Forbidden"},
      {"404", "Not Found"},
      {"410", "Gone"},
      {"429", "Too Many Requests"},
      {"500", "Internal Server Error"},
      {"502", "Bad Gateway"},
      {"503", "Service Unavailable"},
  };
  for (const auto& [known, phrase] : kPhrases)
    if (known == code) return phrase;
  return "";
}

void eraseAll(std::string& text, std::string_view part) {
  if (part.empty()) return;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// Everything after "HTTP Error NNN: " is the site's reason phrase and what yt-dlp repeats of it
// ("(caused by <HTTPError NNN: 'PHRASE'>)"): the standard phrase stands in its place.
void standardHTTPErrors(std::string& text) {
  const size_t at = text.find(kHTTPError);
  if (at == std::string::npos) return;
  const size_t code = at + kHTTPError.size();
  if (text.size() < code + 5 || !base::isDigit(text[code]) || !base::isDigit(text[code + 1]) ||
      !base::isDigit(text[code + 2]) || text.compare(code + 3, 2, ": ") != 0)
    return;
  text.replace(code + 5, std::string::npos, standardPhrase(std::string_view(text).substr(code, 3)));
}

// "[extractor] ID: message" with the ID dropped where the URL holds it, so that an address
// chosen to read as a sign says nothing; the URL itself taken out everywhere.
SaidLine cleaned(SaidLine::Kind kind, std::string_view body, std::string_view url, const std::string& decoded) {
  SaidLine line{kind, "", ""};
  if (body.starts_with('[')) {
    if (size_t close = body.find("] "); close != std::string_view::npos && close > 1) {
      line.extractor = std::string(body.substr(1, close - 1));
      body.remove_prefix(close + 2);
    }
  }
  if (!line.extractor.empty()) {
    // The longest "ID: " the URL holds the ID of. A longer one holds a shorter, so the first
    // that the URL does not hold ends the search.
    size_t cut = std::string_view::npos;
    for (size_t colon = body.find(": "); colon != std::string_view::npos; colon = body.find(": ", colon + 1)) {
      const std::string_view id = body.substr(0, colon);
      const bool drawn = url.find(id) != std::string_view::npos || decoded.find(id) != std::string::npos;
      if (!id.empty() && (url.empty() || !drawn)) break;
      cut = colon + 2;
    }
    if (cut != std::string_view::npos) body.remove_prefix(cut);
  }
  line.text = std::string(body);
  eraseAll(line.text, url);
  eraseAll(line.text, decoded);
  standardHTTPErrors(line.text);
  return line;
}

}  // namespace

std::vector<SaidLine> saidLines(std::string_view output, std::string_view url) {
  auto decodedURL = base::percentDecode(url);
  const std::string decoded = decodedURL.ok() && decodedURL.value() != url ? decodedURL.value() : "";
  std::vector<SaidLine> said;
  bool afterError = false;  // the line before was an error's, where yt-dlp's own lines may follow
  for (std::string_view line : base::splitLines(output, base::LineEnd::kLFOrCRLF)) {
    const bool follows = afterError;
    afterError = false;
    if (line.starts_with(kError)) {
      said.push_back(cleaned(SaidLine::Kind::kError, line.substr(kError.size()), url, decoded));
      afterError = true;
    } else if (line.starts_with(kWarning)) {
      SaidLine warning = cleaned(SaidLine::Kind::kWarning, line.substr(kWarning.size()), url, decoded);
      // The generic extractor's warnings say only that no extractor knows the page.
      if (!warning.extractor.empty() && warning.extractor != "generic") said.push_back(std::move(warning));
    } else if (line.starts_with("[download] ") && line.rfind(kSkipped) != std::string_view::npos) {
      said.push_back({SaidLine::Kind::kSkipped, "download", std::string(line.substr(line.rfind(kSkipped)))});
    } else if (follows) {
      for (std::string_view own : kGeoLines) {
        if (!line.starts_with(own)) continue;
        said.push_back({SaidLine::Kind::kError, "", std::string(line)});
        afterError = true;
      }
    }
  }
  return said;
}

bool passedOverAsLive(std::string_view output) {
  const std::string note = std::string(kSkipped) + std::string(kNotLiveFilter) + ")";
  for (const SaidLine& line : saidLines(output, ""))
    if (line.kind == SaidLine::Kind::kSkipped && line.text.starts_with(note)) return true;
  return false;
}

}  // namespace ytdlp
