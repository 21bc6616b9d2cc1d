#include "cmd/app.h"

namespace ostrel::cmd {

int Main(int /*argc*/, char** /*argv*/) {
  return 0;
}

}  // namespace ostrel::cmd
