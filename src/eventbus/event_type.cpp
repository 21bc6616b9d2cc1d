#include "eventbus/event_type.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace ostrel::eventbus {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The ABI hands back a malloc'ed buffer; free() is its documented release.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || demangled == nullptr) return type.name();
  return demangled.get();
}

}  // namespace ostrel::eventbus
