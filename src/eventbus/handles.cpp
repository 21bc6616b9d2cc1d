#include "eventbus/handles.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "eventbus/errors.h"

namespace ostrel::eventbus {

BasicSub::BasicSub(std::shared_ptr<BasicBus> bus, SinkPtr sink, std::vector<EventType> types,
                   bool wildcard)
    : bus_(std::move(bus)), sink_(std::move(sink)), types_(std::move(types)), wildcard_(wildcard) {}

BasicSub::~BasicSub() {
  Close();
}

void BasicSub::Close() {
  if (closed_.exchange(true)) return;
  sink_->Close();
  bus_->RemoveSink(sink_.get(), types_, wildcard_);
}

BasicEmitter::BasicEmitter(std::shared_ptr<BasicBus> bus, EventType type, NodePtr node)
    : bus_(std::move(bus)), type_(type), node_(std::move(node)) {}

Status BasicEmitter::Emit(std::any event) {
  if (closed_.load()) return Fail(EmitterClosedError());
  if (bus_->closed()) return Fail(BusClosedError());
  if (std::type_index(event.type()) != type_.index()) {
    // Only a programming error gets here; carrying on would hand subscribers
    // a record they cannot read. The text goes to stderr first so that it is
    // seen whatever the log outputs are.
    const std::string expected = type_.Name();
    const std::string got = TypeName(event.type());
    fmt::print(stderr, "eventbus: emit type mismatch: expected {}, got {}\n", expected, got);
    std::fflush(stderr);
    bus_->log().Panicf("eventbus: emit type mismatch: expected {}, got {}", expected, got);
    std::abort();
  }
  bus_->Publish(*node_, event);
  return Ok();
}

}  // namespace ostrel::eventbus
