// The base of every handle class: one counted reference to a native object.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace orlimar {

struct NativeLibWire;

class NativeOpaque {
 public:
  // Takes over the one reference the native side handed over with an owned
  // handle.
  NativeOpaque(std::shared_ptr<const NativeLibWire> wire, int kind, uint64_t pointer, int32_t externalSize);
  // Releases the reference unless dispose() already did.
  virtual ~NativeOpaque();
  NativeOpaque(const NativeOpaque&) = delete;
  NativeOpaque& operator=(const NativeOpaque&) = delete;

  // Releases the reference now; later calls with this handle fail with
  // NativeHandleDisposedException. A second dispose does nothing. Safe from
  // any thread.
  void dispose();
  bool isDisposed() const;

  int kind() const noexcept { return kind_; }
  // The handle's class as messages name it ("AppVault", …).
  QString handleClassName() const;
  // Memory the native object keeps alive, as the native side reported it.
  int32_t externalSize() const noexcept { return externalSize_; }
  // 0 once disposed.
  uint64_t nativePointer() const;

  // One more native reference for a call that borrows the handle; the
  // native side releases it when the call is done. Throws
  // NativeHandleDisposedException after dispose().
  uint64_t cloneForCall() const;

 private:
  std::shared_ptr<const NativeLibWire> wire_;
  const int kind_;
  const int32_t externalSize_;
  mutable std::mutex mutex_;
  uint64_t pointer_;
};

}  // namespace orlimar
