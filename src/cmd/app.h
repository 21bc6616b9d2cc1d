#pragma once

// The whole program: parses the command line, then prints the version,
// writes a default configuration, or loads the configuration and hands over
// to the node run. Returns the exit status: 0 for success, 1 when the
// configuration cannot be loaded or generated (or what the node run
// returns), 2 for a command-line error.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/manager.h"

namespace ostrel::cmd {

inline constexpr std::string_view kProgramName = "ostrel";
inline constexpr std::string_view kVersion = "1.0.0";

using NodeRunner =
    std::function<int(std::shared_ptr<config::Manager> manager, const std::string& configPath)>;

// `args` excludes the program name. Messages go to `out` and `err` until the
// node run takes over.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const NodeRunner& runNode);

// The process entry point, on the standard streams with the real node run.
int Main(int argc, char** argv);

}  // namespace ostrel::cmd
