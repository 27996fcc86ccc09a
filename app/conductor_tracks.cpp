// The controller's backing tracks, playback, recording, takes and transfers.
// Not built yet: every handler only says so in the log file.
#include "app/conductor.h"
#include "common/logging.h"

namespace quvo::app {

namespace {

void NotAvailable(const char* handler) {
  quvo::logging::Log(quvo::logging::Warning, std::string("Conductor::") + handler + " - not available yet", FILLOG);
}

}  // namespace

void Conductor::OnAddBackingTracks(int, quvo::bridge::BackingTrackMap) { NotAvailable("OnAddBackingTracks()"); }
void Conductor::OnPlayTracks() { NotAvailable("OnPlayTracks()"); }
void Conductor::OnStopTracks() { NotAvailable("OnStopTracks()"); }
void Conductor::OnRecordTrack() { NotAvailable("OnRecordTrack()"); }
void Conductor::OnUploadTrack(std::string, int) { NotAvailable("OnUploadTrack()"); }
void Conductor::OnSetTrackVolume(int, float) { NotAvailable("OnSetTrackVolume()"); }
void Conductor::OnDeleteTake(int) { NotAvailable("OnDeleteTake()"); }
void Conductor::OnTrackRemovedFromMix(int) { NotAvailable("OnTrackRemovedFromMix()"); }
void Conductor::OnConversionOfRecordedFileComplete(std::string, int, int, float) {
  NotAvailable("OnConversionOfRecordedFileComplete()");
}
void Conductor::OnAllFilesEnded(bool) { NotAvailable("OnAllFilesEnded()"); }
void Conductor::OnFtpFileDownloaded(std::string, std::string) { NotAvailable("OnFtpFileDownloaded()"); }
void Conductor::OnFtpFileDownloadError(std::string, std::string) { NotAvailable("OnFtpFileDownloadError()"); }
void Conductor::OnFtpFileUploaded(std::string, std::string) { NotAvailable("OnFtpFileUploaded()"); }
void Conductor::OnFtpFileUploadError(std::string, std::string) { NotAvailable("OnFtpFileUploadError()"); }

void Conductor::LeaveTracks() {}

}  // namespace quvo::app
