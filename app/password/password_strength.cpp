/*
 * Fingerprints passwords by a shortened hash and rates their strength from length and the
 * character classes present.
 */
#include "password/password_strength.h"

#include <QCryptographicHash>

#include <cmath>

namespace orlimar {

QString passwordFingerprint(const QString& password) {
  if (password.isEmpty()) return {};
  const QByteArray digest = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex().left(12));
}

double passwordEntropyBits(const QString& password) {
  if (password.isEmpty()) return 0;
  bool lower = false, upper = false, digit = false, other = false;
  for (const QChar c : password) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') {
      lower = true;
    } else if (u >= u'A' && u <= u'Z') {
      upper = true;
    } else if (u >= u'0' && u <= u'9') {
      digit = true;
    } else {
      // Anything outside ASCII letters and digits lands here; a character stored as a surrogate
      // pair adds two to the length.
      other = true;
    }
  }
  const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 33 : 0);
  return static_cast<double>(password.size()) * std::log2(static_cast<double>(pool));
}

// The length test comes first, so a caller's entropyBits cannot lift a short password. "abc12345"
// passes it but has 8 * log2(36), about 41 bits, and is weak.
bool isWeakPassword(const QString& password, std::optional<double> entropyBits) {
  if (password.isEmpty()) return false;
  if (password.size() < 8) return true;
  const double bits = entropyBits ? *entropyBits : passwordEntropyBits(password);
  if (std::isnan(bits)) return false;
  return bits < 50;
}

}  // namespace orlimar
