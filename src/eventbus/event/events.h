#pragma once

// The records that components publish on the event bus. Each is a plain value
// passed by copy; the bus tells them apart by their C++ type, so a new kind of
// news is a new struct, never a new field on an existing one. `time` is the
// wall-clock moment the emitter built the record.
//
// Plain values: copy them freely; nothing here is synchronised.

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace ostrel::event {

// An outbound link to a peer was set up.
struct EvtPeerConnected {
  std::string peerId;
  WallClock::time_point time;

  bool operator==(const EvtPeerConnected&) const = default;
};

// A peer lost its last link, by request or because its session ended.
struct EvtPeerDisconnected {
  std::string peerId;
  std::string reason;  // no emitter fills it in
  WallClock::time_point time;

  bool operator==(const EvtPeerDisconnected&) const = default;
};

// A stream was removed from a peer's stream registry.
struct EvtStreamDisconnected {
  std::string peerId;
  std::uint32_t streamId = 0;
  std::uint8_t kind = 0;  // the stream kind byte: 1 control, 2 data
  WallClock::time_point time;

  bool operator==(const EvtStreamDisconnected&) const = default;
};

// The TUN interface got its address.
struct EvtTUNAddressChanged {
  std::string address;
  WallClock::time_point time;

  bool operator==(const EvtTUNAddressChanged&) const = default;
};

// The set of public addresses seen by STUN changed.
struct EvtSTUNAddressChanged {
  std::vector<std::string> addresses;
  WallClock::time_point time;

  bool operator==(const EvtSTUNAddressChanged&) const = default;
};

// A link to a relay server is up.
struct EvtRelayConnectionEstablished {
  std::string relayAddr;
  WallClock::time_point time;

  bool operator==(const EvtRelayConnectionEstablished&) const = default;
};

// A link to a relay server closed.
struct EvtRelayConnectionLost {
  std::string relayAddr;
  std::string reason;  // no emitter fills it in
  WallClock::time_point time;

  bool operator==(const EvtRelayConnectionLost&) const = default;
};

// A new address others may reach this node on. `source` says where it came
// from: "auto_port" (a listener fell back to another port) or
// "external_address".
struct EvtExternalAddressDiscovered {
  std::string source;
  std::string address;
  WallClock::time_point time;

  bool operator==(const EvtExternalAddressDiscovered&) const = default;
};

// The gateway accepted a port mapping.
struct EvtUPnPMappingEstablished {
  std::string protocol;
  std::string external;
  std::string internal;
  WallClock::time_point time;

  bool operator==(const EvtUPnPMappingEstablished&) const = default;
};

// The gateway refused or failed a port mapping.
struct EvtUPnPMappingFailed {
  std::string protocol;
  std::uint16_t port = 0;
  std::string error;
  WallClock::time_point time;

  bool operator==(const EvtUPnPMappingFailed&) const = default;
};

}  // namespace ostrel::event
