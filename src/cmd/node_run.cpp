#include "cmd/node_run.h"

#include <iostream>

namespace ostrel::cmd {

int RunNode(std::shared_ptr<config::Manager> /*manager*/, const std::string& /*configPath*/) {
  std::cerr << "Node runtime is not part of this build yet\n";
  return 1;
}

}  // namespace ostrel::cmd
