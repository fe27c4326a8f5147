#pragma once

// Random passwords from chosen character sets. Lower case is always used;
// upper case, digits and symbols ("!@#$%^&*()-_=+[]{};:,.?") on request;
// `readable` drops the look-alikes l, 1, I, O, 0 and o. The length is
// clamped to 4..128, every set in use appears at least once, and every draw
// comes from the system's secure random source, uniform without bias.

#include <QString>

#include <vector>

namespace orlimar {

struct PasswordOptions {
  int length = 16;
  bool upper = true;
  bool digits = true;
  bool symbols = false;
  bool readable = true;
};

QString generatePassword(const PasswordOptions& options);

// The character sets in use for the options, lower case first.
std::vector<QString> passwordCharacterSets(const PasswordOptions& options);

}  // namespace orlimar
