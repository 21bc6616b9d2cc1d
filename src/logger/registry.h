#pragma once

// The process-wide logger state behind setup.h: the current root logger, the
// configuration it was built from, and the action that stops log shipping.
// Internal to the logger library and its test helpers.

#include <functional>
#include <memory>

#include "logger/config.h"
#include "logger/logger.h"

namespace ostrel::logger {

// Null before the first Init.
std::shared_ptr<const Root> CurrentRoot();
std::shared_ptr<const Config> CurrentConfig();

// Installs `root` and returns the one it replaces.
std::shared_ptr<const Root> ExchangeRoot(std::shared_ptr<const Root> root);
void StoreConfig(std::shared_ptr<const Config> cfg);

// Runs the shipping stop action and resets it to one that does nothing.
void RunStopHook();
// The action the next RunStopHook runs.
void SetStopHook(std::function<void()> stop);

}  // namespace ostrel::logger
