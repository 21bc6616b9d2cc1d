/*
 * Builds the logger's default settings and fills in missing peer-ID abbreviation lengths.
 */
#include "logger/config.h"

namespace ostrel::logger {

namespace {
constexpr int kDefaultPeerIdPart = 8;
}  // namespace

Config DefaultConfig() {
  Config cfg;
  cfg.level = "info";
  cfg.outputs = {"stdout"};
  cfg.filePath = "ostrel.log";
  cfg.maxSize = 100;
  cfg.maxBackups = 3;
  cfg.maxAge = 7;
  cfg.compress = true;
  cfg.color = true;
  cfg.abbreviatePeerId = true;
  cfg.peerIdPrefixLength = kDefaultPeerIdPart;
  cfg.peerIdSuffixLength = kDefaultPeerIdPart;
  return cfg;
}

void applyPeerIdDefaults(Config& cfg) {
  // Example: abbreviation off, prefix 0 and suffix 4 take this branch and end as prefix 8 and
  // suffix 4, with abbreviation still off.
  if (cfg.abbreviatePeerId || cfg.peerIdPrefixLength != 0 || cfg.peerIdSuffixLength != 0) {
    if (cfg.peerIdPrefixLength < 1) cfg.peerIdPrefixLength = kDefaultPeerIdPart;
    if (cfg.peerIdSuffixLength < 1) cfg.peerIdSuffixLength = kDefaultPeerIdPart;
    return;
  }
  cfg.abbreviatePeerId = true;
  cfg.peerIdPrefixLength = kDefaultPeerIdPart;
  cfg.peerIdSuffixLength = kDefaultPeerIdPart;
}

}  // namespace ostrel::logger
