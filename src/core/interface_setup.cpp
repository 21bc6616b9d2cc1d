// The controller's steps that give the TUN interface its address and install
// the system routes through it, and the one that removes those routes again.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/broadcast_address.h"
#include "core/controller.h"
#include "core/forwarding/packet_forwarder.h"
#include "logger/peer_id.h"

namespace ostrel::core {

namespace {

// System routes of a configured metric 0 get this one.
constexpr int kDefaultRouteMetric = 100;

// Joins each prefix's String() with single spaces for the mismatch warning; two prefixes give "a
// b" with no leading or trailing space, and an empty list gives an empty string.
std::string JoinPrefixes(const std::vector<net::Prefix>& prefixes) {
  std::string text;
  for (const auto& prefix : prefixes) {
    if (!text.empty()) text += ' ';
    text += prefix.String();
  }
  return text;
}

}  // namespace

// Derives the prefix's directed broadcast address and hands it to the forwarder; StartTUN and
// VerifyAndFixTUNAddress call this right after adding an address, so the forwarder follows the
// address the interface carries.
void Controller::PublishBroadcastAddress(const net::Prefix& prefix) {
  forwarder_->SetBroadcastAddress(DirectedBroadcastAddress(prefix));
}

// Runs create, then address, then up, and stops at the first failure; with an empty configured
// address the address steps are skipped, no broadcast address is published, and the interface is
// still brought up.
ostrel::Status Controller::StartTUN() {
  auto tunConfig = configMgr_->GetTUNConfig();
  if (!tunConfig) {
    log_.Errorf("TUN config not found");
    return Failf("TUN config not found");
  }
  log_.Infof("Creating TUN interface: name={}, mtu={}, fd={}", tunConfig->name, tunConfig->mtu,
             tunConfig->fd);
  if (auto status = tunMgr_->Create(*tunConfig); !status) {
    log_.Errorf("Failed to create TUN interface: error={}", status.error());
    return Fail(Wrap(status.error(), "failed to create TUN interface"));
  }

  if (!tunConfig->address.empty()) {
    const std::string& address = tunConfig->address;
    auto prefix = net::Prefix::Parse(address);
    // The address is parsed only after Create, so an unparsable address fails the step with the
    // interface already created.
    if (!prefix) {
      log_.Errorf("Invalid TUN address: address={}, error={}", address, prefix.error());
      return Fail(Wrapf(prefix.error(), "invalid TUN address {}", address));
    }
    // The interface carries exactly the configured address; whatever it had
    // (a reused interface, an outside tool) goes.
    for (const auto& existing : tunMgr_->Addresses()) {
      // A failed deletion only warns; the configured address is added regardless.
      if (auto status = tunMgr_->DelAddress(existing); !status) {
        log_.Warnf("Failed to delete existing address: address={}, err={}", existing.String(),
                   status.error());
      }
    }
    if (auto status = tunMgr_->AddAddress(*prefix); !status) {
      log_.Errorf("Failed to add address to TUN: address={}, error={}", address, status.error());
      return Fail(Wrap(status.error(), "failed to add address to TUN"));
    }
    log_.Infof("TUN address configured: address={}", address);
    PublishBroadcastAddress(*prefix);
    // The event goes out only when an emitter is set, and its result is not checked.
    if (emitTUNAddrChanged_) {
      (void)emitTUNAddrChanged_->Emit(event::EvtTUNAddressChanged{address, WallClock::now()});
    }
  }

  if (auto status = tunMgr_->Up(); !status) {
    log_.Errorf("Failed to bring up TUN interface: error={}", status.error());
    return Fail(Wrap(status.error(), "failed to bring up TUN interface"));
  }
  return Ok();
}

// The router table is cleared first so each run rebuilds it from config; an invalid CIDR or a
// router failure ends the step with the earlier routes already in place, while a failed system
// route only skips that one route.
ostrel::Status Controller::SetupRoutes() {
  const auto routes = configMgr_->GetRoutes();
  router_->ClearRoutes();
  log_.Infof("Setting up routes: count={}", routes.size());

  for (const auto& route : routes) {
    auto range = net::IpNet::ParseCIDR(route.cidr);
    if (!range) {
      log_.Errorf("Invalid CIDR: cidr={}, error={}", route.cidr, range.error());
      return Fail(Wrapf(range.error(), "invalid CIDR {}", route.cidr));
    }
    if (auto status = router_->AddRoute(*range, route.peerId); !status) {
      log_.Errorf("Failed to add route to router: cidr={}, peer_id={}, error={}", route.cidr,
                  logger::FormatPeerID(route.peerId), status.error());
      return Fail(Wrapf(status.error(), "failed to add route to router {}", route.cidr));
    }
    // The system gets the prefix as written, host bits and all; whether it
    // accepts that is its call, and the route table works either way.
    auto prefix = net::Prefix::Parse(route.cidr);
    if (!prefix) {
      log_.Errorf("Failed to parse route prefix: cidr={}, error={}", route.cidr, prefix.error());
      continue;
    }
    // A metric of 0 becomes 100 and any other value passes through unchanged, e.g. 50 stays 50.
    const int metric = route.metric == 0 ? kDefaultRouteMetric : route.metric;
    if (auto status = tunMgr_->AddRoute(*prefix, static_cast<std::uint32_t>(metric)); !status) {
      log_.Warnf("Failed to add system route: cidr={}, metric={}, error={}", route.cidr, metric,
                 status.error());
      continue;
    }
    // Only routes the system accepted are recorded, and this record is the list CleanupRoutes
    // deletes.
    addressFilter_.Add(*prefix);
  }
  return Ok();
}

// Any present address equal to the configured one counts as correct, even alongside others;
// otherwise every present address is removed and the configured one added back. Unlike StartTUN,
// no address-changed event is emitted.
ostrel::Status Controller::VerifyAndFixTUNAddress() {
  auto tunConfig = configMgr_->GetTUNConfig();
  if (!tunConfig || tunConfig->address.empty()) return Ok();
  auto expected = net::Prefix::Parse(tunConfig->address);
  if (!expected) return Fail(Wrap(expected.error(), "invalid expected address"));

  const auto present = tunMgr_->Addresses();
  for (const auto& address : present) {
    if (address == *expected) return Ok();
  }
  log_.Warnf("TUN address mismatch after route setup, fixing...: expected={}, actual=[{}]",
             expected->String(), JoinPrefixes(present));
  for (const auto& address : present) {
    if (auto status = tunMgr_->DelAddress(address); !status) {
      log_.Warnf("Failed to delete address during fix: address={}, err={}", address.String(),
                 status.error());
    }
  }
  if (auto status = tunMgr_->AddAddress(*expected); !status) {
    return Fail(Wrap(status.error(), "failed to restore TUN address"));
  }
  PublishBroadcastAddress(*expected);
  log_.Infof("TUN address restored: address={}", expected->String());
  return Ok();
}

// Without a TUN manager nothing is deleted and the record stays; otherwise routes are removed in
// reverse of the order Routes() returns, and the record is cleared even when a deletion failed, so
// that route is not tried again.
void Controller::CleanupRoutes() {
  if (!tunMgr_) return;
  const auto installed = addressFilter_.Routes();
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    if (auto status = tunMgr_->DelRoute(*it); !status) {
      log_.Warnf("Failed to delete system route: cidr={}, error={}", it->String(), status.error());
    }
  }
  addressFilter_.Clear();
}

}  // namespace ostrel::core
