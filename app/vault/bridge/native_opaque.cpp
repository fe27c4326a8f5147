/*
 * Keeps one counted native reference in pointer_, where 0 means given back. dispose(), the getters
 * and cloneForCall() take mutex_ to read it, so a call either gets a reference of its own or
 * throws.
 */
#include "vault/bridge/native_opaque.h"

#include "vault/bridge/native_errors.h"
#include "vault/bridge/native_lib_api.h"
#include "vault/bridge/native_lib_wire.h"

namespace orlimar {

NativeOpaque::NativeOpaque(std::shared_ptr<const NativeLibWire> wire, int kind, uint64_t pointer, int32_t externalSize)
    : wire_(std::move(wire)), kind_(kind), externalSize_(externalSize), pointer_(pointer) {}

NativeOpaque::~NativeOpaque() { dispose(); }

void NativeOpaque::dispose() {
  uint64_t released;
  {
    std::lock_guard lock(mutex_);
    // Read and zeroed in one locked step, so of two racing disposes one sees the pointer and the
    // other sees 0.
    released = std::exchange(pointer_, 0);
  }
  // Released after the lock is dropped, so native teardown does not run under mutex_.
  if (released) wire_->decrement[kind_](reinterpret_cast<const void*>(released));
}

bool NativeOpaque::isDisposed() const {
  std::lock_guard lock(mutex_);
  return pointer_ == 0;
}

QString NativeOpaque::handleClassName() const { return QString::fromLatin1(bridge::handleKindName(kind_)); }

uint64_t NativeOpaque::nativePointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

uint64_t NativeOpaque::cloneForCall() const {
  std::lock_guard lock(mutex_);
  if (!pointer_) throw NativeHandleDisposedException(handleClassName());
  // Under the lock, so a dispose on another thread cannot release the last
  // reference between reading the pointer and taking ours.
  wire_->increment[kind_](reinterpret_cast<const void*>(pointer_));
  return pointer_;
}

}  // namespace orlimar
