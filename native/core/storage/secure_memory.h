// Buffers for secrets: keys, passwords, recovery codes and decrypted chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nla {

// Initialises libsodium once per process (thread-safe); throws nla::Error on failure.
void initCrypto();

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void secureWipe(void* p, std::size_t n) noexcept;
// Zeroes the string's characters (and spare capacity), then clears it.
void secureWipe(std::string& s) noexcept;
// Zeroes the vector's bytes (and spare capacity), then clears it.
void secureWipe(std::vector<std::uint8_t>& v) noexcept;

// A fixed-size byte buffer on sodium_malloc: guarded, mlocked where the system
// allows it, and wiped when freed. Move-only. An empty buffer allocates nothing.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // n zero bytes; throws std::bad_alloc when the allocation fails.
  explicit SecretBytes(std::size_t n);
  // A copy of n bytes at p.
  SecretBytes(const void* p, std::size_t n);
  // A copy of the bytes of a span or string.
  static SecretBytes copyOf(std::span<const std::uint8_t> bytes);
  static SecretBytes copyOf(std::string_view text);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // An explicit deep copy.
  SecretBytes clone() const;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // The bytes viewed as text (for passwords and codes).
  std::string_view view() const noexcept;

  // Constant-time comparison of contents (different sizes compare unequal).
  bool equals(std::span<const std::uint8_t> other) const noexcept;

  // Frees (and wipes) the buffer; the object becomes empty.
  void reset() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nla
