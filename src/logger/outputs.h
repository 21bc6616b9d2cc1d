#pragma once

// Builds the core of one named output ("stdout" or "file") of Init.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "logger/config.h"
#include "logger/core.h"
#include "logger/encoder.h"

namespace ostrel::logger {

// The encoder every output of `cfg` uses: JSON lines when the format is
// "json" (trimmed, any case), text otherwise.
std::shared_ptr<const Encoder> EncoderFor(const Config& cfg);

// `output` is trimmed and lower-cased first. "file" creates the directory of
// cfg.filePath (mode 0755, with parents) and opens the file for appending;
// "stdout" is the standard output; anything else, standard error included,
// fails with "unsupported output: <name>".
Result<std::shared_ptr<Core>> NewOutputCore(std::string_view output, const Config& cfg,
                                            std::shared_ptr<const AtomicLevel> level,
                                            std::shared_ptr<const Encoder> encoder);

// The directory part of a path: "." for a bare file name, "/" for a file at
// the root, the rest without trailing slashes otherwise.
std::string directoryOf(std::string_view path);

}  // namespace ostrel::logger
