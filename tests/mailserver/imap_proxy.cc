/*
 * Relays IMAP between a device and the test server over a pair of sockets per client, first line
 * by line in clear and then, after an accepted STARTTLS, through two separate TLS sessions. Start
 * opens the listener and one accepting thread, which gives each accepted client a relay thread of
 * its own. The counters and the request to hold a "+ idling" are atomics shared with the test's
 * thread, while lock_ covers the lists of connections and threads. Teardown stops the accepting
 * thread before it cuts and joins the relays, so neither list can still grow.
 */
#include "tests/mailserver/imap_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cstring>

namespace mailserver_test {
namespace {

constexpr char kIdling[] = "+ idling\r\n";

SSL_CTX* Context(void* context) {
  return static_cast<SSL_CTX*>(context);
}

// Plain reads before STARTTLS: one line, byte by byte (the greeting and a few commands).
bool ReadLine(int fd, std::string* line) {
  line->clear();
  // Nothing past the newline may be taken: the TLS handshake that follows STARTTLS reads from the
  // same descriptor, and bytes buffered here would be lost to it.
  char c = 0;
  while (read(fd, &c, 1) == 1) {
    line->push_back(c);
    if (c == '\n') return true;
  }
  return false;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A socket may take fewer bytes than offered, so the rest is offered again from where it
    // stopped.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool IsStartTls(const std::string& line) {
  const std::size_t space = line.find(' ');
  // The tag before the space can be anything and case does not matter: "a1 starttls\r\n" matches.
  // The 10 characters compared include the line end.
  return space != std::string::npos &&
         strncasecmp(line.c_str() + space + 1, "STARTTLS\r\n", 10) == 0;
}

}  // namespace

struct ImapProxy::Connection {
  int client = -1;
  int server = -1;
  SSL* clientTls = nullptr;
  SSL* serverTls = nullptr;
  bool idling = false;

  // Runs when the last shared_ptr goes, after both the relay thread and connections_ have let go.
  // SSL_free does not close a descriptor given by SSL_set_fd, so the sockets are closed here,
  // after the sessions that use them.
  ~Connection() {
    if (clientTls != nullptr) SSL_free(clientTls);
    if (serverTls != nullptr) SSL_free(serverTls);
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

ImapProxy::ImapProxy(std::uint16_t serverPort, std::string certFile, std::string keyFile)
    : serverPort_(serverPort), certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

ImapProxy::~ImapProxy() {
  if (stopPipe_[1] >= 0) {
    const char stop = 0;
    (void)!write(stopPipe_[1], &stop, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  CutAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Moved out under the lock and joined without it, so no relay is waited for while lock_ is
    // held.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  if (listener_ >= 0) close(listener_);
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
  SSL_CTX_free(Context(serverContext_));
  SSL_CTX_free(Context(clientContext_));
}

bool ImapProxy::Start(std::string* error) {
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  // Stored before the checks, so that the destructor frees them when Start fails as well.
  serverContext_ = server;
  clientContext_ = client;
  if (server == nullptr || client == nullptr ||
      SSL_CTX_use_certificate_chain_file(server, certFile_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "the proxy cannot load " + certFile_ + " and " + keyFile_;
    return false;
  }
  // A read that only took a record without data (a session ticket) must come back, not wait
  // for data while the other direction has some.
  SSL_CTX_clear_mode(server, SSL_MODE_AUTO_RETRY);
  SSL_CTX_clear_mode(client, SSL_MODE_AUTO_RETRY);
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays 0, so the kernel picks a free one; getsockname then writes the chosen port into
  // the same structure.
  socklen_t length = sizeof(address);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(stopPipe_) != 0) {
    *error = std::string("the proxy cannot listen: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses the listener and the stop pipe from its first poll.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ImapProxy::AcceptLoop() {
  for (;;) {
    // The wait has no timeout; a byte in the stop pipe is what wakes it for the destructor.
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->client = client;
    // Counted before the server is contacted, so a client whose relay fails at once counts too.
    ++accepted_;
    std::lock_guard<std::mutex> hold(lock_);
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { Relay(connection); });
  }
}

void ImapProxy::CutAll() {
  std::lock_guard<std::mutex> hold(lock_);
  for (const std::shared_ptr<Connection>& connection : connections_) {
    // The relay thread sees both ends fail and lets go of the connection.
    if (connection->client >= 0) shutdown(connection->client, SHUT_RDWR);
    // Shut down and not closed: the descriptor number stays taken while the relay thread may still
    // use it, and a thread blocked on it wakes up.
    if (connection->server >= 0) shutdown(connection->server, SHUT_RDWR);
  }
  connections_.clear();
}

void ImapProxy::Relay(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  if (RelayPlain(c)) RelayTls(c);
  // Both peers see the end at once.
  shutdown(c.client, SHUT_RDWR);
  // connections_ still holds this connection until the next CutAll, so its sockets are not closed
  // on return; the shutdown is what tells the peers.
  if (c.server >= 0) shutdown(c.server, SHUT_RDWR);
}

bool ImapProxy::RelayPlain(Connection& c) {
  c.server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(serverPort_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c.server < 0 ||
      connect(c.server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return false;
  }
  // In clear up to STARTTLS: the greeting, then the client's lines and the server's answers.
  std::string line;
  if (!ReadLine(c.server, &line) || !WriteAll(c.client, line)) return false;
  for (;;) {
    if (!ReadLine(c.client, &line) || !WriteAll(c.server, line)) return false;
    const bool startTls = IsStartTls(line);
    // The tag keeps its space, so "a1 " does not match an answer to "a12". For "a1 CAPABILITY" the
    // untagged "* ..." lines are passed on until one starts with "a1 ".
    const std::string tag = line.substr(0, line.find(' ') + 1);
    std::string answer;
    do {
      if (!ReadLine(c.server, &answer) || !WriteAll(c.client, answer)) return false;
    } while (answer.compare(0, tag.size(), tag) != 0);
    // The answer has already gone to the client. After anything but OK no handshake follows, and
    // the connection ends here.
    if (startTls) return answer.compare(tag.size(), 2, "OK") == 0;
  }
}

void ImapProxy::RelayTls(Connection& c) {
  c.clientTls = SSL_new(Context(serverContext_));
  c.serverTls = SSL_new(Context(clientContext_));
  if (c.clientTls == nullptr || c.serverTls == nullptr) return;
  SSL_set_fd(c.clientTls, c.client);
  SSL_set_fd(c.serverTls, c.server);
  if (SSL_connect(c.serverTls) != 1 || SSL_accept(c.clientTls) != 1) return;

  std::string held;  // a "+ idling" waiting for the server's next line
  char buffer[16384];
  for (;;) {
    // Bytes already decrypted inside the SSL object do not make the socket readable, so poll could
    // sleep on them. With some pending, poll is skipped and revents stays 0 for the other side.
    const bool fromClient = SSL_pending(c.clientTls) > 0;
    const bool fromServer = SSL_pending(c.serverTls) > 0;
    pollfd fds[2] = {{c.client, POLLIN, 0}, {c.server, POLLIN, 0}};
    if (!fromClient && !fromServer && poll(fds, 2, -1) < 0) break;
    if (fromClient || fds[0].revents != 0) {
      const int n = SSL_read(c.clientTls, buffer, sizeof(buffer));
      if (n <= 0) {
        // Only a record without data was consumed. Nothing is lost by starting over: poll reports
        // the other side again if it is still readable.
        if (SSL_get_error(c.clientTls, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      const std::string text(buffer, static_cast<std::size_t>(n));
      if (c.idling && text.find("DONE") != std::string::npos) {
        c.idling = false;
        // Lowered before the DONE is passed on, so the count has dropped by the time the server
        // can answer it.
        --idling_;
      }
      if (SSL_write(c.serverTls, text.data(), n) != n) break;
    }
    if (fromServer || fds[1].revents != 0) {
      const int n = SSL_read(c.serverTls, buffer, sizeof(buffer));
      if (n <= 0) {
        if (SSL_get_error(c.serverTls, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      std::string text(buffer, static_cast<std::size_t>(n));
      if (text.compare(0, std::strlen(kIdling), kIdling) == 0 && !c.idling) {
        c.idling = true;
        ++idling_;
      }
      // The exchange comes last, so the request is used up only by a "+ idling" that arrives
      // alone; one that already has more text behind it goes straight through and leaves the
      // request standing. The client counts as idling even while the line is held.
      if (held.empty() && text == kIdling && coalesce_.exchange(false)) {
        held = text;
        continue;
      }
      if (!held.empty()) {
        // One SSL_write makes one record as long as the text fits in 16384 bytes: the 10 held
        // bytes and a 12-byte "* 2 EXISTS\r\n" leave as 22 bytes together.
        text = held + text;
        held.clear();
        ++coalesced_;
      }
      if (SSL_write(c.clientTls, text.data(), static_cast<int>(text.size())) !=
          static_cast<int>(text.size())) {
        break;
      }
    }
  }
  // A connection cut in mid-IDLE sends no DONE. Without this the count would stay at 1 and reach 2
  // after the device reconnects, and a test that waits for exactly 1 would time out.
  if (c.idling) --idling_;
  c.idling = false;
}

}  // namespace mailserver_test
