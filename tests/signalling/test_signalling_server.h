#pragma once
// The signalling server of the tests, speaking the client's protocol:
//   GET /connect?myid=I&key=K&clientid=C  joins I to session K; the body
//       {"ids":["a","b",...]} lists the session's members (I included).
//   POST /get?key=K&id=I                  long poll: answered with the next
//       message for I, {"id":"I","replyid":"<sender>","message":<message>}.
//   POST /send?key=K                      body {"id":"S","replyid":"R",
//       "message":M}: queues M from S for R.
//   GET /sign_out?peer_id=I                removes I; the other members get
//       "BYE" from I.
// Every answer is 200 with Content-Length and "Connection: close".
#include <deque>
#include <map>
#include <set>
#include <string>

#include "tests/signalling/loopback_http_server.h"

namespace bm::test {

class TestSignallingServer : public LoopbackHttpServer {
 public:
  ~TestSignallingServer() override { Stop(); }

  std::set<int> Members(const std::string& key);
  // Long polls of one client that have been answered.
  int AnsweredPolls(int id);
  // Send bodies as the server received them.
  std::vector<std::string> SendBodies();

 protected:
  void OnRequest(int connection, const std::string& request) override;
  void OnConnectionGone(int connection) override;

 private:
  void Deliver(int id);
  void Answer(int connection, const std::string& body);

  // All guarded by mutex_ (the test reads them); written on the server thread.
  std::map<std::string, std::set<int>> sessions_;
  std::map<int, std::deque<std::string>> mailboxes_;
  std::map<int, int> waitingPoll_;  // client id -> held connection
  std::map<int, int> answeredPolls_;
  std::vector<std::string> sendBodies_;
};

}  // namespace bm::test
