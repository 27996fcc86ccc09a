#include "tests/app/page_driver.h"

#include <json/json.h>

#include <memory>

namespace bm::test {
namespace {

constexpr auto kReceiveSlice = std::chrono::milliseconds(20);

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<PageJson> ParsePageJson(const std::string& text) {
  if (text.empty() || text[0] != '{') return std::nullopt;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return std::nullopt;
  PageJson out;
  out.type = root.get("type", "").asString();
  out.code = root.get("code", "").asString();
  out.message = root.get("message", "").asString();
  return out;
}

PageDriver::~PageDriver() { Close(); }

bool PageDriver::Connect(int port, const std::string& origin, std::chrono::milliseconds timeout) {
  Close();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  while (!(ok = client_.Connect(port, "quvo-protocol", origin)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ok) return false;
  stop_ = false;
  reader_ = std::thread(&PageDriver::ReadLoop, this);
  return true;
}

void PageDriver::Close() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  client_.Close();
}

bool PageDriver::connected() {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_.connected() && !client_.closedByPeer();
}

void PageDriver::ReadLoop() {
  while (!stop_.load()) {
    std::optional<std::string> message;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!client_.connected() || client_.closedByPeer()) break;
      message = client_.Receive(kReceiveSlice);
      if (message) {
        if (StartsWith(*message, "VOLLVL:")) {
          ++levelCount_;
          lastLevels_ = message->substr(7);
        } else {
          messages_.push_back(*message);
        }
      }
    }
    if (message) {
      received_.notify_all();
    } else {
      // Leave the lock to the test's thread for a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  received_.notify_all();
}

bool PageDriver::Login(const PageLogin& login) {
  return SendCommand("SIGSER", login.signallingHost + ":" + std::to_string(login.signallingPort)) &&
         SendCommand("STNSER", "stun:127.0.0.1:3478") && SendCommand("TRNSER", "turn:127.0.0.1:3478") &&
         SendCommand("TRNCRD", "turn-secret") && SendCommand("TRNUSN", "turn-user") &&
         SendCommand("SESSID", login.sessionId) && SendCommand("USERID", std::to_string(login.userId));
}

bool PageDriver::SendCommand(const std::string& code, const std::string& value) {
  return SendRaw(value.empty() ? code : code + ":" + value);
}

bool PageDriver::SendJson(const std::string& code, const Json::Value& message, const std::string& type) {
  Json::Value root;
  root["type"] = type;
  root["code"] = code;
  root["message"] = message;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return SendRaw(Json::writeString(builder, root));
}

bool PageDriver::SendRaw(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_.connected() && client_.SendText(text);
}

std::vector<std::string> PageDriver::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> PageDriver::Texts(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& message : Messages())
    if (StartsWith(message, prefix)) out.push_back(message.substr(prefix.size()));
  return out;
}

std::vector<PageJson> PageDriver::JsonMessages() {
  std::vector<PageJson> out;
  for (const auto& message : Messages())
    if (auto json = ParsePageJson(message)) out.push_back(*json);
  return out;
}

std::vector<PageJson> PageDriver::JsonWithCode(const std::string& code) {
  std::vector<PageJson> out;
  for (auto& json : JsonMessages())
    if (json.code == code) out.push_back(json);
  return out;
}

bool PageDriver::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!pred(messages_)) {
    if (received_.wait_until(lock, deadline) == std::cv_status::timeout) return pred(messages_);
  }
  return true;
}

std::optional<std::string> PageDriver::WaitForText(const std::string& prefix, size_t count,
                                                   std::chrono::milliseconds timeout) {
  std::optional<std::string> last;
  bool ok = WaitUntil(
      [&](const std::vector<std::string>& messages) {
        size_t seen = 0;
        for (const auto& message : messages) {
          if (StartsWith(message, prefix)) {
            ++seen;
            last = message.substr(prefix.size());
          }
        }
        return seen >= count;
      },
      timeout);
  return ok ? last : std::nullopt;
}

std::optional<PageJson> PageDriver::WaitForCode(const std::string& code, size_t count,
                                                std::chrono::milliseconds timeout) {
  std::optional<PageJson> last;
  bool ok = WaitUntil(
      [&](const std::vector<std::string>& messages) {
        size_t seen = 0;
        for (const auto& message : messages) {
          auto json = ParsePageJson(message);
          if (json && json->code == code) {
            ++seen;
            last = *json;
          }
        }
        return seen >= count;
      },
      timeout);
  return ok ? last : std::nullopt;
}

size_t PageDriver::InputLevelCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return levelCount_;
}

std::string PageDriver::LastInputLevels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastLevels_;
}

void PageDriver::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  levelCount_ = 0;
  lastLevels_.clear();
}

}  // namespace bm::test
