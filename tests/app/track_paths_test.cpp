// The files a batch of backing tracks is written to and the names takes are
// uploaded under: what the page sends decides a path on this machine and an
// argument of an FTP command, so every odd form is in the tables.
#include <gtest/gtest.h>

#include "app/track_paths.h"
#include "transfer/downloader.h"

using quvo::app::PlanTrackDownloads;
using quvo::app::UploadNameRefusal;

namespace {

const std::string kMusic = "/home/u/.local/share/brindlemoor/Music";

struct TrackCase {
  std::string url;
  std::string localPath;  // empty: refused
};

}  // namespace

TEST(TrackPaths, TrackUrlTable) {
  const TrackCase cases[] = {
      {"songs/12/bass.opus", kMusic + "/bass.opus"},
      {"/bass.opus", kMusic + "/bass.opus"},
      {"songs\\12\\drums.opus", kMusic + "/drums.opus"},     // '\' is a separator, not part of the name
      {"songs/12\\keys.opus", kMusic + "/keys.opus"},
      {"songs\\12/vox.opus", kMusic + "/vox.opus"},
      {"lead.opus", ""},                                     // no separator
      {"", ""},
      {"a/..", ""},
      {"a/.", ""},
      {"a\\..", ""},
      {"songs/", ""},                                        // no file name
      {"songs/gtr.opus\r\nDELE x", ""},                      // CR LF would end the FTP command
      {"songs/\ngtr.opus", ""},
      {std::string("songs/gtr\0.opus", 15), ""},
      {"../up/../pad.opus", kMusic + "/pad.opus"},           // only the last name becomes a local path
      // The recorder's names, in the same folder: a track never writes a
      // take's file, nor a take a track's.
      {"/tracks/take_1.opus", ""},
      {"/tracks/take_1.pcm", ""},
      {"tracks\\take_27.pcm", ""},
      {"tracks/TAKE_3.Opus", ""},
      {"tracks/take_1.opus.bak", kMusic + "/take_1.opus.bak"},
      {"tracks/my_take_1.opus", kMusic + "/my_take_1.opus"},
      {"tracks/take_.opus", kMusic + "/take_.opus"},
      {"tracks/take_one.opus", kMusic + "/take_one.opus"},
      {"tracks/take_1.wav", kMusic + "/take_1.wav"},
  };
  for (const auto& c : cases) {
    auto plans = PlanTrackDownloads(kMusic, {c.url});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].clientUrl, c.url);
    EXPECT_EQ(plans[0].localPath, c.localPath) << c.url;
    EXPECT_EQ(plans[0].accepted(), !c.localPath.empty()) << c.url;
    EXPECT_EQ(plans[0].refusal.empty(), !c.localPath.empty()) << c.url;
    // The download job writes the same file the mixer input reads.
    if (plans[0].accepted()) {
      EXPECT_EQ(kMusic + "/" + quvo::utilities::Downloader::LocalName(c.url), plans[0].localPath);
    }
  }
}

// Two tracks of a batch that would write one file: the first (in batch
// order) keeps it, the other is refused; distinct names are all kept.
TEST(TrackPaths, OneFilePerTrackInABatch) {
  auto plans = PlanTrackDownloads(kMusic, {"a/bass.opus", "b/bass.opus", "c\\bass.opus", "b/drums.opus", "x/.."});
  ASSERT_EQ(plans.size(), 5u);
  EXPECT_EQ(plans[0].localPath, kMusic + "/bass.opus");
  EXPECT_FALSE(plans[1].accepted());
  EXPECT_FALSE(plans[2].accepted());
  EXPECT_EQ(plans[3].localPath, kMusic + "/drums.opus");
  EXPECT_FALSE(plans[4].accepted());
  EXPECT_TRUE(PlanTrackDownloads(kMusic, {}).empty());
}

TEST(TrackPaths, UploadNameTable) {
  const std::pair<std::string, bool> cases[] = {
      {"take-17.opus", true},
      {"My Song (take 2).opus", true},
      {"..x.opus", true},
      {"noSuffix", true},
      {".opus", false},          // the page sent ""
      {"..opus", false},         // "."
      {"...opus", false},        // ".."
      {"a/b.opus", false},
      {"..\\b.opus", false},
      {"../../etc/x.opus", false},
      {"x\r\nDELE y.opus", false},
      {"x\n.opus", false},
      {std::string("x\0y.opus", 8), false},
      {"", false},
      {"..", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(UploadNameRefusal(name).empty(), ok) << name;
}

TEST(TrackPaths, RefusedTextIsQuotedOnOneLogLine) {
  EXPECT_EQ(quvo::app::QuotedForLog("a/b.opus"), "\"a/b.opus\"");
  const std::string quoted = quvo::app::QuotedForLog("x\r\nFake record\"");
  EXPECT_EQ(quoted.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(quoted, "\"x\\r\\nFake record\\\"\"");
}
