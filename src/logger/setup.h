#pragma once

// The process-wide logger: set up once from the configuration's log section,
// then every component takes a module logger from it.
//
//   if (auto s = logger::InitFromLogConfig(&section); !s) { ...exit 1... }
//   logger::Logger log = logger::NewLogger("controller");   // shown as "ctrl"
//   ...
//   logger::Sync();   // at process end: flush outputs, stop shipping
//
// Init is meant for the main thread before other threads start, but it is
// safe to call at any time: it swaps the root atomically and loggers made
// earlier keep writing to the outputs they were made with. A failing Init
// leaves the previous root logger current. NewLogger and FormatPeerID may be
// called from any thread.

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/model.h"
#include "logger/config.h"
#include "logger/logger.h"

namespace ostrel::logger {

// Builds and installs the root logger from `cfg` (nullptr: DefaultConfig()).
// Errors: "invalid log level: unknown level: <name>", "unsupported output:
// <name>", "no valid output specified", "failed to create log directory:
// <cause>", "failed to open log file: <cause>".
Status Init(const Config* cfg);

// Init from the configuration file's log section, copied field by field
// (nullptr: DefaultConfig()).
Status InitFromLogConfig(const config::LogConfig* section);

// A module logger named after `module` (shortened by simplifyModuleName). The
// first call before any Init installs the defaults: info, text, stdout.
Logger NewLogger(std::string_view module);

// "connection" -> "conn", "controller" -> "ctrl", "configuration" -> "cfg",
// "provider" -> "prov"; any other name as it is.
std::string_view simplifyModuleName(std::string_view module);

// Flushes the current root logger's outputs (their error is the result),
// then stops log shipping, if any.
Status Sync();

}  // namespace ostrel::logger
