#pragma once

// Time-based one-time codes (RFC 6238 with the HOTP truncation of RFC 4226)
// for the two-factor keys kept in password entries, and the base32 coding of
// RFC 4648 (no padding written, none required).
//
// A key text is either an address "otpauth://totp/<label>?secret=...&
// algorithm=SHA1|SHA256|SHA512&digits=6|8&period=N" (label, issuer and other
// parameters ignored; absent digits and period mean 6 and 30) or a bare
// base32 key (SHA-1, 6 digits, 30 seconds). Letter case, white space and "="
// padding in the key do not matter.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace orlimar {

enum class TotpHash { sha1, sha256, sha512 };

class TotpKey {
 public:
  // Nothing when the text is not a usable key.
  static std::optional<TotpKey> tryParse(const QString& text);

  // The code for `time` (now when not given), `digits` long.
  QString code(std::optional<QDateTime> time = std::nullopt) const;
  // The code for a number of seconds since the Unix epoch.
  QString codeAt(qint64 unixSeconds) const;

  const QByteArray& keyBytes() const { return key_; }
  TotpHash hash() const { return hash_; }
  int digits() const { return digits_; }
  int period() const { return period_; }

 private:
  TotpKey(QByteArray key, TotpHash hash, int digits, int period)
      : key_(std::move(key)), hash_(hash), digits_(digits), period_(period) {}

  QByteArray key_;
  TotpHash hash_;
  int digits_;
  int period_;
};

// The current code of a key text, or nothing when it does not parse.
std::optional<QString> totpCode(const QString& keyText);
// "123456" as "123 456"; any other length unchanged.
QString formatOtp(const QString& code);
// Whole seconds left in the period holding `time`: from `period` down to 1.
int totpRemaining(const QDateTime& time, int period);

// Nothing for an empty text or one outside the alphabet A-Z 2-7 (any case;
// white space and "=" are ignored). Leftover bits are dropped.
std::optional<QByteArray> base32Decode(const QString& text);
QString base32Encode(const QByteArray& bytes);

}  // namespace orlimar
