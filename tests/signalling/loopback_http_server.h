#pragma once
// A small HTTP/1.0 server on 127.0.0.1 for the signalling tests. It runs its
// own thread with a poll() loop; subclasses answer requests on that thread.
//
// Threads: Start/Stop/port/Requests from the test's thread; OnRequest and
// Reply only on the server thread. Subclasses guard their own state with
// mutex_ when the test reads it.
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bm::test {

class LoopbackHttpServer {
 public:
  struct Reply {
    // Written one after another, with a short pause between them, so that
    // the client is likely to see each piece in a read of its own.
    std::vector<std::string> chunks;
    bool close = true;  // close the connection after the last chunk
    bool reset = false;  // close with a reset instead of an orderly end
  };

  LoopbackHttpServer() = default;
  virtual ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // port 0: a free port. address: another numeric IPv4 address to listen on
  // (one of a test's network namespace). False when it cannot be bound.
  bool Start(int port = 0, const std::string& address = "127.0.0.1");
  // Closes every connection and joins the thread. Subclasses call it in their
  // destructor.
  void Stop();
  int port() const { return port_; }

  // Every complete request so far, in the order they completed.
  std::vector<std::string> Requests();
  size_t CountRequests(const std::string& prefix);
  int Connections();

 protected:
  // Server thread. Answer now with Send, or keep the connection to answer
  // later (long poll).
  virtual void OnRequest(int connection, const std::string& request) = 0;
  // Server thread: the client closed a connection (answered or not).
  virtual void OnConnectionGone(int connection) {}
  void Send(int connection, const Reply& reply);

  std::mutex mutex_;

 private:
  struct Connection {
    int fd;
    std::string received;
    bool answered = false;
  };
  void Loop();
  void Accept();
  void ReadFrom(int id);
  void Drop(int id);

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::map<int, Connection> connections_;  // server thread only
  int nextConnection_ = 1;
  std::vector<std::string> requests_;  // guarded by mutex_
  int accepted_ = 0;                   // guarded by mutex_
};

// Splits an HTTP request line's query ("a=1&b=2") with percent-decoding.
std::map<std::string, std::string> ParseQuery(const std::string& requestLine);
std::string HttpOk(const std::string& body);

}  // namespace bm::test
