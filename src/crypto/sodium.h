#pragma once

// libsodium must be initialised once before its first use. Every entry point
// of this library that calls into it goes through EnsureSodium first; the
// outcome of the one initialisation is kept, so a failure is reported the same
// way on every later call rather than retried.
//
// Thread-safe.

#include "base/error.h"

namespace ostrel::crypto {

// Fails with "libsodium initialisation failed".
Status EnsureSodium();

}  // namespace ostrel::crypto
