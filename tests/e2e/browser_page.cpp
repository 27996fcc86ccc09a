/*
 * Lets a headless browser act as a test page. Server answers GET / with the script page and POST
 * /poll by handing the body to OnPoll. OnPoll records the page's events, then returns the test's
 * queued orders as a JSON array. Order, called from the test's thread, and OnPoll share orders_
 * under ordersMutex_, while the event state is kept in atomics. Connect and Close snapshot
 * counters, queue an order and wait until the page's later polls move those counters.
 */
#include "tests/e2e/browser_page.h"

#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include "tests/signalling/loopback_http_server.h"

namespace bm::test {
namespace {

// Start returns false at once when no executable exists at this path.
const char kChromium[] = "/usr/bin/chromium";

// Keep it small: the browser side only carries messages both ways.
const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
let ws = null, events = [];
function open(port) {
  const socket = new WebSocket("ws://127.0.0.1:" + port, "quvo-protocol");
  ws = socket;
  socket.onopen = () => events.push({e: "open"});
  socket.onmessage = (m) => events.push({e: "msg", d: m.data});
  socket.onclose = (c) => { if (ws === socket) ws = null; events.push({e: "close", code: c.code}); };
}
async function poll() {
  for (;;) {
    const out = events;
    events = [];
    try {
      const reply = await fetch("/poll", {method: "POST", body: JSON.stringify(out)});
      for (const order of await reply.json()) {
        if (order.op === "open") open(order.port);
        else if (order.op === "send" && ws && ws.readyState === 1) ws.send(order.d);
        else if (order.op === "close" && ws) ws.close(1000);
      }
    } catch (error) {
      console.log("POLL " + error);
      events = out.concat(events);
    }
    await new Promise((done) => setTimeout(done, 20));
  }
}
poll();
</script></body></html>
)";

// The body starts after the first blank line; a request without one yields an empty body, which
// OnPoll fails to parse and so ignores.
std::string Body(const std::string& request) {
  size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

// HTTP/1.0 with Connection: close means one reply per connection, and no-store keeps the browser
// from reusing a cached poll reply.
std::string HttpReply(const std::string& type, const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps each order on one line, so OnPoll can join orders into the array as
  // plain text.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

class BrowserPage::Server : public LoopbackHttpServer {
 public:
  explicit Server(BrowserPage* page) : page_(page) {}
  // Stopping here ends the server's thread before the rest of the Server is torn down.
  ~Server() override { Stop(); }

 protected:
  void OnRequest(int connection, const std::string& request) override {
    // The trailing space in the prefix makes the path match exactly "/poll", not a longer path.
    if (request.compare(0, 11, "POST /poll ") == 0) {
      Send(connection, Reply{{HttpReply("application/json", page_->OnPoll(Body(request)))}, true});
    } else if (request.compare(0, 6, "GET / ") == 0) {
      Send(connection, Reply{{HttpReply("text/html; charset=utf-8", kPage)}, true});
    } else {
      Send(connection, Reply{{"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}, true});
    }
  }

 private:
  BrowserPage* page_;
};

BrowserPage::BrowserPage() : server_(std::make_unique<Server>(this)) { server_->Start(); }

// server_ is destroyed after orders_ and the atomics, so it is stopped explicitly here, before any
// of them go away, to keep a late poll from reaching OnPoll on a half-destroyed page.
BrowserPage::~BrowserPage() {
  Stop();
  server_->Stop();
}

std::string BrowserPage::origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

bool BrowserPage::Start(std::chrono::milliseconds timeout) {
  if (::access(kChromium, X_OK) != 0 || server_->port() == 0) return false;
  if (!browser_.Start({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                       "--user-data-dir=" + dir_.path() + "/profile", "--enable-logging=stderr", "--v=0",
                       origin() + "/"},
                      {}, dir_.path() + "/browser.log"))
    return false;
  // The wait also ends if the browser exits, but Start is true only once at least one poll has
  // arrived.
  return WaitFor([&] { return polls_.load() > 0 || !browser_.Running(); }, timeout) && polls_.load() > 0;
}

void BrowserPage::Stop() {
  // Nothing to do when the browser was never started or has already exited.
  if (browser_.pid() <= 0 || !browser_.Running()) return;
  // The pid is read before browser_.Stop(), because the group kill below still needs it.
  const pid_t group = browser_.pid();
  browser_.Stop();
  ::kill(-group, SIGKILL);  // helpers the browser left in its process group
  // Marking the socket closed and waking waiters keeps pending waits from running to their full
  // timeout.
  open_ = false;
  WakeWaiters();
}

std::string BrowserPage::BrowserLog() const { return ReadFile(dir_.path() + "/browser.log"); }

void BrowserPage::Order(const std::string& order) {
  std::lock_guard<std::mutex> lock(ordersMutex_);
  orders_.push_back(order);
}

bool BrowserPage::Connect(int port, std::chrono::milliseconds timeout) {
  // Counters are read before the order is queued, so an event arriving during the wait counts. A
  // refused socket reports a close rather than an open, and either one ends the wait; the result
  // is whether the socket is open.
  const int opens = opens_.load(), closes = closes_.load();
  Json::Value order;
  order["op"] = "open";
  order["port"] = port;
  Order(Compact(order));
  WaitFor([&] { return opens_.load() > opens || closes_.load() > closes; }, timeout);
  return open_.load();
}

bool BrowserPage::Close(std::chrono::milliseconds timeout) {
  const int closes = closes_.load();
  Order("{\"op\":\"close\"}");
  // True only when a new close event arrives from the page.
  return WaitFor([&] { return closes_.load() > closes; }, timeout);
}

bool BrowserPage::SendRaw(const std::string& text) {
  // This reflects the last poll only; if the socket has closed since then, the page drops the
  // order because its readyState check fails.
  if (!open_.load()) return false;
  Json::Value order;
  order["op"] = "send";
  order["d"] = text;
  Order(Compact(order));
  return true;
}

std::string BrowserPage::OnPoll(const std::string& events) {
  Json::Value list;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A body that does not parse or is not an array contributes no events, yet the poll is still
  // counted and still receives the queued orders.
  if (reader->parse(events.data(), events.data() + events.size(), &list, &errors) && list.isArray()) {
    for (const auto& event : list) {
      const std::string kind = event.get("e", "").asString();
      if (kind == "msg") {
        Received(event.get("d", "").asString());
      } else if (kind == "open") {
        open_ = true;
        ++opens_;
      } else if (kind == "close") {
        open_ = false;
        ++closes_;
        WakeWaiters();
      }
    }
  }
  // Counted for every poll, including ones with bad bodies, so Start sees the page loaded.
  ++polls_;
  std::string reply = "[";
  std::lock_guard<std::mutex> lock(ordersMutex_);
  // Orders go out in queue order and are cleared, so each is delivered once; an empty queue yields
  // "[]".
  for (size_t i = 0; i < orders_.size(); ++i) reply += (i ? "," : "") + orders_[i];
  orders_.clear();
  return reply + "]";
}

}  // namespace bm::test
