// Recovery codes: 20 random bytes as RFC 4648 base32, 32 characters [A-Z2-7].
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "storage/secure_memory.h"

namespace nla {

inline constexpr std::size_t kRecoveryCodeLength = 32;

// A new recovery code: 32 characters of [A-Z2-7] (160 random bits). The caller
// wipes the string (secureWipe) once it has handed it on.
std::string generateRecoveryCode();

// The canonical form of a code as typed: every "-" and white-space character
// removed, letters upper-cased. InvalidArgumentError ("recovery code must be 32
// characters of A-Z and 2-7") for anything else; the message never quotes the input.
SecretBytes canonicalRecoveryCode(std::string_view typed);

}  // namespace nla
