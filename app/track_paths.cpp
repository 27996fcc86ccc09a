/*
 * Checks page texts before they become file names. Each track URL of a batch yields a plan holding
 * either its local path or the first refusal that applies. Take names are checked with their
 * ".opus" suffix stripped.
 */
#include "app/track_paths.h"

#include <set>

#include "audio_engine/file_output.h"
#include "bridge/text_formats.h"
#include "transfer/downloader.h"
#include "transfer/ftp_job_handler.h"

namespace quvo::app {
namespace {

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
bool HoldsLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

const char kOpusSuffix[] = ".opus";

}  // namespace

std::vector<TrackDownloadPlan> PlanTrackDownloads(const std::string& musicFolder,
                                                  const std::vector<std::string>& clientUrls) {
  std::vector<TrackDownloadPlan> plans;
  // Holds the names accepted earlier in this batch; refused names never reach the insert, because
  // it is the last test.
  std::set<std::string> names;
  for (const std::string& url : clientUrls) {
    TrackDownloadPlan plan{url, "", ""};
    const std::string name = utilities::Downloader::LocalName(url);
    if (url.empty()) {
      plan.refusal = "the track path is empty";
    } else if (HoldsLineBreakOrNul(url)) {
      plan.refusal = "the track path holds CR, LF or NUL";
    } else if (url.find_first_of("/\\") == std::string::npos) {
      plan.refusal = "the track path has no folder separator";
    } else if (!utilities::IsPlainFileName(name)) {
      plan.refusal = "the track path does not end in a file name";
    } else if (mixer::FileOutput::IsTakeFileName(name)) {
      // Tracks and takes share the music folder: such a track would
      // overwrite a take, or be overwritten by one.
      plan.refusal = "the track's file name is that of a take";
    } else if (!names.insert(name).second) {
      plan.refusal = "another track of the batch has the same file name";
    } else {
      plan.localPath = musicFolder + "/" + name;
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::string UploadNameRefusal(const std::string& remoteName) {
  std::string pageName = remoteName;
  // sizeof counts the terminator, so suffix is 5: "song.opus" becomes "song", while ".opus" alone
  // becomes empty and is refused.
  const size_t suffix = sizeof(kOpusSuffix) - 1;
  if (pageName.size() >= suffix && pageName.compare(pageName.size() - suffix, suffix, kOpusSuffix) == 0)
    pageName.resize(pageName.size() - suffix);
  if (pageName.empty() || pageName == "." || pageName == "..") return "the take's name is empty, \".\" or \"..\"";
  if (HoldsLineBreakOrNul(pageName)) return "the take's name holds CR, LF or NUL";
  if (!utilities::IsPlainFileName(remoteName)) return "the take's name holds a folder separator";
  return "";
}

std::string QuotedForLog(const std::string& text) { return "\"" + bridge::EscapeJsonText(text) + "\""; }

}  // namespace quvo::app
