#pragma once

// Reading and writing the configuration file. The file holds the node's
// private key, so it is always left readable by its owner only.

#include <string>

#include "base/error.h"

namespace ostrel::config {

// Larger files are refused rather than read: a configuration is a few
// kilobytes, and the path may name a device that never ends.
inline constexpr size_t kMaxConfigFileSize = 16 * 1024 * 1024;

// True only when the system reports that `path` does not exist. Any other
// failure (no permission to search, a file where a directory should be) is
// left for the read to report, so that an existing file is never replaced
// by accident.
bool NothingAtPath(const std::string& path);

// The whole file. Errors name the path and the system's reason.
Result<std::string> ReadConfigFile(const std::string& path);

// The text before the last '/' or '\\' of `path`; empty when there is none or
// when the only separator is the first character.
std::string DirectoryPart(const std::string& path);

// Creates the directory part (mode 0755, with parents) and writes `text` to
// the path, creating or truncating it, with mode 0600. Errors:
// "failed to create config directory: <cause>",
// "failed to write config file: <cause>".
Status WriteConfigFile(const std::string& path, const std::string& text);

}  // namespace ostrel::config
