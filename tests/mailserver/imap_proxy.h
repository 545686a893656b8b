// A TCP proxy between a device and the test server's IMAP port, for faults that need an
// exact moment. It takes part in STARTTLS with the server's own certificate and key (so the
// device's certificate check passes) and so reads the conversation in clear. Every byte
// still goes to and from the real server; the proxy only changes when and how bytes arrive:
//   - it can hold the server's next "+ idling" until the server's next line and hand both to
//     the client in one TLS record, as the server does itself when mail was waiting before
//     the IDLE;
//   - it can cut every connection at once, both sides, as a network that fails does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mailserver_test {

class ImapProxy {
 public:
  ImapProxy(std::uint16_t serverPort, std::string certFile, std::string keyFile);
  ~ImapProxy();
  ImapProxy(const ImapProxy&) = delete;
  ImapProxy& operator=(const ImapProxy&) = delete;

  // Listens on a free port of 127.0.0.1; false with the reason.
  bool Start(std::string* error);
  std::uint16_t Port() const { return port_; }

  // The server's next "+ idling" waits for its next line; both go out in one TLS record.
  void CoalesceNextIdling() { coalesce_ = true; }
  // Asked for and no "+ idling" taken for it yet.
  bool CoalescePending() const { return coalesce_; }
  std::size_t Coalesced() const { return coalesced_; }
  // Connections whose client idles now: the server said "+ idling", the client no DONE yet.
  int Idling() const { return idling_; }
  std::size_t Accepted() const { return accepted_; }
  // Ends every open connection, both sides; later ones are relayed again.
  void CutAll();

 private:
  struct Connection;
  void AcceptLoop();
  void Relay(std::shared_ptr<Connection> connection);
  // The conversation in clear up to STARTTLS; false when it ended there.
  bool RelayPlain(Connection& connection);
  void RelayTls(Connection& connection);

  std::uint16_t serverPort_;
  std::string certFile_;
  std::string keyFile_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  void* serverContext_ = nullptr;  // SSL_CTX towards the client
  void* clientContext_ = nullptr;  // SSL_CTX towards the server
  std::thread acceptor_;
  std::mutex lock_;  // guards connections_ and threads_
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::atomic<bool> coalesce_{false};
  std::atomic<std::size_t> coalesced_{0};
  std::atomic<int> idling_{0};
  std::atomic<std::size_t> accepted_{0};
};

}  // namespace mailserver_test
