/*
 * Converts between peer records and the discovery service's JSON. Decoding walks the parsed tree
 * key by key, matches known keys without regard to ASCII case, and reads each into the target
 * struct through typed readers that skip null and reject the wrong type. Encoding builds a fixed
 * four-key object. Errors name the JSON type found and the dotted field path.
 */
#include "provider/peer_json.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ostrel::provider {
namespace {

// Insertion order is kept so that, among keys naming the same field, the one
// written last wins.
using Json = nlohmann::ordered_json;

// Only ASCII letters fold, so "Can_Relay" matches "can_relay" while other bytes must match
// exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Floats show their text, giving "number 1.5", while integers are just "number".
    case Json::value_t::number_float: return fmt::format("number {}", value.dump());
    default: return "number";
  }
}

Error TypeError(const Json& value, std::string_view path, std::string_view type) {
  return Errorf("cannot unmarshal {} into field {} of type {}", JsonTypeName(value), path, type);
}

std::string FieldPath(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

Status ReadString(const Json& value, std::string_view path, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Fail(TypeError(value, path, "string"));
  out = value.get_ref<const std::string&>();
  return Ok();
}

Status ReadBool(const Json& value, std::string_view path, bool& out) {
  if (value.is_null()) return Ok();
  if (!value.is_boolean()) return Fail(TypeError(value, path, "bool"));
  out = value.get<bool>();
  return Ok();
}

Status ReadInt64(const Json& value, std::string_view path, std::int64_t& out) {
  if (value.is_null()) return Ok();
  // nlohmann stores non-negative integer literals as unsigned. Those are accepted only up to
  // INT64_MAX, so 9223372036854775808 is a type error.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return Ok();
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return Ok();
    }
  }
  return Fail(TypeError(value, path, "int64"));
}

// A null list stays empty, as does a null element's string.
Status ReadStrings(const Json& value, std::string_view path, std::vector<std::string>& out) {
  if (value.is_null()) return Ok();
  if (!value.is_array()) return Fail(TypeError(value, path, "[]string"));
  // Elements go into a fresh vector that is assigned only at the end, so a failing element leaves
  // out untouched. Each element's error names the list's path, not an index.
  std::vector<std::string> strings(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (auto s = ReadString(value[i], path, strings[i]); !s) return s;
  }
  out = std::move(strings);
  return Ok();
}

Status ReadPeerInfo(const Json& value, std::string_view path, config::PeerInfo& out) {
  // Keys that are absent keep whatever out already held, which is how a repeated "data" key adds
  // to the earlier record.
  if (!value.is_object()) return Fail(TypeError(value, path, "PeerInfo"));
  for (const auto& [key, field] : value.items()) {
    // A key matching none of the names leaves s Ok, so unknown keys are skipped.
    Status s = Ok();
    if (EqualFoldAscii(key, "id")) {
      s = ReadString(field, FieldPath(path, "id"), out.id);
    } else if (EqualFoldAscii(key, "addresses")) {
      s = ReadStrings(field, FieldPath(path, "addresses"), out.addresses);
    } else if (EqualFoldAscii(key, "can_relay")) {
      s = ReadBool(field, FieldPath(path, "can_relay"), out.canRelay);
    } else if (EqualFoldAscii(key, "relay_addrs")) {
      s = ReadStrings(field, FieldPath(path, "relay_addrs"), out.relayAddrs);
    }
    if (!s) return s;
  }
  return Ok();
}

Json StringsOrNull(const std::vector<std::string>& strings) {
  // Empty lists are written as null: no addresses gives "addresses":null.
  if (strings.empty()) return Json(nullptr);
  return Json(strings);
}

// nlohmann's texts start with "[json.exception.<name>.<id>] ".
std::string WithoutExceptionTag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

Result<LookupAnswer> DecodeLookupAnswer(std::string_view body) {
  Json root;
  try {
    // Invalid input throws, and the exception text, with its tag removed, becomes the error.
    root = Json::parse(body);
  } catch (const std::exception& e) {
    return Fail(Error(WithoutExceptionTag(e.what())));
  }
  LookupAnswer answer;
  // A bare null answer is an envelope with every field at its zero value.
  if (root.is_null()) return answer;
  if (!root.is_object())
    return Failf("cannot unmarshal {} into the lookup answer", JsonTypeName(root));
  // Keys are visited in document order, so for case variants such as "code" and "Code" the later
  // one is read last and overrides.
  for (const auto& [key, field] : root.items()) {
    Status s = Ok();
    if (EqualFoldAscii(key, "code")) {
      s = ReadInt64(field, "code", answer.code);
    } else if (EqualFoldAscii(key, "message")) {
      s = ReadString(field, "message", answer.message);
    } else if (EqualFoldAscii(key, "data")) {
      if (field.is_null()) {
        // A null data after a filled one discards it and leaves no peer.
        answer.data.reset();
      } else {
        // A repeated key fills the record further, as the earlier one left it.
        config::PeerInfo info = answer.data.value_or(config::PeerInfo{});
        s = ReadPeerInfo(field, "data", info);
        answer.data = std::move(info);
      }
    }
    if (!s) return Fail(s.error());
  }
  return answer;
}

Result<std::string> EncodePeerInfo(const config::PeerInfo& info) {
  try {
    Json json;
    json["id"] = info.id;
    json["addresses"] = StringsOrNull(info.addresses);
    json["can_relay"] = info.canRelay;
    json["relay_addrs"] = StringsOrNull(info.relayAddrs);
    // Indent -1 writes compact JSON, and ensure_ascii false keeps non-ASCII characters as raw
    // UTF-8 rather than escapes.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(Error(WithoutExceptionTag(e.what())));
  }
}

}  // namespace ostrel::provider
