// Native objects that App holds through handles. Every live object has an
// entry in one registry, keyed by a 64-bit id that is never reused; the id
// is the "pointer" App sees. Ids from App are looked up, never dereferenced,
// so a stale, forged or wrong-kind id is an error and never undefined
// behaviour.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace nla::bridge {

using HandleKind = uint8_t;

// Name of a handle kind for messages (generated from the interface file).
const char* handleKindName(HandleKind kind) noexcept;

// An id that names no live object of the expected kind.
class HandleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

struct ControlBlock {
  uint64_t id = 0;
  HandleKind kind = 0;
  int32_t externalSize = 0;
  std::atomic<int64_t> strong{1};
  std::shared_ptr<void> object;
  const std::type_info* type = nullptr;
};

}  // namespace detail

class HandleRegistry {
 public:
  static HandleRegistry& instance();

  // A new object with one strong reference, owned by the caller.
  detail::ControlBlock* create(HandleKind kind, std::shared_ptr<void> object, const std::type_info& type,
                               int32_t externalSize);
  // The live object of this kind and id, or null. Does not touch the count.
  detail::ControlBlock* find(HandleKind kind, uint64_t id);
  // Count changes by id (exports); false when no such live object.
  bool increment(HandleKind kind, uint64_t id);
  bool decrement(HandleKind kind, uint64_t id);

  static void retain(detail::ControlBlock* cb) noexcept;
  static void release(detail::ControlBlock* cb) noexcept;

  size_t liveCount() const;

 private:
  HandleRegistry() = default;
  void destroy(detail::ControlBlock* cb) noexcept;

  struct Impl;
  Impl& impl() const;
};

// One strong reference to a native object of kind K. Copying takes another
// reference, destruction drops one; the object is freed with the last.
template<HandleKind K>
class Handle {
 public:
  Handle() = default;
  Handle(const Handle& o) : cb_(o.cb_) {
    if (cb_) HandleRegistry::retain(cb_);
  }
  Handle(Handle&& o) noexcept : cb_(std::exchange(o.cb_, nullptr)) {}
  Handle& operator=(Handle o) noexcept {
    std::swap(cb_, o.cb_);
    return *this;
  }
  ~Handle() {
    if (cb_) HandleRegistry::release(cb_);
  }

  // Wraps a new object; externalSize is reported to App with the handle.
  template<class T>
  static Handle make(std::shared_ptr<T> object, int32_t externalSize = 0) {
    if (!object) throw std::invalid_argument("null native object");
    Handle h;
    h.cb_ = HandleRegistry::instance().create(K, std::static_pointer_cast<void>(std::move(object)), typeid(T),
                                              externalSize < 0 ? 0 : externalSize);
    return h;
  }

  // Takes over the reference App handed over with this id.
  static Handle adopt(uint64_t id) {
    Handle h;
    h.cb_ = HandleRegistry::instance().find(K, id);
    if (!h.cb_) throw HandleError(std::string("stale or unknown ") + handleKindName(K) + " handle");
    return h;
  }

  explicit operator bool() const noexcept { return cb_ != nullptr; }
  uint64_t id() const noexcept { return cb_ ? cb_->id : 0; }
  int32_t externalSize() const noexcept { return cb_ ? cb_->externalSize : 0; }
  int64_t strongCount() const noexcept { return cb_ ? cb_->strong.load() : 0; }

  // The object, when it is a T; else std::logic_error.
  template<class T>
  T& get() const {
    if (!cb_ || *cb_->type != typeid(T))
      throw std::logic_error(std::string(handleKindName(K)) + " handle does not hold the requested type");
    return *static_cast<T*>(cb_->object.get());
  }
  template<class T>
  std::shared_ptr<T> share() const {
    get<T>();
    return std::static_pointer_cast<T>(cb_->object);
  }

  // Gives the reference up without dropping it (it now belongs to App).
  uint64_t transfer() noexcept {
    const uint64_t id = this->id();
    cb_ = nullptr;
    return id;
  }

 private:
  detail::ControlBlock* cb_ = nullptr;
};

}  // namespace nla::bridge
