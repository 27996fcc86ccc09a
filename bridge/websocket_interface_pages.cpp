// The page connections of the bridge: their life on "quvo-protocol" and
// "rnck-protocol", the session's end when the page that logged in goes, the
// outgoing texts (replies to the asking page, everything else to every page)
// and the room kept in the server's table for a new page.
#include <libwebsockets.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "bridge/websocket_interface.h"

namespace quvo::bridge {

using quvo::logging::Log;

namespace {

void Forget(std::map<uint64_t, lws*>& connections, lws* wsi) {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->second == wsi) {
      connections.erase(it);
      return;
    }
  }
}

}  // namespace

// ---- connections (service thread) ----

void WebSocketInterface::OnQuvoEstablished(lws* wsi) {
  Connection connection;
  connection.id = AddOpen(wsi);
  connections_[wsi] = std::move(connection);
  UpdateQueueBound();
  // Text queued while no page was connected goes out now.
  DistributeQueued();
}

void WebSocketInterface::OnQuvoClosed(lws* wsi) {
  auto it = connections_.find(wsi);
  if (it == connections_.end()) return;  // never established (refused)
  const uint64_t id = it->second.id;
  connections_.erase(it);
  Forget(open_, wsi);
  if (replyTo_ == wsi) replyTo_ = nullptr;
  UpdateQueueBound();
  // Another connection (a second tab, a tool) closing leaves the page's
  // session alone; the page that logged in, or the last page, ends it.
  if (id == sessionOwner_ || connections_.empty()) OnConnectionClosed();
}

void WebSocketInterface::OnCheckEstablished(lws* wsi) { AddOpen(wsi); }

void WebSocketInterface::OnCheckClosed(lws* wsi) { Forget(open_, wsi); }

void WebSocketInterface::OnQuvoReceive(lws* wsi, const char* data, size_t length) {
  auto it = connections_.find(wsi);
  if (it == connections_.end()) return;
  Connection& connection = it->second;
  if (!connection.oversize && connection.partial.size() + length > kMaxIncomingMessageBytes) {
    connection.oversize = true;
    connection.droppedBytes = connection.partial.size();
    std::string().swap(connection.partial);
  }
  if (connection.oversize) {
    connection.droppedBytes += length;
  } else if (length > 0) {
    connection.partial.append(data, length);
  }
  if (!lws_is_final_fragment(wsi)) return;

  std::string message = std::move(connection.partial);
  connection.partial.clear();
  bool oversize = connection.oversize;
  size_t droppedBytes = connection.droppedBytes;
  connection.oversize = false;
  connection.droppedBytes = 0;
  if (oversize) {
    Log(quvo::logging::Warning,
        "WebSocketInterface::ReadQuvoMessage() - Message of " + std::to_string(droppedBytes) +
            " bytes dropped: larger than " + std::to_string(kMaxIncomingMessageBytes) + " bytes",
        FILLOG);
    return;
  }
  size_t zero = message.find('\0');
  if (zero != std::string::npos) message.resize(zero);
  // What is sent while the message is handled is this page's reply.
  replyTo_ = wsi;
  ReadQuvoMessage(message);
  replyTo_ = nullptr;
}

int WebSocketInterface::WritePendingMessages(lws* wsi) {
  auto it = connections_.find(wsi);
  if (it == connections_.end()) return 0;
  std::deque<std::string>& outgoing = it->second.outgoing;
  while (!lws_send_pipe_choked(wsi) && !outgoing.empty()) {
    std::string message = std::move(outgoing.front());
    outgoing.pop_front();
    std::vector<unsigned char> frame(LWS_PRE + message.size());
    std::memcpy(frame.data() + LWS_PRE, message.data(), message.size());
    int written = lws_write(wsi, frame.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
    if (written < 0) {
      lwsl_err("ERROR %d writing to mirror socket\n", written);
      return -1;
    }
    lwsl_notice("Sending Message\n");
  }
  if (!outgoing.empty()) lws_callback_on_writable(wsi);
  return 0;
}

void WebSocketInterface::NoteLoginCommand() {
  if (Connection* asking = AskingConnection()) loginSender_ = asking->id;
}

// ---- room for a new page (service thread) ----

uint64_t WebSocketInterface::AddOpen(lws* wsi) {
  Forget(handshaking_, wsi);
  const uint64_t id = ++nextConnectionId_;
  open_[id] = wsi;
  for (auto it = open_.begin(); open_.size() > kMaxOpenWebSockets && it != open_.end();) {
    // Whatever the others sent, the page whose login began the session stays.
    if (it->first == sessionOwner_ || it->first == id) {
      ++it;
      continue;
    }
    Log(quvo::logging::Warning,
        "WebSocketInterface: closed the oldest connection: the bridge's table of connections is nearly full (" +
            std::to_string(kMaxOpenWebSockets) + " WebSocket connections)",
        FILLOG);
    lws_set_timeout(it->second, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    it = open_.erase(it);
  }
  return id;
}

void WebSocketInterface::OnAccepted(lws* wsi) { handshaking_[++nextConnectionId_] = wsi; }

void WebSocketInterface::OnDestroyed(lws* wsi) { Forget(handshaking_, wsi); }

void WebSocketInterface::CloseOldestHandshakes() {
  // WebSocket connections are at most kMaxOpenWebSockets, fewer than the
  // bound: past it there is always a handshake to close.
  while (handshaking_.size() + open_.size() > kMaxAcceptedConnections && !handshaking_.empty()) {
    // One record for the first and then one per thousand: a local process
    // may keep this up for as long as it likes.
    if (closedHandshakes_++ % 1000 == 0) {
      Log(quvo::logging::Warning,
          "WebSocketInterface: closed the oldest connection that had not finished its handshake: the bridge's "
          "table of connections is nearly full (" +
              std::to_string(closedHandshakes_) + " so far)",
          FILLOG);
    }
    lws_set_timeout(handshaking_.begin()->second, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    handshaking_.erase(handshaking_.begin());
  }
}

// ---- outgoing texts ----

void WebSocketInterface::UpdateQueueBound() {
  size_t dropped = queue_.SetMaxMessages(connections_.empty() ? kMaxQueuedWithoutPage : kMaxQueuedWithPage);
  if (dropped > 0) {
    Log(quvo::logging::Warning,
        "WebSocketInterface - no page connected: " + std::to_string(dropped) + " oldest outgoing messages dropped",
        FILLOG);
  }
}

WebSocketInterface::Connection* WebSocketInterface::AskingConnection() {
  talk_base::Thread* serviceThread = thread_.load();
  if (!serviceThread || !serviceThread->IsCurrent() || !replyTo_) return nullptr;
  auto it = connections_.find(replyTo_);
  return it == connections_.end() ? nullptr : &it->second;
}

void WebSocketInterface::Enqueue(std::string text) {
  if (Connection* asking = AskingConnection()) {
    // Texts queued before the reply go out before it.
    DistributeQueued();
    QueueFor(replyTo_, *asking, std::move(text));
    return;
  }
  size_t dropped = queue_.Push(std::move(text));
  if (dropped > 0) {
    size_t before = droppedOutgoing_.fetch_add(dropped);
    // One record for the first drop and then one per thousand, so that a page
    // that stays away does not flood the log file.
    if (before / 1000 != (before + dropped) / 1000 || before == 0) {
      Log(quvo::logging::Warning,
          "WebSocketInterface - outgoing queue full: " + std::to_string(before + dropped) +
              " oldest messages dropped so far",
          FILLOG);
    }
  }
  RequestWrite();
}

void WebSocketInterface::RequestWrite() {
  talk_base::Thread* serviceThread = thread_.load();
  if (!serviceThread || !started_.load()) return;
  if (!writeRequestPosted_.exchange(true)) serviceThread->Post(this, kWriteRequestMessage);
}

void WebSocketInterface::DistributeQueued() {
  if (!context_ || connections_.empty()) return;
  std::string text;
  while (queue_.Pop(&text)) {
    for (auto& [wsi, connection] : connections_) QueueFor(wsi, connection, text);
  }
}

void WebSocketInterface::QueueFor(lws* wsi, Connection& connection, std::string text) {
  connection.outgoing.push_back(std::move(text));
  if (connection.outgoing.size() > kMaxQueuedWithPage) {
    // A page that does not read loses its oldest texts, not the others'.
    connection.outgoing.pop_front();
    if (droppedForPages_++ % 1000 == 0) {
      Log(quvo::logging::Warning,
          "WebSocketInterface - a page does not read: " + std::to_string(droppedForPages_) +
              " oldest messages dropped so far",
          FILLOG);
    }
  }
  lws_callback_on_writable(wsi);
}

}  // namespace quvo::bridge
