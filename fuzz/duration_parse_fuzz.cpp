// Input: the whole fuzz input is one duration text as the configuration file
// or a command line would hold it ("300ms", "-1.5h", "2h45m"), arbitrary
// bytes included. Parsing must never crash or overflow; a text that parses
// must survive the trip through the printed form unchanged, since durations
// written by the node are read back by it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ostrel::Result<ostrel::Duration> parsed = ostrel::ParseDuration(text);
  if (!parsed) {
    if (parsed.error().message().empty()) {
      std::fprintf(stderr, "ParseDuration refused the input without a message\n");
      std::abort();
    }
    return 0;
  }

  const std::string printed = ostrel::FormatDuration(*parsed);
  const ostrel::Result<ostrel::Duration> again = ostrel::ParseDuration(printed);
  if (!again) {
    std::fprintf(stderr, "printed duration \"%s\" does not parse: %s\n", printed.c_str(),
                 again.error().message().c_str());
    std::abort();
  }
  if (*again != *parsed) {
    std::fprintf(stderr, "duration %lld ns printed as \"%s\" reads back as %lld ns\n",
                 static_cast<long long>(parsed->count()), printed.c_str(),
                 static_cast<long long>(again->count()));
    std::abort();
  }
  return 0;
}
