/*
 * Holds the concrete default values. DefaultConfig builds a complete record for a newly generated
 * file. ApplyLoadDefaults fills only the empty or zero log keys of a loaded one.
 */
#include "config/defaults.h"

#include <string>

namespace ostrel::config {

Config DefaultConfig() {
  Config c;

  c.log.level = "info";
  c.log.outputs = {"stdout"};
  c.log.maxSize = 100;
  c.log.maxBackups = 3;
  c.log.maxAge = 7;
  c.log.compress = true;
  c.log.color = true;

  c.tun.name = "tun0";
  c.tun.mtu = 1500;
  c.tun.address = "172.16.0.1/32";

  c.relay.listenAddrs = {"tcp://0.0.0.0:9090"};
  c.relay.relayServers = {{.addr = std::string(kDefaultRelayServer), .priority = 0}};

  // Several independent operators, so that one outage or block does not leave
  // a node without its public address.
  c.nat.enabled = true;
  c.nat.stunServers = {
      "stun.cloudflare.com:3478", "stun.nextcloud.com:3478",     "stun.sipgate.net:3478",
      "stun.freeswitch.org:3478", "global.stun.twilio.com:3478", "stun.voip.blackberry.com:3478",
      "stun.l.google.com:19302",  "stun.ostrel.net:13478",
  };

  c.pprof.address = "localhost:6060";

  // Each transport gets its own consecutive port, 51000 to 51002, with autoPort set on all three.
  c.transports.tcp = {.enabled = true, .port = 51000, .autoPort = true};
  c.transports.kcp = {.enabled = true, .port = 51001, .autoPort = true};
  c.transports.websocket = {.enabled = true, .port = 51002, .path = "/ws", .autoPort = true};

  c.provider.enabled = true;
  c.provider.baseUrl = std::string(kDefaultProviderURL);
  c.provider.timeout = 10;

  return c;
}

// Unlike DefaultConfig, this never touches compress or color, and treats zero as absent, so an
// explicit maxSize of 0 in the file becomes 100.
void ApplyLoadDefaults(LogConfig& log) {
  if (log.outputs.empty()) log.outputs = {"stdout"};
  if (log.level.empty()) log.level = "info";
  if (log.filePath.empty()) log.filePath = std::string(kDefaultLogFile);
  if (log.maxSize == 0) log.maxSize = 100;
  if (log.maxBackups == 0) log.maxBackups = 3;
  if (log.maxAge == 0) log.maxAge = 7;
}

}  // namespace ostrel::config
