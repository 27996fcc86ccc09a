#pragma once
// Page texts that become file names: the FTP paths of a batch of backing
// tracks (downloaded into the music folder) and the names takes are
// uploaded under. Pure functions; any thread.
#include <string>
#include <vector>

namespace quvo::app {

// One track of a batch: where it is written, or why it is refused.
struct TrackDownloadPlan {
  std::string clientUrl;
  std::string localPath;  // musicFolder "/" the URL's last name; empty when refused
  std::string refusal;    // empty when accepted
  bool accepted() const { return refusal.empty(); }
};

// The local file of every track, in the given order. The last name of a
// URL is its text after the last '/' or '\' (the name the download writes),
// so a '\' never makes a second file name; it is joined to the folder with
// "/". Refused: an empty URL, one holding CR, LF or NUL, one without a
// separator, one whose last name is empty, "." or "..", one whose last name
// is that of a take (take_<n>.pcm or take_<n>.opus, which the recorder
// writes in the same folder), and a track whose file another track of the
// batch already writes.
std::vector<TrackDownloadPlan> PlanTrackDownloads(const std::string& musicFolder,
                                                  const std::vector<std::string>& clientUrls);

// Why an upload's remote name (the page's name with ".opus" appended) is
// refused, or "" when it names one file in the upload folders: the page's
// part must not be empty, "." or "..", nor hold '/', '\', CR, LF or NUL.
std::string UploadNameRefusal(const std::string& remoteName);

// The text quoted for a log line: control characters escaped, so a refused
// text cannot forge a line of the log.
std::string QuotedForLog(const std::string& text);

}  // namespace quvo::app
