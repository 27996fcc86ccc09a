/*
 * RecordingObserver stands in for the bridge's observer and turns each callback into one text
 * line, such as "OnDeleteTake(3)", kept under a mutex so a test thread can read, count and wait
 * for calls that the bridge thread makes. CapturedLog attaches a Boost.Log text sink to the global
 * core for its lifetime, writing each message into an in-memory stream with a 0x1E byte after it.
 * Records splits that stream and rewrites each entry as "Severity|message". Both wait helpers hand
 * a predicate and a timeout to WaitFor from the shared test support.
 */
#pragma once
// Helpers of the bridge tests: an observer that records every call as text,
// and a capture of the log records written while it exists.
#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/websocket_interface_observer.h"
#include "tests/support/test_support.h"

namespace bm::test {

// Only Add writes calls_, and every reader takes the same mutex, so tests may inspect the list
// while another thread is still adding to it.
class RecordingObserver : public quvo::bridge::WebSocketInterfaceObserver {
 public:
  // Always answers 0. The argument shows up only in the recorded text.
  int OnStartSession(int value) override {
    Add("OnStartSession(" + std::to_string(value) + ")");
    return 0;
  }
  void OnLeaveSession() override { Add("OnLeaveSession()"); }
  void OnLoginDataAvailable(const std::string& host, int port, int userId, std::string sessionId) override {
    Add("OnLoginDataAvailable(" + host + "," + std::to_string(port) + "," + std::to_string(userId) + "," +
        sessionId + ")");
  }
  void OnSetPeerVolume(int volume, int peerId) override {
    Add("OnSetPeerVolume(" + std::to_string(volume) + "," + std::to_string(peerId) + ")");
  }
  void OnSetLocalMonitorVolume(int volume) override { Add("OnSetLocalMonitorVolume(" + std::to_string(volume) + ")"); }
  void OnSoundcardChannelsSelected(int a, int b, int c, int d) override {
    Add("OnSoundcardChannelsSelected(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
        "," + std::to_string(d) + ")");
  }
  void OnShowDriverControlPanel() override { Add("OnShowDriverControlPanel()"); }
  // Records nothing. It hands back levelFirst and levelSecond, which is how a test sets the
  // numbers SendInputLevels sends, for example 12 and 34 give "VOLLVL:12,34".
  void GetInputLevels(int& first, int& second) override {
    first = levelFirst;
    second = levelSecond;
  }
  void OnDriverSelected(int index) override { Add("OnDriverSelected(" + std::to_string(index) + ")"); }
  void OnDisconnectFromPeer(int peerId) override { Add("OnDisconnectFromPeer(" + std::to_string(peerId) + ")"); }
  // Each entry becomes "key:clientUrl:gain=g:id=n", with entries joined by ";" in the map's
  // iteration order. An empty map gives "OnAddBackingTracks(5,[])".
  void OnAddBackingTracks(int songId, quvo::bridge::BackingTrackMap tracks) override {
    std::string text = "OnAddBackingTracks(" + std::to_string(songId) + ",[";
    bool first = true;
    for (const auto& [url, track] : tracks) {
      if (!first) text += ";";
      first = false;
      text += url + ":" + track->clientUrl + ":gain=" + std::to_string(track->gain) +
              ":id=" + std::to_string(track->trackId);
    }
    Add(text + "])");
  }
  void OnPlayTracks() override { Add("OnPlayTracks()"); }
  void OnStopTracks() override { Add("OnStopTracks()"); }
  void OnRecordTrack() override { Add("OnRecordTrack()"); }
  void OnUploadTrack(std::string name, int takeId) override {
    Add("OnUploadTrack(" + name + "," + std::to_string(takeId) + ")");
  }
  // %g prints the shortest form, so 0.5 gives "0.5" and 1 gives "1", where std::to_string would
  // give "0.500000".
  void OnSetTrackVolume(int inputId, float volume) override {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(volume));
    Add("OnSetTrackVolume(" + std::to_string(inputId) + "," + text + ")");
  }
  void OnDeleteTake(int takeId) override { Add("OnDeleteTake(" + std::to_string(takeId) + ")"); }
  void OnTrackRemovedFromMix(int id) override { Add("OnTrackRemovedFromMix(" + std::to_string(id) + ")"); }
  void OnSendLogReport(std::string sessionId, int userId, std::string reason) override {
    Add("OnSendLogReport(" + sessionId + "," + std::to_string(userId) + "," + reason + ")");
  }
  void OnResetAudioDevice() override { Add("OnResetAudioDevice()"); }

  // Returns a copy taken under the lock, so the caller can iterate it while more calls arrive.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Exact matches only. The bool adds 0 or 1 to the count.
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  size_t CountPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // rfind with position 0 looks only at the start, so this counts the calls that begin with
    // prefix.
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // The predicate counts again under the lock each time WaitFor checks it, and it holds once at
  // least `times` exact matches exist.
  bool WaitForCall(const std::string& call, size_t times = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return Count(call) >= times; }, timeout);
  }
  // Drops the calls recorded so far. levelFirst, levelSecond and onCall are left as they are.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // Values GetInputLevels reports. They stay 0 unless a test sets them.
  int levelFirst = 0;
  int levelSecond = 0;
  // Runs for each call before it is recorded, on the caller's thread (a
  // page's command runs it on the bridge's thread, as the session
  // controller's answers do), so that what it sends is queued before
  // WaitForCall sees the call. Set before the bridge starts.
  std::function<void(const std::string& call)> onCall;

 private:
  // onCall runs before the mutex is taken and before the push, so a callback may call Calls or
  // Count without deadlocking on the non-recursive mutex. Whatever it triggers also happens before
  // a waiter can see the call.
  void Add(std::string call) {
    if (onCall) onCall(call);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Captures the records written to the log while it exists, as
// "<Severity>|<message>" (the thread id is left out).
class CapturedLog {
 public:
  // The backend writes only into stream_, and the formatter emits the bare message text. The
  // bracketed severity and thread id that Records strips must therefore already be part of each
  // message.
  CapturedLog() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // stream_ belongs to this object, so the null_deleter stops the backend's shared_ptr from
    // deleting it.
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    // Each record ends with 0x1E rather than relying on newlines, so a message that holds line
    // breaks still splits as one record.
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage << "\x1e");
    // The sink joins the global core, so it receives records from every thread for as long as this
    // object lives.
    boost::log::core::get()->add_sink(sink_);
  }
  // Removing the sink first stops new records. Members are then destroyed in reverse order, sink_
  // before stream_.
  ~CapturedLog() {
    boost::log::core::get()->remove_sink(sink_);
    sink_->flush();
  }
  // Copies are refused because the sink writes into this object's own stream_.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Each call flushes and parses the whole stream again, so it returns every record written since
  // construction.
  std::vector<std::string> Records() {
    sink_->flush();
    std::string all;
    {
      // Holding the backend lock keeps writers from appending while the stream is read.
      auto locked = sink_->locked_backend();  // the sink's lock: writers wait
      all = stream_.str();
    }
    std::vector<std::string> records;
    size_t start = 0;
    // Splits at each 0x1E. Text after the last separator is not yet a full record and is ignored.
    for (size_t end; (end = all.find('\x1e', start)) != std::string::npos; start = end + 1) {
      // "[Severity] [Thread: n] message"
      std::string line = all.substr(start, end - start);
      while (!line.empty() && (line[0] == '\n' || line[0] == '\r')) line.erase(0, 1);
      // close ends "[Severity" and thread ends "[Thread: n". For example "[Info] [Thread: 3]
      // Retrieved X" becomes "Info|Retrieved X".
      size_t close = line.find("] ");
      // If close is npos, close + 2 wraps around to 1. The check on the next line discards that
      // case.
      size_t thread = line.find("] ", close + 2);
      // Lines without both markers are skipped rather than kept in raw form.
      if (line.size() < 2 || close == std::string::npos || thread == std::string::npos) continue;
      // Starting at 1 drops the opening "[" of the severity.
      records.push_back(line.substr(1, close - 1) + "|" + line.substr(thread + 2));
    }
    return records;
  }
  // Exact match against the freshly parsed records.
  bool Has(const std::string& record) {
    for (const auto& r : Records()) {
      if (r == record) return true;
    }
    return false;
  }
  // Substring search over the records, used to prove that no record holds a given text.
  bool AnyContains(const std::string& text) {
    for (const auto& r : Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Every check re-reads and re-parses the whole stream.
  bool WaitForRecord(const std::string& record, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return Has(record); }, timeout);
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  // Declared before sink_, so it outlives the sink that writes into it.
  std::stringstream stream_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace bm::test
