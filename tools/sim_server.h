// The simulator's server mode: the device logs in to a real mail server (as "device") and the
// far end answers through the same server (as "echo", on a second connection in this
// process). "--server DIR" uses a server started by scripts/mail-server-start.sh DIR PORT;
// "--server auto" starts a private one in a temporary folder and stops it at the end. Runs in
// this mode are on the real clock: the link's socket waits know no other.
#pragma once

#include <memory>
#include <string>

#include "platform/device/simulated_device.h"
#include "platform/mailserver/server_far_end.h"

namespace sim {

class ServerMode {
 public:
  ServerMode() = default;
  ~ServerMode();
  ServerMode(const ServerMode&) = delete;
  ServerMode& operator=(const ServerMode&) = delete;

  // Takes "--server X" out of argv; true when it was there.
  static bool TakeOption(int* argc, char** argv, std::string* server);
  // Takes "NAME X" (or "NAME=X") out of argv; true when it was there.
  static bool TakeValue(int* argc, char** argv, const char* name, std::string* value);
  // The device logs in as user (default "device").
  void SetUser(const std::string& user) { user_ = user; }
  // A far end that is another process (tarnmail-echo) at this address: none is started here,
  // and each subject asks for the body form the answer must come in (";AF=form;").
  void SetExternalFarEnd(const std::string& address) { externalFarEnd_ = address; }
  bool ExternalFarEnd() const { return !externalFarEnd_.empty(); }
  // The address the device sends to and answers come from.
  std::string FarEndAddress() const;
  // Finds (or, for "auto", starts) the server; false with the reason.
  bool Prepare(const std::string& server, std::string* error);
  // Points the device at the server and starts the far end with the device's answer forms;
  // false with a clear reason (unreachable server, refused login) and nothing sent.
  bool SetUpDevice(device::DeviceOptions* options, std::string* error);
  void TearDown();
  // How user logs in to the prepared server.
  mailserver::ServerSettings SettingsFor(const std::string& user) const;

  // The mode RunSimulation applies to its device, or null for the in-process post office.
  static ServerMode* Current();
  static void SetCurrent(ServerMode* mode);

 private:
  std::string dir_;
  std::string user_ = "device";
  std::string externalFarEnd_;
  bool own_ = false;
  unsigned basePort_ = 0;
  std::unique_ptr<mailserver::ServerFarEnd> farEnd_;
};

}  // namespace sim
