#pragma once

namespace ostrel::cmd {

// The whole program: parses the command line, then prints the version,
// writes a default configuration, or runs the node. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace ostrel::cmd
