/*
 * Drives jobs::downloadAudio from start to end and compares three results: the returned path, size
 * or error, the lines logged, and the files left in the job's temporary directory. Many tests run
 * a fake yt-dlp whose URL is a script for its runs, so a failure at a chosen step can be staged.
 * One pipeline test uses the installed yt-dlp and ffmpeg against a local server, and skips itself
 * where they are missing. Environment variables and the working directory belong to the whole
 * process, so they are changed through scoped objects that must outlive the download.
 */
#include "jobs/audio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>

#include "helpers.hpp"
#include "jobs/job_files.hpp"
#include "sys/exec.hpp"
#include "test_server.hpp"
#include "tools/tool_dir.hpp"

namespace {

using testing_support::exists;
using testing_support::fixturesDir;
using testing_support::LogCapture;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

// One scripted download. In `url` the text before the bar tells the fake what its first run does
// and the text after it the second: "fake:exit=1|webm=2000" has the first exit with status 1 and
// the second leave 2000 bytes of WebM. `left` omits the other job's file, which the loop adds to
// each case.
struct AudioCase {
  const char* name;
  std::string url;
  bool ok;
  std::string error;           // the message on failure
  std::string log;             // the lines logged, without date and time
  std::vector<std::string> left;  // what stays in the temporary directory
  int64_t size = 0;            // of the audio file on success
};

// The sizes sit on both sides of each strategy's limit: the first takes 1001 bytes and refuses
// 1000, while the second takes 1000 and refuses 999. Where the second run leaves two files, the
// first by name is the one taken, so m4a wins over mp3, and mp3 over webm.
TEST(DownloadAudio, Strategies) {
  // The line the fake prints in each run. As they differ, a failure text shows whose output it
  // quotes: a failing second run quotes out2, while the cases that end with no audio file expect
  // out1.
  const std::string out1 = "strategy 1 output <&>\n", out2 = "strategy 2 output <&>\n";
  AudioCase cases[] = {
      {"mp3 via ffmpeg", "fake:mp3=5000|none", true, "", "Strategy 1 (mp3 via ffmpeg): OK, 5000 bytes\n", {"quilmo_j.mp3"}, 5000},
      {"first run leaves other files too", "fake:mp3=1001,webm=7|none", true, "",
       "Strategy 1 (mp3 via ffmpeg): OK, 1001 bytes\n", {"quilmo_j.mp3", "quilmo_j.webm"}, 1001},
      {"1000 bytes refused by the first, taken by the second", "fake:mp3=1000|mp3=1000", true, "",
       "Strategy 1 failed (likely no ffmpeg): <nil>\nStrategy 2: OK (already mp3)\n", {"quilmo_j.mp3"}, 1000},
      {"native webm renamed", "fake:exit=1|webm=2000", true, "",
       "Strategy 1 failed (likely no ffmpeg): exit status 1\nStrategy 2 (native .webm -> .mp3): OK\n", {"quilmo_j.mp3"}, 2000},
      {"m4a sorts before mp3 and replaces it", "fake:exit=1|m4a=2000,mp3=3000", true, "",
       "Strategy 1 failed (likely no ffmpeg): exit status 1\nStrategy 2 (native .m4a -> .mp3): OK\n", {"quilmo_j.mp3"}, 2000},
      {"mp3 sorts before webm, which stays", "fake:exit=1|mp3=3000,webm=2000", true, "",
       "Strategy 1 failed (likely no ffmpeg): exit status 1\nStrategy 2: OK (already mp3)\n",
       {"quilmo_j.mp3", "quilmo_j.webm"}, 3000},
      {"first run killed", "fake:kill|opus=1500", true, "",
       "Strategy 1 failed (likely no ffmpeg): signal: killed\nStrategy 2 (native .opus -> .mp3): OK\n", {"quilmo_j.mp3"}, 1500},
      {"first run's small file is cleaned away", "fake:mp3=10|none", false,
       "no audio file found after download: " + out1,
       "Strategy 1 failed (likely no ffmpeg): <nil>\n", {}},
      {"second run fails", "fake:exit=1|webm=9,exit=2", false, "yt-dlp failed: exit status 2\n" + out2,
       "Strategy 1 failed (likely no ffmpeg): exit status 1\n", {"quilmo_j.webm"}},
      {"second run killed", "fake:exit=1|kill", false, "yt-dlp failed: signal: killed\n" + out2,
       "Strategy 1 failed (likely no ffmpeg): exit status 1\n", {}},
      {"too small after the second", "fake:exit=1|m4a=999,webm=5000", false, "downloaded file too small or missing",
       "Strategy 1 failed (likely no ffmpeg): exit status 1\nStrategy 2 (native .m4a -> .mp3): OK\n",
       {"quilmo_j.mp3", "quilmo_j.webm"}},
      {"exactly 999 bytes of mp3", "fake:exit=1|mp3=999", false, "downloaded file too small or missing",
       "Strategy 1 failed (likely no ffmpeg): exit status 1\nStrategy 2: OK (already mp3)\n", {"quilmo_j.mp3"}},
      {"progress and warnings kept out of the texts", "fake:progress=3,says=nsigwarn,forged,mp3=10|none", false,
       "no audio file found after download: " + out1 +
           "[download] Download completed\n[download] Destination: qrp0 d finished 1 100 NA 1 NA qrp0\n",
       "Strategy 1 failed (likely no ffmpeg): <nil>\n", {}},
      {"a live stream is passed over and not tried again", "fake:live|webm=5000", false,
       "no audio file found after download: " + out1 +
           "[download] Live now! does not pass filter (!is_live & live_status!=?is_upcoming), skipping ..\n",
       "Strategy 1 failed (likely no ffmpeg): <nil>\n", {}},
      {"a URL that looks like an option", "--fake:mp3=4000|none", true, "", "Strategy 1 (mp3 via ffmpeg): OK, 4000 bytes\n",
       {"quilmo_j.mp3"}, 4000},
  };
  const std::string tool = fixturesDir() + "/fake-yt-dlp";
  for (const AudioCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a file left by one cannot be found by the next.
    TempDir tmp;
    const jobs::JobFiles files(tmp.path());
    // Left by an earlier run of the same job (one the helper's end cut short): cleaned. Another
    // job's file: untouched.
    writeFile(tmp.file("quilmo_j.old"), "stale");
    // Here a tilde follows the job's ID instead of a dot, so cleaning that matched just
    // "quilmo_j." would leave this file behind and fail the listing below.
    writeFile(tmp.file("quilmo_j~.mp3"), "an encoder's MP3 cut short");
    // This name also begins with "quilmo_j", so cleaning by the bare prefix would delete another
    // job's file.
    writeFile(tmp.file("quilmo_jx.mp3"), "other job");
    LogCapture log;
    auto got = jobs::downloadAudio(tool, c.url, files.paths("j"));
    // An ASSERT returns from the whole test, so a case with the wrong outcome also stops those
    // after it. The message shows the path after an unexpected success and the error after an
    // unexpected failure.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? got.value().path : got.status().message());
    if (c.ok) {
      EXPECT_EQ(got.value().path, tmp.file("quilmo_j.mp3"));
      // The size on disk and the size reported are checked separately, since the second could be
      // stale or counted before a rename. The cast matches file_size's unsigned type.
      EXPECT_EQ(std::filesystem::file_size(got.value().path), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(got.value().size, c.size);
    } else {
      EXPECT_EQ(got.status().message(), c.error);
    }
    EXPECT_EQ(log.messages(), c.log);
    std::vector<std::string> left = c.left;
    left.push_back("quilmo_jx.mp3");
    // The expected list must be in name order to equal the listing. A dot sorts before "x", so
    // quilmo_j.webm comes ahead of quilmo_jx.mp3. The two stale files are in no expected list, so
    // they must be gone even when the download fails.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(testing_support::listDir(tmp.path()), left);
  }
}

TEST(DownloadAudio, ArgumentListsAndLiteralDirectoryNames) {
  TempDir root, args;
  // Pattern characters and a template field in the temporary directory's name are taken literally.
  const std::string tmp = root.file("t[1]*?%(id)s");
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  writeFile(tmp + "/quilmo_a_b.old", "stale");
  const jobs::JobFiles files(tmp);
  // The fake writes the arguments of each run into this directory as run1 and run2, each argument
  // in brackets, which keeps their boundaries visible.
  ScopedEnv argsDir("FAKE_ARGS_DIR", args.path().c_str());
  LogCapture log;
  // The slash in the job's ID must not act as a path separator: the files are named quilmo_a_b,
  // directly in the temporary directory.
  auto got = jobs::downloadAudio(fixturesDir() + "/fake-yt-dlp", "fake:exit=1|webm=1200", files.paths("a/b"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value().path, tmp + "/quilmo_a_b.mp3");
  EXPECT_EQ(testing_support::listDir(tmp), std::vector<std::string>{"quilmo_a_b.mp3"});
  // yt-dlp expands %(...)s in its output template, so the percent sign in the directory's name has
  // to arrive doubled, while the one in %(ext)s stays single to be filled in. Brackets, star and
  // question mark mean nothing there and pass unchanged.
  const std::string tmpl = root.file("t[1]*?%%(id)s") + "/quilmo_a_b.%(ext)s";
  // Each run's own mark, fresh for it.
  auto progress = [](const std::string& run) {
    // "[download:" is 10 characters long, so `at` is where the mark begins, and the mark runs to
    // the next space. The expected text is then built with that mark in four places, so the
    // comparison also proves that the run used one mark at the start and end of both templates.
    const size_t at = run.find("[download:") + 10;
    const std::string mark = run.substr(at, run.find(' ', at) - at);
    return "[--newline][--progress][--progress-template][download:" + mark +
           " d %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s"
           " %(progress.total_bytes_estimate)s %(progress.speed)s %(progress.eta)s " + mark +
           "][--progress-template][postprocess:" + mark + " p %(progress.status)s %(progress.postprocessor)s " + mark +
           "][--match-filters][!is_live & live_status!=?is_upcoming]";
  };
  const std::string run1 = testing_support::readFile(args.file("run1")), run2 = testing_support::readFile(args.file("run2"));
  // The first run has yt-dlp extract and encode an MP3; the second takes the best audio as it
  // comes. In both, "--" stands before the URL, so that one beginning with a dash is not read as
  // an option.
  EXPECT_EQ(run1, "[-x][--audio-format][mp3][--audio-quality][5][--no-playlist][--ignore-config]" + progress(run1) +
                      "[-o][" + tmpl + "][--][fake:exit=1|webm=1200]");
  EXPECT_EQ(run2, "[-f][bestaudio][--no-playlist][--ignore-config]" + progress(run2) + "[-o][" + tmpl +
                      "][--][fake:exit=1|webm=1200]");
  // The mark is the one thing that varies in this text, so unequal texts mean unequal marks.
  EXPECT_NE(progress(run1), progress(run2));
}

// A RAII change of the working directory, where yt-dlp looks for a yt-dlp.conf.
struct InDirectory {
  // The old directory is saved in the initialiser list, before the body changes it; the destructor
  // goes back there however the test ends.
  explicit InDirectory(const std::string& dir) : before(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(before); }
  std::filesystem::path before;
};

// The configuration names a download archive, which would record the video in the first round and
// make yt-dlp skip it in the second. Succeeding twice with the same URL therefore shows that the
// file was not used.
TEST(DownloadAudio, TheUsersConfigurationIsNotRead) {
  TempDir tmp, config, work;
  const jobs::JobFiles files(tmp.path());
  // yt-dlp looks for yt-dlp/config under this directory, so the test supplies its own user
  // configuration and leaves the real one alone.
  ScopedEnv home("XDG_CONFIG_HOME", config.path().c_str());
  std::filesystem::create_directory(config.file("yt-dlp"));
  writeFile(config.file("yt-dlp/config"), "--download-archive " + config.file("archive") + "\n");
  writeFile(work.file("yt-dlp.conf"), "-f worst\n");
  // Declared after `work`, so it is destroyed first: the process leaves the directory before
  // TempDir's own destructor runs.
  InDirectory in(work.path());
  LogCapture log;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto got = jobs::downloadAudio(fixturesDir() + "/fake-yt-dlp", "fake:mp3=5000|none", files.paths("c"));
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value().size, 5000);
  }
}

TEST(DownloadAudio, ProgressShownOnTheJob) {
  TempDir tmp;
  const jobs::JobFiles files(tmp.path());
  LogCapture log;
  jobs::JobRegistry registry;
  jobs::RunningJob job(registry, "progress-shown", "t");
  // The empty braces pass a default tool environment, and the job's address is what lets the
  // download report its progress.
  auto got = jobs::downloadAudio(fixturesDir() + "/fake-yt-dlp", "fake:progress=4,convert,mp3=5000|none", files.paths("progress-shown"),
                                 {}, &job);
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::vector<jobs::JobProgress> seen = registry.progress("progress-shown");
  ASSERT_EQ(seen.size(), 1u);
  // The phase has moved on to converting, yet the figures of the finished download are still
  // there: the total of 4000 bytes, 100 percent and the last speed, with no time remaining.
  EXPECT_EQ(jobs::phaseName(seen[0].phase), "converting");
  EXPECT_EQ(seen[0].download.total, 4000);
  EXPECT_FALSE(seen[0].download.totalEstimated);
  EXPECT_EQ(seen[0].download.percent, 100);
  EXPECT_EQ(seen[0].download.speed, 1501);
  EXPECT_FALSE(seen[0].download.eta.has_value());
}

TEST(DownloadAudio, ToolMissingFromPath) {
  TempDir tmp;
  const jobs::JobFiles files(tmp.path());
  // PATH holds just an empty directory, and the tool is given as a bare name, so the lookup fails
  // before any process starts and the URL is never contacted.
  ScopedEnv path("PATH", tmp.path().c_str());
  LogCapture log;
  auto got = jobs::downloadAudio("yt-dlp", "https://example.invalid/v", files.paths(""));
  ASSERT_FALSE(got.ok());
  const std::string err = "exec: \"yt-dlp\": executable file not found in $PATH";
  // The same lookup error shows up twice: the first strategy's goes to the log and the second's to
  // the caller. The newline separates it from the tool's output, which is empty here.
  EXPECT_EQ(got.status().message(), "yt-dlp failed: " + err + "\n");
  EXPECT_EQ(log.messages(), "Strategy 1 failed (likely no ffmpeg): " + err + "\n");
}

TEST(DownloadAudio, EmptyJobID) {
  TempDir tmp;
  const jobs::JobFiles files(tmp.path());
  LogCapture log;
  auto got = jobs::downloadAudio(fixturesDir() + "/fake-yt-dlp", "fake:mp3=2000|none", files.paths(""));
  ASSERT_TRUE(got.ok());
  // An empty ID still gives a usable name, with the extension straight after the underscore.
  EXPECT_EQ(got.value().path, tmp.file("quilmo_.mp3"));
}

// The lines the fake prints for a flood of `fragments` (its "flood" mode), as yt-dlp prints
// them for fragments that answer 500 with a long reason phrase.
std::string retryLine(const std::string& reason, int fragment, int count) {
  return "[download] Got error: HTTP Error 500: " + reason + ". Retrying fragment " + std::to_string(fragment) + " (" +
         std::to_string(count) + "/10)...\n";
}

// A site that answers every fragment 500 with a long reason makes yt-dlp print it at every retry:
// the job keeps the run's head and its tail, with the error, and its memory stays bounded.
TEST(DownloadAudio, AFloodOfOutputKeepsItsHeadAndItsTail) {
  // With 60,000 characters in each of 250 × 10 retry lines, one run prints about 150 MB, far above
  // the memory limit checked at the end.
  const std::string reason(60000, 'r');
  // The carriage return is part of the line and does not end it, so the kept tail must reach back
  // to "ERROR: ".
  const std::string error = "ERROR: \r[download] Got error: HTTP Error 500: " + reason + ". Giving up after 10 retries\n";
  const int fragments = 250;
  // Counts what the fake is expected to print, because the kept text states exactly how many bytes
  // were left out.
  uint64_t written = 0;  // by the second run
  for (int f = 1; f <= fragments; ++f) {
    for (int c = 1; c <= 10; ++c) written += retryLine(reason, f, c).size();
    // The last fragment has no such line: the run gives up there with the error instead.
    if (f < fragments) written += ("[download] Skipping fragment " + std::to_string(f) + " ...\n").size();
  }
  const std::string head = "strategy 2 output <&>\n" + retryLine(reason, 1, 1);
  // 22 is the length of "strategy 2 output <&>\n", which the loop did not count, nor did it count
  // the final error.
  written += 22 + error.size();
  // The head ends after the first whole retry line; the tail is the error line alone.
  const std::string kept =
      head + "[... " + std::to_string(written - head.size() - error.size()) + " bytes of output left out ...]\n" + error;

  TempDir tmp, results;
  const jobs::JobFiles files(tmp.path());
  LogCapture log;
  // Both texts leave the measured closure through files, so the checks below do not depend on
  // variables changed inside it.
  const long grew = testing_support::peakGrowthKiB([&] {
    ytdlp::RunOutputs outputs;
    auto got = jobs::downloadAudio(fixturesDir() + "/fake-yt-dlp", "fake:flood=250|flood=250", files.paths("j"), {}, nullptr, &outputs);
    writeFile(results.file("error"), got.ok() ? "succeeded" : got.status().message());
    writeFile(results.file("second"), outputs.second);
  });
  // Compared with == inside EXPECT_TRUE because each text is about 120 KB: EXPECT_EQ would print
  // both in full, while this shows the first 200 characters.
  EXPECT_TRUE(testing_support::readFile(results.file("error")) == "yt-dlp failed: exit status 1\n" + kept)
      << testing_support::readFile(results.file("error")).substr(0, 200);
  EXPECT_TRUE(testing_support::readFile(results.file("second")) == kept);
  EXPECT_EQ(log.messages(), "Strategy 1 failed (likely no ffmpeg): exit status 1\n");
  if (testing_support::peakMemoryMeasurable()) {
    EXPECT_GE(grew, 0);
    // Both runs together print about 300 MB. Holding even one run's output whole would take some
    // 150 MB and break the 32 MiB limit.
    EXPECT_LT(grew, 32 * 1024) << "KiB, for " << 2 * written << " bytes of output";
  }
}

}  // namespace

namespace {

using testing_support::readFile;
using testing_support::SeenRequest;
using testing_support::TestServer;

// Three seconds of tone, made by Debian's ffmpeg into `dir` as `name` with `encode`.
std::string makeTone(const TempDir& dir, const std::string& name, std::vector<std::string> encode) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
  // ffmpeg applies options to the file named after them, so the encoder's options go between the
  // input and the output name.
  argv.insert(argv.end(), encode.begin(), encode.end());
  argv.push_back(dir.file(name));
  auto run = sys::runCombined(argv);
  EXPECT_TRUE(run.status.ok()) << run.output;
  return readFile(dir.file(name));
}

// What ffprobe says of an MP3: codec, sample rate, channels, duration.
std::string probe(const std::string& path) {
  // The stream's fields come on one line and the duration on the next, as in "mp3,48000,1"
  // followed by "3.0...". Callers split the text at the first newline.
  auto run = sys::runCombined({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=codec_name,sample_rate,channels:format=duration", "-of", "csv=p=0", path});
  return run.output;
}

bool realTools() { return sys::isExecutable("/usr/bin/yt-dlp") && sys::isExecutable("/usr/bin/ffmpeg"); }

// Real yt-dlp (generic extractor on a direct address) and real ffmpeg against a local server.
TEST(DownloadAudioPipeline, RealToolsMakeTheMP3WhileDownloading) {
  if (!realTools()) GTEST_SKIP() << "no yt-dlp or ffmpeg package here";
  TempDir media;
  std::map<std::string, std::string> files{
      {"/tone.webm", makeTone(media, "tone.webm", {"-c:a", "libopus"})},
      {"/tone.m4a", makeTone(media, "tone.m4a", {"-c:a", "aac", "-movflags", "+faststart"})},
      {"/late.mp4", makeTone(media, "late.mp4", {"-c:a", "aac"})},  // its index (moov) last
  };
  std::mutex mutex;
  // GETs served so far for each path. The server's handler writes it and the test reads it, so
  // both take `mutex`; `files` needs no lock because it does not change once the server runs.
  std::map<std::string, int> gets;
  TestServer site([&](const SeenRequest& req, int fd, TestServer&) {
    auto it = files.find(req.target);
    if (it == files.end()) {
      TestServer::send(fd, TestServer::reply(404, "no such file\n"));
      return true;
    }
    // HEAD requests are answered with an empty body and not counted, so the count below covers
    // real fetches alone.
    if (req.method == "GET") {
      std::lock_guard<std::mutex> lock(mutex);
      ++gets[req.target];
    }
    TestServer::send(fd, TestServer::reply(200, req.method == "HEAD" ? "" : it->second, {"Content-Type: audio/mp4"}));
    return true;
  });
  struct Case {
    const char* name;
    std::string path;
    bool withFFmpeg;
    std::string log;  // the strategy lines, sizes left out
  } cases[] = {
      {"Opus/WebM through the pipeline", "/tone.webm", true, "Strategy 1 (mp3 via ffmpeg): OK"},
      {"M4A through the pipeline", "/tone.m4a", true, "Strategy 1 (mp3 via ffmpeg): OK"},
      {"index last: encoded from the kept file", "/late.mp4", true, "Strategy 1 (mp3 via ffmpeg): OK"},
      {"no ffmpeg of the helper's: yt-dlp's post-processor", "/tone.webm", false, "Strategy 1 (mp3 via ffmpeg): OK"},
  };
  std::map<std::string, std::string> made;  // case: what ffprobe says of its MP3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    jobs::JobFiles jobFiles(tmp.path());
    tools::ToolEnvironment env = tools::toolEnvironment(tmp.path());
    // The helper's ffmpeg: Debian's, run through a wrapper that leaves a mark.
    const std::string mark = tmp.file("ran"), wrapper = media.file("ffmpeg-wrapper");
    // Rewritten for each case, because the path of the mark lies in that case's own directory.
    // Mode 0755 lets it be run as a program.
    testing_support::writeFile(wrapper, "#!/bin/sh\n: > '" + mark + "'\nexec /usr/bin/ffmpeg \"$@\"\n", 0755);
    env.media.ffmpeg = c.withFFmpeg ? wrapper : "";
    LogCapture log;
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The counts add up over the cases, and /tone.webm is fetched by two of them, so each case
      // compares with the count at its start.
      before = gets[c.path];
    }
    auto got = jobs::downloadAudio("/usr/bin/yt-dlp", site.url(c.path), jobFiles.paths("r"), env);
    ASSERT_TRUE(got.ok()) << got.status().message() << log.messages();
    std::string lines = log.messages();
    // Cuts the log at its last comma, dropping ", N bytes", since the size depends on the encoder.
    // A line from a second strategy would remain and fail the comparison.
    EXPECT_EQ(lines.substr(0, lines.rfind(", ")), c.log) << lines;
    // The file "ran" shows which ffmpeg did the work: it must be there when the wrapper was
    // offered and absent when the path was empty. No kept stream or partial file may remain in
    // either case.
    EXPECT_EQ(testing_support::listDir(tmp.path()), (c.withFFmpeg ? std::vector<std::string>{"quilmo_r.mp3", "ran"}
                                                                   : std::vector<std::string>{"quilmo_r.mp3"}));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // One run: its generic extractor GETs the head, then downloads; none more for the kept file.
      EXPECT_EQ(gets[c.path] - before, 2);
    }
    const std::string probed = probe(got.value().path);
    EXPECT_THAT(probed, ::testing::StartsWith("mp3,")) << probed;
    // The duration starts after the first newline, and atof stops at the end of the number.
    const double seconds = std::atof(probed.substr(probed.find('\n') + 1).c_str());
    // The tolerance leaves room for two frames of padding: 2 × 1152 samples at 44,100 Hz is 0.052
    // s. A length 7.6 % too long would be off by about 0.23 s.
    EXPECT_NEAR(seconds, 3.0, 0.06) << probed;  // the Xing header read: no 7.6 % too long
    made[c.name] = probed;
  }
  // The same MP3 as yt-dlp's post-processor makes of the same input, within one frame (26 ms).
  const double pipe = std::atof(made["Opus/WebM through the pipeline"].substr(made["Opus/WebM through the pipeline"].find('\n') + 1).c_str());
  const double post = std::atof(made["no ffmpeg of the helper's: yt-dlp's post-processor"].substr(
      made["no ffmpeg of the helper's: yt-dlp's post-processor"].find('\n') + 1).c_str());
  // One frame at 44,100 Hz is 1152 / 44100 = 0.0261 s, just inside this limit.
  EXPECT_NEAR(pipe, post, 0.0262);
  auto format = [&](const char* name) { return made[name].substr(0, made[name].find('\n')); };
  // Opus decodes at 48 kHz, and the MP3 keeps that rate and the tone's single channel.
  EXPECT_EQ(format("Opus/WebM through the pipeline"), "mp3,48000,1");  // sample rate, channels
  EXPECT_EQ(format("Opus/WebM through the pipeline"), format("no ffmpeg of the helper's: yt-dlp's post-processor"));
}

}  // namespace

namespace {

// The pipeline with the fake ffmpeg: how each way its two processes end shows in the texts.
TEST(DownloadAudioPipeline, EachWayTheProcessesEnd) {
  struct Case {
    const char* name;
    const char* ffmpeg;  // FAKE_FFMPEG
    std::string url, log;
    int64_t size;
  } cases[] = {
      {"both end well", "", "fake:mp3=5000|none", "Strategy 1 (mp3 via ffmpeg): OK, 5000 bytes\n", 5000},
      {"yt-dlp fails mid-stream: its error, no encode", "", "fake:webm=3000,exit=1|webm=2000",
       "Strategy 1 failed (likely no ffmpeg): exit status 1\nStrategy 2 (native .webm -> .mp3): OK\n", 2000},
      {"ffmpeg dies mid-stream, and again on the kept file", "die", "fake:webm=5000|webm=2000",
       "Strategy 1 failed (likely no ffmpeg): ffmpeg: signal: killed\nStrategy 2 (native .webm -> .mp3): OK\n", 2000},
      {"ffmpeg cannot read it", "fail", "fake:webm=5000|webm=2000",
       "Strategy 1 failed (likely no ffmpeg): ffmpeg: exit status 1: %k: Invalid data found when processing input\n"
       "Strategy 2 (native .webm -> .mp3): OK\n", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp, args;
    jobs::JobFiles jobFiles(tmp.path());
    ScopedEnv mode("FAKE_FFMPEG", c.ffmpeg);
    ScopedEnv argsDir("FAKE_ARGS_DIR", args.path().c_str());
    tools::ToolEnvironment env;
    // With an ffmpeg set here, the first strategy encodes through the pipeline instead of leaving
    // that to yt-dlp.
    env.media = {fixturesDir() + "/fake-ffmpeg", fixturesDir() + "/fake-ffprobe"};
    LogCapture log;
    auto got = jobs::downloadAudio(fixturesDir() + "/fake-yt-dlp", c.url, jobFiles.paths("j"), env);
    // Each case succeeds, even where ffmpeg fails, because the second strategy renames the native
    // audio and needs no encoder. The size then tells whose file was returned: 5000 bytes from the
    // first, 2000 from the second.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value().size, c.size);
    std::string want = c.log;
    // The error names the kept stream file, whose directory does not exist yet when the table is
    // built, so %k holds its place until now. Texts without it stay as they are.
    if (size_t at = want.find("%k"); at != std::string::npos) want.replace(at, 2, tmp.file("quilmo_j.stream"));
    EXPECT_EQ(log.messages(), want);
    // The kept stream must be gone too, whichever process failed.
    EXPECT_EQ(testing_support::listDir(tmp.path()), std::vector<std::string>{"quilmo_j.mp3"});
    // "[-f][ba/b]" is exactly 10 characters. The pipeline asks yt-dlp for plain audio where the
    // run without an ffmpeg of its own begins with "[-x]".
    EXPECT_EQ(testing_support::readFile(args.file("run1")).substr(0, 10), "[-f][ba/b]");  // one strategy-1 run
  }
}

}  // namespace
