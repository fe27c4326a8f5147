/*
 * Draws one character from every set in use, tops the password up from the pool of all sets
 * joined, then shuffles, so the guaranteed characters do not stay in front in set order.
 */
#include "password/password_generator.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace orlimar {

namespace {

// Uniform in [0, bound), bound > 0.
int uniformBelow(int bound) { return static_cast<int>(randombytes_uniform(static_cast<uint32_t>(bound))); }

}  // namespace

std::vector<QString> passwordCharacterSets(const PasswordOptions& options) {
  std::vector<QString> sets;
  auto add = [&](const char* chars) {
    QString set = QString::fromLatin1(chars);
    if (options.readable) set.removeIf([](QChar c) { return QStringLiteral("l1IO0o").contains(c); });
    if (!set.isEmpty()) sets.push_back(set);
  };
  add("abcdefghijklmnopqrstuvwxyz");
  if (options.upper) add("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  if (options.digits) add("0123456789");
  if (options.symbols) add("!@#$%^&*()-_=+[]{};:,.?");
  return sets;
}

QString generatePassword(const PasswordOptions& options) {
  // randombytes_uniform draws from the kernel's generator; initialising the
  // library first is required (it is idempotent and thread-safe).
  if (sodium_init() < 0) std::abort();
  const std::vector<QString> sets = passwordCharacterSets(options);
  QString pool;
  for (const QString& set : sets) pool += set;
  const int length = std::clamp(options.length, 4, 128);

  QString password;
  password.reserve(length);
  // There are at most four sets and the length is at least 4, so this step cannot overshoot; with
  // four sets and length 4 it fills the password and the pool goes unused.
  for (const QString& set : sets) password += set[uniformBelow(static_cast<int>(set.size()))];
  while (password.size() < length) password += pool[uniformBelow(static_cast<int>(pool.size()))];
  // Fisher-Yates from the end: k may equal j, leaving the character in place, which an even choice
  // among all orders needs.
  for (qsizetype j = password.size() - 1; j >= 1; --j) {
    const qsizetype k = uniformBelow(static_cast<int>(j + 1));
    std::swap(password[j], password[k]);
  }
  return password;
}

}  // namespace orlimar
