/*
 * Keeps the page side's records and builds what it sends. Received sorts each incoming message
 * under mutex_: a VOLLVL message is only counted and its payload kept as the latest, and
 * everything else is appended to messages_; then every waiter is woken. The send helpers build
 * either "CODE:value" text or a one-line JSON object and hand it to the carrier's SendRaw. The
 * readers copy messages_ under the lock and filter the copy. The Wait methods instead run their
 * predicate on messages_ itself with the lock held, rescanning every message after each wake until
 * the deadline.
 */
#include "tests/app/page.h"

#include <json/json.h>

#include <memory>

namespace bm::test {
namespace {

// rfind starting at position 0 can only match at the start. An empty prefix always matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<PageJson> ParsePageJson(const std::string& text) {
  // Turns text notifications away without parsing. Leading whitespace also gives nullopt.
  if (text.empty() || text[0] != '{') return std::nullopt;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // A parse error, or valid JSON that is not an object (an array, for example), gives nullopt.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return std::nullopt;
  PageJson out;
  // A missing key becomes an empty string.
  out.type = root.get("type", "").asString();
  out.code = root.get("code", "").asString();
  out.message = root.get("message", "").asString();
  return out;
}

Json::Value ParseJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // On a parse error the result is the null value, not a partial tree.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
  return root;
}

void Page::Received(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (StartsWith(message, "VOLLVL:")) {
      ++levelCount_;
      // Drops the seven characters of "VOLLVL:" and keeps only the payload.
      lastLevels_ = message.substr(7);
    } else {
      messages_.push_back(message);
    }
  }
  // Notifies after the lock is released, so woken waiters can take it at once.
  received_.notify_all();
}

bool Page::Login(const PageLogin& login) {
  // && stops at the first send that fails, so USERID, which completes the login, goes out only if
  // the six before it succeeded.
  return SendCommand("SIGSER", login.signallingHost + ":" + std::to_string(login.signallingPort)) &&
         SendCommand("STNSER", "stun:127.0.0.1:3478") && SendCommand("TRNSER", "turn:127.0.0.1:3478") &&
         SendCommand("TRNCRD", "turn-secret") && SendCommand("TRNUSN", "turn-user") &&
         SendCommand("SESSID", login.sessionId) && SendCommand("USERID", std::to_string(login.userId));
}

bool Page::SendCommand(const std::string& code, const std::string& value) {
  return SendRaw(value.empty() ? code : code + ":" + value);
}

bool Page::SendJson(const std::string& code, const Json::Value& message, const std::string& type) {
  Json::Value root;
  root["type"] = type;
  root["code"] = code;
  root["message"] = message;
  Json::StreamWriterBuilder builder;
  // An empty indentation writes the JSON on one line, as a single text message.
  builder["indentation"] = "";
  return SendRaw(Json::writeString(builder, root));
}

std::vector<std::string> Page::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::string> Page::Texts(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& message : Messages())
    if (StartsWith(message, prefix)) out.push_back(message.substr(prefix.size()));
  return out;
}

std::vector<PageJson> Page::JsonMessages() {
  std::vector<PageJson> out;
  for (const auto& message : Messages())
    if (auto json = ParsePageJson(message)) out.push_back(*json);
  return out;
}

std::vector<PageJson> Page::JsonWithCode(const std::string& code) {
  std::vector<PageJson> out;
  for (auto& json : JsonMessages())
    if (json.code == code) out.push_back(json);
  return out;
}

bool Page::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!pred(messages_)) {
    // A timeout checks pred once more, so a message that arrived just before the deadline still
    // counts. A wake without a match simply waits again.
    if (received_.wait_until(lock, deadline) == std::cv_status::timeout) return pred(messages_);
  }
  return true;
}

std::optional<std::string> Page::WaitForText(const std::string& prefix, size_t count,
                                             std::chrono::milliseconds timeout) {
  std::optional<std::string> last;
  bool ok = WaitUntil(
      [&](const std::vector<std::string>& messages) {
        size_t seen = 0;
        for (const auto& message : messages) {
          if (StartsWith(message, prefix)) {
            ++seen;
            // Overwritten on each match, so the latest match is kept. The lambda runs under the
            // lock, so writing the captured variable is guarded.
            last = message.substr(prefix.size());
          }
        }
        return seen >= count;
      },
      timeout);
  // With count 0 the wait ends at once, and the result is nullopt when no matching text has
  // arrived yet.
  return ok ? last : std::nullopt;
}

std::optional<PageJson> Page::WaitForCode(const std::string& code, size_t count, std::chrono::milliseconds timeout) {
  std::optional<PageJson> last;
  bool ok = WaitUntil(
      [&](const std::vector<std::string>& messages) {
        size_t seen = 0;
        for (const auto& message : messages) {
          // Parses every message again on every wake.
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

size_t Page::InputLevelCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return levelCount_;
}

std::string Page::LastInputLevels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastLevels_;
}

void Page::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Waiters are not woken. They keep waiting for new messages.
  messages_.clear();
  levelCount_ = 0;
  lastLevels_.clear();
}

}  // namespace bm::test
