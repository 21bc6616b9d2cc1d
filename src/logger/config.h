#pragma once

// The logger's settings: the fields of the configuration file's log section,
// in the same order. Plain values; copy freely.

#include <string>
#include <vector>

#include "config/model.h"

namespace ostrel::logger {

struct Config {
  std::string level;                 // minimum level name, see ParseLevel
  std::string format;                // "json" (any case, blanks ignored) for JSON lines, else text
  std::vector<std::string> outputs;  // each "stdout" or "file"
  std::string filePath;              // for the "file" output
  // Carried for the configuration file's sake; the log file is not rotated.
  int maxSize = 0;
  int maxBackups = 0;
  int maxAge = 0;
  bool compress = false;
  bool color = false;  // colour the level names of the text layout
  bool abbreviatePeerId = false;
  int peerIdPrefixLength = 0;
  int peerIdSuffixLength = 0;
  config::LokiConfig loki;

  bool operator==(const Config&) const = default;
};

// info, text, stdout, "ostrel.log", 100/3/7, compress, colour, peer IDs
// shortened to 8 + 8 characters, no shipping.
Config DefaultConfig();

// Fills in the peer-ID settings: with abbreviation on or any length set
// (negative counts as set), each length below 1 becomes 8; with abbreviation
// off and both lengths zero, which is what an absent setting reads as,
// abbreviation is switched on with 8 + 8. Abbreviation is therefore off only
// when switched off together with a non-zero length.
void applyPeerIdDefaults(Config& cfg);

}  // namespace ostrel::logger
