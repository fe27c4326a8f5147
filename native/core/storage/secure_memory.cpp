/*
 * Wraps libsodium's guarded heap and wiping calls in an owning, move-only buffer. A SecretBytes is
 * either empty with a null pointer or owns one sodium_malloc block, and its destructor and move
 * assignment both release through reset().
 */
#include "storage/secure_memory.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "storage/errors.h"

namespace nla {

void initCrypto() {
  static std::once_flag once;
  static bool ok = false;
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure; that failure is remembered and later calls throw without retrying.
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw Error("the crypto library could not be initialised");
}

void secureWipe(void* p, std::size_t n) noexcept {
  if (p && n) sodium_memzero(p, n);
}

void secureWipe(std::string& s) noexcept {
  // Wipe the whole allocation, including bytes left behind by earlier contents.
  s.resize(s.capacity());
  // Growing to the existing capacity does not reallocate, so this still wipes the original buffer.
  secureWipe(s.data(), s.size());
  s.clear();
}

void secureWipe(std::vector<std::uint8_t>& v) noexcept {
  v.resize(v.capacity());
  secureWipe(v.data(), v.size());
  v.clear();
}

SecretBytes::SecretBytes(std::size_t n) {
  if (n == 0) return;
  initCrypto();
  data_ = static_cast<std::uint8_t*>(sodium_malloc(n));
  if (!data_) throw std::bad_alloc();
  size_ = n;
  // sodium_malloc does not hand out zeroed memory.
  std::memset(data_, 0, n);
}

SecretBytes::SecretBytes(const void* p, std::size_t n) : SecretBytes(n) {
  // Skipped for n == 0, where p and data_ may both be null, as when cloning an empty buffer.
  if (n) std::memcpy(data_, p, n);
}

SecretBytes SecretBytes::copyOf(std::span<const std::uint8_t> bytes) { return SecretBytes(bytes.data(), bytes.size()); }

SecretBytes SecretBytes::copyOf(std::string_view text) { return SecretBytes(text.data(), text.size()); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would free the secret before taking it over.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { reset(); }

SecretBytes SecretBytes::clone() const { return SecretBytes(data_, size_); }

std::string_view SecretBytes::view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

bool SecretBytes::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size_) return false;
  // Two empty buffers are equal, decided without passing null to sodium_memcmp.
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data(), size_) == 0;
}

void SecretBytes::reset() noexcept {
  if (data_) sodium_free(data_);  // sodium_free wipes before releasing
  data_ = nullptr;
  size_ = 0;
}

}  // namespace nla
