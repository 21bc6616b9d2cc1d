#pragma once

// Argument checks and error texts shared by the AEAD implementations, so that
// both fail alike.

#include <span>

#include "base/error.h"
#include "crypto/aead.h"

namespace ostrel::crypto {

// "invalid key size: expected 32, got N".
Status CheckKeySize(std::span<const std::uint8_t> key);
Status CheckSealSizes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> out);
Status CheckOpenSizes(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> out);
// The failed tag check.
Error AuthenticationFailed();

}  // namespace ostrel::crypto
