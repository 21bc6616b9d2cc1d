#pragma once

// How a caller names event types to the bus. A type is identified by its C++
// type (std::type_index); naming it through a pointer names the pointee, so
// TypeOf(record) and TypeOf(&record) are the same type. A designation for a
// subscription is one type, a list of types sharing one queue, or the
// wildcard AnyEventType for every type.
//
// Plain values; callable from any thread.

#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ostrel::eventbus {

// The readable name of a C++ type ("ostrel::event::EvtPeerConnected const*").
std::string TypeName(const std::type_info& type);

class EventType {
 public:
  // The type of T, or of what T points to.
  template <typename T>
  static EventType Of() {
    using Bare = std::remove_cvref_t<T>;
    using Target = std::remove_cv_t<std::remove_pointer_t<Bare>>;
    return EventType(typeid(Target));
  }

  std::type_index index() const { return index_; }
  std::string Name() const { return TypeName(*type_); }

  bool operator==(const EventType& other) const { return index_ == other.index_; }

 private:
  explicit EventType(const std::type_info& type) : index_(type), type_(&type) {}

  std::type_index index_;
  const std::type_info* type_;  // static storage, never owned
};

template <typename T>
EventType TypeOf() {
  return EventType::Of<T>();
}

// Deduces the type from a value or a pointer to one: TypeOf(&zeroRecord).
template <typename T>
EventType TypeOf(const T& /*value*/) {
  return EventType::Of<T>();
}

// The marker that subscribes to every event type.
struct AnyEventTypeMarker {};
inline constexpr AnyEventTypeMarker AnyEventType{};

class TypeDesignation {
 public:
  // Implicit on purpose: Subscribe(AnyEventType), Subscribe(TypeOf<E>()) and
  // Subscribe({TypeOf<A>(), TypeOf<B>()}) all read naturally.
  TypeDesignation(AnyEventTypeMarker /*marker*/) : wildcard_(true) {}  // NOLINT
  TypeDesignation(EventType type) : types_{type} {}                    // NOLINT
  TypeDesignation(std::vector<EventType> types)
      : list_(true), types_(std::move(types)) {}           // NOLINT
  TypeDesignation(std::initializer_list<EventType> types)  // NOLINT
      : list_(true), types_(types) {}

  bool wildcard() const { return wildcard_; }
  // A list stays a list even with one element: it never replays a stateful
  // node's last event.
  bool list() const { return list_; }
  const std::vector<EventType>& types() const { return types_; }

 private:
  bool wildcard_ = false;
  bool list_ = false;
  std::vector<EventType> types_;
};

// A list designation of the given types, in order.
template <typename... Ts>
TypeDesignation TypesOf() {
  return TypeDesignation(std::vector<EventType>{EventType::Of<Ts>()...});
}

}  // namespace ostrel::eventbus
