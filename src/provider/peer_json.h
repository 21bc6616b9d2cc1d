#pragma once

// The JSON forms the discovery service speaks: the peer record, written by
// this node, and the lookup answer around it, read from the service.
//
// Reading is forgiving about what it does not know and strict about what it
// does: keys match without regard to ASCII case (a later key overrides an
// earlier one of the same name), unknown keys are skipped, null leaves a
// field at its zero value, and a known key holding a value of the wrong JSON
// type is an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/model.h"

namespace ostrel::provider {

// The lookup answer: "code" 0 means success; "data" may be null.
struct LookupAnswer {
  std::int64_t code = 0;
  std::string message;
  std::optional<config::PeerInfo> data;
};

// Errors describe the first problem: a syntax error with its position, or
// "cannot unmarshal <JSON type> into field <path> of type <type>".
Result<LookupAnswer> DecodeLookupAnswer(std::string_view body);

// {"id":...,"addresses":[...]|null,"can_relay":bool,"relay_addrs":[...]|null}
// with an empty list written as null. Invalid UTF-8 in a string is replaced
// by U+FFFD rather than failing.
Result<std::string> EncodePeerInfo(const config::PeerInfo& info);

}  // namespace ostrel::provider
