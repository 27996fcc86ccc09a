// The controller's backing tracks, playback, recording, takes and transfers:
// one batch of tracks per session, downloaded into the music folder and
// played as file inputs of the mixer; takes recorded, converted, deleted,
// uploaded, removed from the mix and given volumes.
//
// Page commands run on the main thread; the mixer reports on its reader and
// writer threads, the transfer jobs on their own threads. transferLock_ is
// held only around the records (copied out before use), never across a call
// into the mixer, the bridge, the logger or a transfer start.
#include <list>
#include <sstream>

#include "app/conductor.h"
#include "app/track_paths.h"
#include "audio_engine/file_input.h"
#include "audio_engine/mixer.h"
#include "bridge/websocket_interface.h"
#include "common/logging.h"
#include "common/utilities.h"
#include "transfer/ftp_transfer.h"

namespace quvo::app {

using quvo::logging::Error;
using quvo::logging::Info;
using quvo::logging::Log;
using quvo::logging::Warning;
using quvo::utilities::IntToString;

namespace {

// The folders of the FTP server a take is stored in, then moved to.
const char kUploadTempFolder[] = "temptracks/temp";
const char kUploadFolder[] = "temptracks";

std::string TakePayload(int takeId) { return "{ \"takeId\":" + IntToString(takeId) + " }"; }

}  // namespace

// The reports of one batch's download job, marked with the batch's
// generation: what an earlier batch's job still says is recognised and
// dropped. Job thread.
class Conductor::TrackDownloadReports : public quvo::utilities::FtpDownloadObserver {
 public:
  TrackDownloadReports(Conductor* conductor, uint64_t generation) : conductor_(conductor), generation_(generation) {}
  void OnFtpFileDownloaded(std::string remotePath, std::string localPath) override {
    conductor_->OnTrackDownloaded(generation_, remotePath, localPath);
  }
  void OnFtpFileDownloadError(std::string remotePath, std::string message) override {
    conductor_->OnTrackDownloadError(generation_, remotePath);
  }

 private:
  Conductor* conductor_;
  const uint64_t generation_;
};

// The reports of one take upload's job: the take they name is the one this
// job sends, whatever other uploads of the same name do. Job thread.
class Conductor::TakeUploadReports : public quvo::utilities::FtpUploadObserver {
 public:
  TakeUploadReports(Conductor* conductor, int takeId, std::string remoteName, uint64_t session)
      : takeId(takeId), remoteName(std::move(remoteName)), session(session), conductor_(conductor) {}
  void OnFtpFileUploaded(std::string localPath, std::string) override {
    conductor_->OnTakeUploadReport(*this, true, localPath);
  }
  void OnFtpFileUploadError(std::string localPath, std::string) override {
    conductor_->OnTakeUploadReport(*this, false, localPath);
  }

  const int takeId;
  const std::string remoteName;
  const uint64_t session;

 private:
  Conductor* conductor_;
};

void Conductor::SendProtocolMessage(const std::string& code, const std::string& payload) {
  if (webSocketInterface_) webSocketInterface_->SendJSONMessage("protocol", code, payload);
}

// ---- Backing tracks ----

void Conductor::OnAddBackingTracks(int, quvo::bridge::BackingTrackMap tracks) {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) {
    Log(Warning, "Conductor::OnAddBackingTracks() - No voice engine", FILLOG);
    return;
  }
  // Outside a session the batch would be fetched into a music folder that
  // the next session start empties, and would use up that session's one
  // batch: it is refused, and the page (told "downloading" by the bridge)
  // hears it.
  if (sessionState() != kInSession) {
    Log(Error, "Conductor::OnAddBackingTracks() - Not in a session; the backing tracks are refused", BTGERR);
    return;
  }
  // One batch per session. The page already heard "downloading" from the
  // bridge, so it is told that this one is dropped.
  if (backingTracksAdded_.load()) {
    Log(Warning, "Conductor::OnAddBackingTracks() - Tried to add more backing tracks", BTGERR);
    return;
  }
  backingTracksAdded_.store(true);

  // The records are filled before anything another thread can reach them.
  std::vector<std::string> urls;
  for (const auto& entry : tracks) urls.push_back(entry.first);
  const std::vector<TrackDownloadPlan> plans = PlanTrackDownloads(quvo::utilities::MusicFolder(), urls);
  std::list<std::string> downloads;
  size_t index = 0;
  for (auto& [url, track] : tracks) {
    const TrackDownloadPlan& plan = plans[index++];
    if (!plan.accepted() || !track) {
      // No mixer input and no download; the track stays counted, so the
      // batch never reports that all its tracks are there.
      Log(Info, "Conductor::OnAddBackingTracks() - Track " + QuotedForLog(url) + " refused: " + plan.refusal, FILLOG);
      Log(Error, "Conductor::OnAddBackingTracks() - Bad formattet Filepath", BTEDOW);
      continue;
    }
    track->localPath = plan.localPath;
    downloads.push_back(url);
    // The file does not exist yet: the input opens it when playback starts.
    if (quvo::mixer::FileInput* input = mixer->AddFileInput(plan.localPath, 1.0f)) {
      track->inputId = input->GetId();
      input->SetVolumePercent(track->gain);
    }
  }

  uint64_t generation = 0;
  {
    webrtc::WriteLockScoped lock(*transferLock_);
    generation = ++downloadGeneration_;
    pendingDownloads_ = static_cast<int>(tracks.size());
    backingTracks_ = std::move(tracks);
  }
  // The previous batch's job was stopped when its session was left, so its
  // reports object is no longer used.
  trackDownloadReports_ = std::make_shared<TrackDownloadReports>(this, generation);
  KeepTransferJob(
      quvo::utilities::StartDownload(std::move(downloads), quvo::utilities::MusicFolder(), trackDownloadReports_.get()));
}

void Conductor::OnFtpFileDownloaded(std::string remotePath, std::string localPath) {
  uint64_t generation = 0;
  {
    webrtc::ReadLockScoped lock(*transferLock_);
    generation = downloadGeneration_;
  }
  OnTrackDownloaded(generation, remotePath, localPath);
}

void Conductor::OnFtpFileDownloadError(std::string remotePath, std::string) {
  uint64_t generation = 0;
  {
    webrtc::ReadLockScoped lock(*transferLock_);
    generation = downloadGeneration_;
  }
  OnTrackDownloadError(generation, remotePath);
}

void Conductor::OnTrackDownloaded(uint64_t generation, const std::string& remotePath, const std::string& localPath) {
  bool current = false, found = false, all = false;
  int trackId = 0, inputId = 0;
  {
    webrtc::WriteLockScoped lock(*transferLock_);
    current = generation == downloadGeneration_;
    auto it = current ? backingTracks_.find(remotePath) : backingTracks_.end();
    if (it != backingTracks_.end() && it->second) {
      found = true;
      trackId = it->second->trackId;
      inputId = it->second->inputId;
      all = --pendingDownloads_ <= 0;
    }
  }
  if (!found) {
    // A report of a batch that was left (or of a track it never had).
    Log(Info, "Conductor::OnFtpFileDownloaded - Report of an earlier batch ignored: " + QuotedForLog(remotePath),
        FILLOG);
    return;
  }
  SendProtocolMessage(BTISWD, "{\"trackId\": " + IntToString(trackId) + ",\"inputId\": " + IntToString(inputId) + "}");
  Log(Info, "Conductor::OnFtpFileDownloaded - Remote filename: " + remotePath + ", local path: " + localPath, FILLOG);
  if (all) Log(Info, "Conductor::OnFtpFileDownloaded - All tracks are downloaded", BTISRD);
}

void Conductor::OnTrackDownloadError(uint64_t generation, const std::string& remotePath) {
  bool current = false;
  {
    webrtc::ReadLockScoped lock(*transferLock_);
    current = generation == downloadGeneration_;
  }
  if (!current) {
    Log(Info, "Conductor::OnFtpFileDownloadError() - Report of an earlier batch ignored: " + QuotedForLog(remotePath),
        FILLOG);
    return;
  }
  Log(Info, "Conductor::OnFtpFileDownloadError() - File '" + remotePath + "' could not be downloaded", BTEDOW);
}

void Conductor::LeaveTracks() {
  {
    webrtc::WriteLockScoped lock(*transferLock_);
    // Whatever the batch's job still reports belongs to an earlier batch,
    // and the take ids of running uploads to an earlier session.
    ++downloadGeneration_;
    ++takeSession_;
    backingTracks_.clear();
    pendingDownloads_ = 0;
  }
  backingTracksAdded_.store(false);

  // The batch's download stops now: the next session clears the music folder
  // and may fetch the same files, which this job must not write any more.
  // Uploads go on.
  std::vector<std::unique_ptr<quvo::utilities::FtpTransferJob>> downloads;
  {
    std::lock_guard<std::mutex> lock(transferJobsLock_);
    for (auto it = transferJobs_.begin(); it != transferJobs_.end();) {
      if ((*it)->isDownload()) {
        downloads.push_back(std::move(*it));
        it = transferJobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopped and joined outside the locks: a report in progress takes
  // transferLock_.
  downloads.clear();
  trackDownloadReports_.reset();
}

// ---- Playback and recording ----

void Conductor::OnPlayTracks() {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  if (!mixer->PlayAllFileInputs()) {
    Log(Error, "Conductor::OnPlayTracks() - Could not start playout of tracks", BTEPLS);
    return;
  }
  Log(Info, "Conductor::OnPlayTracks() - Tracks are playing.", FILLOG);
  SendProtocolMessage(BTISPL, "{\"songLength\":" + IntToString(mixer->GetLongestFileLength()) + "}");
}

void Conductor::OnRecordTrack() {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  if (audioDeviceFailed_.load()) {
    // Nothing would be captured: the take would be converted silence.
    Log(Error, "Conductor::OnRecordTrack() - No sound card is running, the take is not recorded", BTERES);
    return;
  }
  if (!mixer->StartRecording()) {
    Log(Info, "Conductor::OnRecordTrack() - Error starting track recording", BTERES);
    return;
  }
  Log(Info, "Conductor::OnRecordTrack() - Track recording has started.", BTISRS);
  // The backing tracks start with the recording.
  OnPlayTracks();
}

void Conductor::OnStopTracks() {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  Log(Info, "Conductor::OnStopTracks()", FILLOG);
  if (mixer->StopRecording()) {
    Log(Info, "Conductor::OnStopTracks() - Track recording and playing has stopped, converting...", BTISRT);
  } else {
    Log(Info, "Conductor::OnStopTracks() - Was not recording, only playing was stopped", BTISST);
  }
  mixer->StopAllFileInputs();
}

void Conductor::OnAllFilesEnded(bool recording) {
  Log(Info, "Conductor::OnAllFilesEnded() - The mixer stated that all files ended, informing websocket interface",
      BTISFE);
  if (!recording) Log(Info, "Conductor::OnAllFilesEnded() - Not recording, so playout of tracks is stopped", BTISST);
}

void Conductor::OnConversionOfRecordedFileComplete(std::string opusPath, int takeId, int inputId, float initialGain) {
  Log(Info, "Conductor::OnConversionOfRecordedFileComplete() - File '" + opusPath + "' was successfully created",
      FILLOG);
  std::ostringstream gain;
  gain << initialGain;
  SendProtocolMessage(BTISCD, "{ \"takeId\":" + IntToString(takeId) + ", \"inputId\": " + IntToString(inputId) +
                                  ",\"initialGain\":" + gain.str() + "}");
}

void Conductor::OnConversionOfRecordedFileFailed(int takeId) {
  // The page waits for the take otherwise.
  Log(Error, "Conductor::OnConversionOfRecordedFileFailed() - Take " + IntToString(takeId) + " could not be kept",
      BTGERR);
}

void Conductor::OnRecordingWriteFailed(int takeId) {
  // Heard while the musician still plays, not only at the stop.
  Log(Error, "Conductor::OnRecordingWriteFailed() - Take " + IntToString(takeId) +
                 " cannot be written to the disk (is it full?)", BTGERR);
}

// ---- Takes ----

void Conductor::OnDeleteTake(int takeId) {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  if (!mixer->DeleteRecordedTake(takeId)) {
    Log(Error, "Conductor::OnDeleteTake() - Take was not deleted", BTEDEL);
    return;
  }
  SendProtocolMessage(BTISDD, TakePayload(takeId));
  Log(Info, "Conductor::OnDeleteTake() - Take was deleted", FILLOG);
}

void Conductor::OnUploadTrack(std::string remoteFileName, int takeId) {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  Log(Info, "Conductor::OnUploadTrack() - Track upload stated.", BTISUG);
  // The name becomes part of two FTP commands and must stay inside the
  // upload folders.
  const std::string refusal = UploadNameRefusal(remoteFileName);
  if (!refusal.empty()) {
    Log(Error, "Conductor::OnUploadTrack() - Remote file name " + QuotedForLog(remoteFileName) + " refused: " + refusal,
        BTGERR);
    return;
  }
  // Only a converted take has a path: one still being recorded or
  // converted is refused like an unknown one.
  std::string localPath;
  if (!mixer->GetFilePathForTake(takeId, &localPath)) {
    Log(Error, "Conductor::OnUploadTrack() - takeId not found!", BTGERR);
    return;
  }
  // Recorded before the job starts, so that a fast upload finds it. The job
  // opens the take's file now: a later session's take of the same id and
  // name is never what it sends.
  TakeUploadReports* reports = nullptr;
  {
    webrtc::WriteLockScoped lock(*transferLock_);
    takeUploads_.push_back(std::make_shared<TakeUploadReports>(this, takeId, remoteFileName, takeSession_));
    reports = takeUploads_.back().get();
  }
  KeepTransferJob(quvo::utilities::StartUpload(kUploadTempFolder, kUploadFolder, remoteFileName, localPath, reports,
                                               false));
}

void Conductor::OnTakeUploadReport(const TakeUploadReports& upload, bool uploaded, const std::string& localPath) {
  bool current = false;
  {
    webrtc::ReadLockScoped lock(*transferLock_);
    current = upload.session == takeSession_;
  }
  const std::string take = "take " + IntToString(upload.takeId) + " as " + QuotedForLog(upload.remoteName);
  if (!current) {
    // Its take id may name another take by now.
    Log(Info, "Conductor::OnTakeUploadReport() - Report of an earlier session ignored: " + take +
                  (uploaded ? " was uploaded" : " was not uploaded"),
        FILLOG);
    return;
  }
  if (!uploaded) {
    Log(Error, "Conductor::OnFtpFileUploadError() - File '" + localPath + "' could not be uploaded (" + take + ")",
        BTGERR);
    return;
  }
  SendProtocolMessage(BTISUD, TakePayload(upload.takeId));
  Log(Info, "Conductor::OnFtpFileUploaded() - Track correctly uploaded.", FILLOG);
}

// Take uploads report to their own TakeUploadReports; a report that reaches
// the controller itself belongs to no take.
void Conductor::OnFtpFileUploaded(std::string, std::string) {
  Log(Error, "Conductor::OnFtpFileUploaded() - Could not find reference to take.", BTGERR);
}

void Conductor::OnFtpFileUploadError(std::string localPath, std::string) {
  Log(Info, "Conductor::OnFtpFileUploadError() - File '" + localPath + "' could not be uploaded", BTGERR);
}

// ---- The mix ----

void Conductor::OnTrackRemovedFromMix(int clientInputId) {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  if (!mixer->RemoveInput(clientInputId)) Log(Error, "Conductor::OnTrackRemovedFromMix() - Input was not removed", FILLOG);
}

void Conductor::OnSetTrackVolume(int inputId, float volume) {
  quvo::mixer::Mixer* mixer = GetMixer();
  if (!mixer) return;
  if (!mixer->SetInputVolume(inputId, volume)) Log(Warning, "Conductor::OnSetTrackVolume() - Level not set", FILLOG);
}

}  // namespace quvo::app
