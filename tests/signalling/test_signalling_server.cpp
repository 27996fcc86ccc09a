/*
 * An in-process HTTP signalling server for tests, driven by LoopbackHttpServer's OnRequest and
 * OnConnectionGone hooks. OnRequest picks the handler by request-line prefix. Connect adds the
 * client to a session set. Get parks the poll connection in waitingPoll_. Send and sign_out queue
 * JSON envelopes in per-recipient mailboxes_. Deliver pairs a parked poll with the oldest queued
 * envelope, so a message waits for a poll and a poll waits for a message. All state is under
 * mutex_, and each handler releases it before answering or calling Deliver, which locks it again.
 */
#include "tests/signalling/test_signalling_server.h"

#include <cstdlib>

namespace bm::test {
namespace {

// The quoted value of "name" in a flat JSON text, or "".
std::string QuotedMember(const std::string& text, const std::string& name) {
  // The key is searched with its quotes, so "id" cannot match inside "replyid". The value's quote
  // is searched past the key's name plus its two quotes.
  size_t key = text.find("\"" + name + "\"");
  if (key == std::string::npos) return "";
  size_t open = text.find('"', key + name.size() + 2);
  if (open == std::string::npos) return "";
  size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return "";
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

std::set<int> TestSignallingServer::Members(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? std::set<int>() : it->second;
}

int TestSignallingServer::AnsweredPolls(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] inserts a zero count for an unseen id, so it reads 0.
  return answeredPolls_[id];
}

std::vector<std::string> TestSignallingServer::SendBodies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendBodies_;
}

void TestSignallingServer::Answer(int connection, const std::string& body) {
  Send(connection, Reply{{HttpOk(body)}, true});
}

void TestSignallingServer::OnRequest(int connection, const std::string& request) {
  std::map<std::string, std::string> query = ParseQuery(request);
  std::unique_lock<std::mutex> lock(mutex_);
  // Each compare length is the length of its literal. atoi yields 0 for a missing or non-numeric
  // id.
  if (request.compare(0, 13, "GET /connect?") == 0) {
    int id = std::atoi(query["myid"].c_str());
    std::set<int>& members = sessions_[query["key"]];
    // The set keeps ids unique and ascending, so a repeated connect adds nothing and the list
    // includes the joiner.
    members.insert(id);
    std::string body = "{\"ids\":[";
    bool first = true;
    for (int member : members) {
      body += (first ? "\"" : ",\"") + std::to_string(member) + "\"";
      first = false;
    }
    body += "]}";
    lock.unlock();
    Answer(connection, body);
  } else if (request.compare(0, 10, "POST /get?") == 0) {
    int id = std::atoi(query["id"].c_str());
    // This overwrites any earlier held connection for the id, which Deliver then no longer
    // answers.
    waitingPoll_[id] = connection;
    // The lock must be released here because std::mutex is not recursive and Deliver locks it
    // again.
    lock.unlock();
    Deliver(id);
  } else if (request.compare(0, 11, "POST /send?") == 0) {
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    sendBodies_.push_back(body);
    std::string sender = QuotedMember(body, "id");
    int recipient = std::atoi(QuotedMember(body, "replyid").c_str());
    size_t message = body.find("\"message\":");
    // The message is the text between "message": and the body's last character, which is taken to
    // be the closing brace; {"id":"12","replyid":"5","message":1234567} yields 1234567. A body
    // without it forwards an empty JSON string.
    std::string text = message == std::string::npos ? "\"\"" : body.substr(message + 10, body.size() - message - 11);
    mailboxes_[recipient].push_back("{\"id\":\"" + std::to_string(recipient) + "\",\"replyid\":\"" + sender +
                                    "\",\"message\":" + text + "}");
    lock.unlock();
    // The sender gets its empty 200 before the recipient's poll is tried.
    Answer(connection, "");
    Deliver(recipient);
  } else if (request.compare(0, 14, "GET /sign_out?") == 0) {
    int id = std::atoi(query["peer_id"].c_str());
    std::vector<int> others;
    for (auto& [key, members] : sessions_) {
      // erase returns 0 when the id was not in this session, so only its sessions' remaining
      // members are told BYE.
      if (members.erase(id) == 0) continue;
      for (int member : members) {
        mailboxes_[member].push_back("{\"id\":\"" + std::to_string(member) + "\",\"replyid\":\"" +
                                     std::to_string(id) + "\",\"message\":\"BYE\"}");
        others.push_back(member);
      }
    }
    lock.unlock();
    Answer(connection, "");
    for (int member : others) Deliver(member);
  } else {
    lock.unlock();
    Send(connection, Reply{{"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, true});
  }
}

void TestSignallingServer::Deliver(int id) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto poll = waitingPoll_.find(id);
  auto& mailbox = mailboxes_[id];
  // mailboxes_[id] creates an empty queue if none exists. Nothing happens until both a parked poll
  // and a queued envelope exist, so whichever arrives second triggers the answer.
  if (poll == waitingPoll_.end() || mailbox.empty()) return;
  int connection = poll->second;
  std::string body = mailbox.front();
  mailbox.pop_front();
  // The held connection is used up, so one poll carries exactly one envelope.
  waitingPoll_.erase(poll);
  ++answeredPolls_[id];
  lock.unlock();
  Answer(connection, body);
}

void TestSignallingServer::OnConnectionGone(int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // This drops the parked poll that used the closed connection so a later Deliver does not answer
  // it.
  for (auto it = waitingPoll_.begin(); it != waitingPoll_.end(); ++it) {
    if (it->second == connection) {
      waitingPoll_.erase(it);
      return;
    }
  }
}

}  // namespace bm::test
