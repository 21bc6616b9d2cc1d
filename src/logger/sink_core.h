#pragma once

// The core of one output: entries at or above the shared level are encoded
// by this logger's own encoder and handed, already encoded, to an spdlog sink
// that writes them. The sink's formatter is replaced by one that copies the
// encoded line through unchanged, so any spdlog sink can serve as an output.

#include <memory>

#include <spdlog/sinks/sink.h>

#include "logger/core.h"
#include "logger/encoder.h"

namespace ostrel::logger {

std::shared_ptr<Core> NewSinkCore(std::shared_ptr<const AtomicLevel> level,
                                  std::shared_ptr<const Encoder> encoder, spdlog::sink_ptr sink);

}  // namespace ostrel::logger
