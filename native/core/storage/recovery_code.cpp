/*
 * Makes a recovery code from random bytes and reduces a typed one to the same 32 characters.
 * Generation draws 20 bytes into a SecretBytes and encodes them through kBase32. Parsing walks the
 * text one UTF-8 code point at a time, drops hyphens and white space, upper-cases ASCII letters
 * and stores the rest in a buffer that is wiped when freed, throwing on anything else.
 */
#include "storage/recovery_code.h"

#include <array>
#include <cstdint>

#include "storage/crypto.h"
#include "storage/errors.h"

namespace nla {
namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kRecoveryRandomBytes = 20;  // 160 bits = 32 base32 characters

// White space as the App's pattern "\s" understands it (ASCII and Unicode spaces).
bool isWhiteSpace(char32_t c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Decodes one UTF-8 sequence at text[i] (advancing i); 0xFFFFFFFF for a
// malformed sequence.
char32_t nextCodePoint(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else
    return 0xFFFFFFFF;
  // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000, which
  // isWhiteSpace accepts.
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return 0xFFFFFFFF;
    const auto b = static_cast<unsigned char>(text[i++]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = cp << 6 | (b & 0x3F);
  }
  return cp;
}

}  // namespace

std::string generateRecoveryCode() {
  SecretBytes random(kRecoveryRandomBytes);
  randomBytes(random.span());
  std::string code;
  // With the full length reserved, push_back never reallocates and so leaves no partial code in
  // freed memory.
  code.reserve(kRecoveryCodeLength);
  // RFC 4648 base32: 5 bytes -> 8 characters, no padding needed for 20 bytes.
  for (std::size_t group = 0; group < kRecoveryRandomBytes; group += 5) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 5; ++i) bits = bits << 8 | random.data()[group + i];
    // Shifts 35, 30 and so on down to 0 take eight 5-bit indexes from the 40 bits, so four groups
    // give 32 characters.
    for (int shift = 35; shift >= 0; shift -= 5) code.push_back(kBase32[(bits >> shift) & 0x1F]);
    secureWipe(&bits, sizeof bits);
  }
  return code;
}

SecretBytes canonicalRecoveryCode(std::string_view typed) {
  SecretBytes out(kRecoveryCodeLength);
  std::size_t n = 0;
  for (std::size_t i = 0; i < typed.size();) {
    char32_t c = nextCodePoint(typed, i);
    if (c == '-' || isWhiteSpace(c)) continue;
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    const bool valid = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    // Testing n before the store keeps a 33rd character out of the buffer; separators after the
    // 32nd were skipped above and still pass.
    if (!valid || n == kRecoveryCodeLength) {
      throw InvalidArgumentError("recovery code must be 32 characters of A-Z and 2-7");
    }
    out.data()[n++] = static_cast<std::uint8_t>(c);
  }
  if (n != kRecoveryCodeLength) throw InvalidArgumentError("recovery code must be 32 characters of A-Z and 2-7");
  return out;
}

}  // namespace nla
