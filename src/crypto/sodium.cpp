#include "crypto/sodium.h"

#include <sodium.h>

namespace ostrel::crypto {

Status EnsureSodium() {
  // A function-local static makes the one initialisation thread-safe.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Failf("libsodium initialisation failed");
  return Ok();
}

}  // namespace ostrel::crypto
