/*
 * Turns the text of a two-factor key into a checked key and computes its time-based codes. Both
 * accepted forms, an otpauth address and bare base32, meet in base32Decode, and tryParse hands out
 * a key only when it has at least one byte, 6 or 8 digits and a positive period. codeAt relies on
 * those checks and does not repeat them: it divides by the period and hashes the key bytes
 * directly. Nothing here keeps state between calls, so a caller that wants to avoid repeated
 * hashing has to remember the code itself.
 */
#include "password/totp.h"

#include <QUrl>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>

namespace orlimar {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

QString withoutSpaceAndPadding(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text)
    if (!c.isSpace() && c != QLatin1Char('=')) out += c;
  return out;
}

// A query parameter's integer value; absent gives the fallback, anything
// that is not an integer gives 0.
int intParam(const QUrlQuery& query, const QString& name, int fallback) {
  if (!query.hasQueryItem(name)) return fallback;
  bool ok = false;
  const int value = query.queryItemValue(name, QUrl::FullyDecoded).trimmed().toInt(&ok);
  // Zero is neither an accepted digit count nor a positive period, so "digits=six" makes tryParse
  // refuse the text instead of silently using 6.
  return ok ? value : 0;
}

// The range test comes first because std::isxdigit is defined only for values an unsigned char can
// hold (and EOF).
bool isHexDigit(QChar c) { return c.unicode() < 0x80 && std::isxdigit(c.unicode()) != 0; }

// Every percent sign in the query of the address as written starts an escape
// of two hex digits.
bool wellFormedQuery(const QString& address) {
  // Text without a question mark passes here; tryParse refuses it later because no secret is
  // found.
  const qsizetype start = address.indexOf(QLatin1Char('?'));
  if (start < 0) return true;
  const qsizetype end = address.indexOf(QLatin1Char('#'), start);
  const QString query = address.mid(start + 1, end < 0 ? -1 : end - start - 1);
  for (qsizetype i = 0; i < query.size(); ++i) {
    if (query[i] != QLatin1Char('%')) continue;
    // The bound is tested before the digits are read: for a query ending in "%4", i + 2 equals the
    // size and the text is refused.
    if (i + 2 >= query.size() || !isHexDigit(query[i + 1]) || !isHexDigit(query[i + 2])) return false;
  }
  return true;
}

}  // namespace

std::optional<QByteArray> base32Decode(const QString& text) {
  const QString clean = withoutSpaceAndPadding(text).toUpper();
  if (clean.isEmpty()) return std::nullopt;
  QByteArray out;
  out.reserve(clean.size() * 5 / 8);
  quint32 buffer = 0;
  int bits = 0;
  for (const QChar c : clean) {
    const char16_t u = c.unicode();
    int value;
    if (u >= u'A' && u <= u'Z')
      value = u - u'A';
    else if (u >= u'2' && u <= u'7')
      value = 26 + (u - u'2');
    else
      return std::nullopt;
    // Only the low `bits` bits are still unwritten; older ones drift off the top of the unsigned
    // buffer harmlessly. For "JB", 9 and 1 give 289 with 10 bits, and shifting right by 2 writes
    // 72, the letter H.
    buffer = (buffer << 5) | static_cast<quint32>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // A single character such as "A" carries five bits, so the result is present but empty; tryParse
  // tests for that separately.
  return out;
}

QString base32Encode(const QByteArray& bytes) {
  QString out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  quint32 buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Without the unsigned cast a byte from 0x80 up would be sign-extended and overwrite the bits
    // still waiting in the buffer.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += QLatin1Char(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  // The last 1 to 4 bits are filled up with zeros on the right: a single byte leaves 3 bits, which
  // move left by 2.
  if (bits > 0) out += QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<TotpKey> TotpKey::tryParse(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  TotpHash hash = TotpHash::sha1;
  int digits = 6;
  int period = 30;
  QString secret;
  if (trimmed.toLower().startsWith(QLatin1String("otpauth://"))) {
    // Tolerant: labels often hold raw spaces. A bad escape, which the
    // tolerant parser would quietly repair, is refused first.
    if (!wellFormedQuery(trimmed)) return std::nullopt;
    const QUrl url(trimmed, QUrl::TolerantMode);
    // In an otpauth address the kind of code stands where a URL has its host, so "hotp" is turned
    // away here.
    if (!url.isValid() || url.host().toLower() != QLatin1String("totp")) return std::nullopt;
    const QUrlQuery query(url);
    secret = query.queryItemValue(QStringLiteral("secret"), QUrl::FullyDecoded);
    digits = intParam(query, QStringLiteral("digits"), 6);
    period = intParam(query, QStringLiteral("period"), 30);
    if (query.hasQueryItem(QStringLiteral("algorithm"))) {
      const QString algorithm = query.queryItemValue(QStringLiteral("algorithm"), QUrl::FullyDecoded).toUpper();
      if (algorithm == QLatin1String("SHA1"))
        hash = TotpHash::sha1;
      else if (algorithm == QLatin1String("SHA256"))
        hash = TotpHash::sha256;
      else if (algorithm == QLatin1String("SHA512"))
        hash = TotpHash::sha512;
      else
        return std::nullopt;
    }
    if ((digits != 6 && digits != 8) || period <= 0) return std::nullopt;
  } else {
    secret = trimmed;
  }
  const std::optional<QByteArray> key = base32Decode(secret);
  if (!key || key->isEmpty()) return std::nullopt;
  return TotpKey(*key, hash, digits, period);
}

QString TotpKey::codeAt(qint64 unixSeconds) const {
  // Whole periods since the epoch, rounded down also before 1970.
  qint64 counter = unixSeconds / period_;
  // Division truncates towards zero: second -1 with period 30 gives 0, which this corrects to -1.
  if (unixSeconds % period_ != 0 && unixSeconds < 0) --counter;
  // The counter is hashed as eight bytes, most significant first, so the loop fills the array from
  // its end.
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
    counter = static_cast<qint64>(static_cast<quint64>(counter) >> 8);
  }
  const EVP_MD* md = hash_ == TotpHash::sha256 ? EVP_sha256() : hash_ == TotpHash::sha512 ? EVP_sha512() : EVP_sha1();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLength = 0;
  HMAC(md, key_.constData(), static_cast<int>(key_.size()), message.data(), message.size(), mac.data(), &macLength);
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside even the 20
  // bytes of SHA-1.
  const unsigned offset = mac[macLength - 1] & 0x0F;
  const quint32 number = (static_cast<quint32>(mac[offset] & 0x7F) << 24) |
                         (static_cast<quint32>(mac[offset + 1]) << 16) | (static_cast<quint32>(mac[offset + 2]) << 8) |
                         static_cast<quint32>(mac[offset + 3]);
  const quint32 modulus = digits_ == 8 ? 100000000u : 1000000u;
  // Leading zeros belong to the code: 7081804 with eight digits becomes "07081804".
  return QString::number(number % modulus).rightJustified(digits_, QLatin1Char('0'));
}

QString TotpKey::code(std::optional<QDateTime> time) const {
  const QDateTime at = time ? *time : QDateTime::currentDateTimeUtc();
  return codeAt(at.toSecsSinceEpoch());
}

std::optional<QString> totpCode(const QString& keyText) {
  const std::optional<TotpKey> key = TotpKey::tryParse(keyText);
  if (!key) return std::nullopt;
  return key->code();
}

QString formatOtp(const QString& code) {
  if (code.size() != 6) return code;
  return code.left(3) + QLatin1Char(' ') + code.right(3);
}

int totpRemaining(const QDateTime& time, int period) {
  if (period <= 0) return 0;
  const qint64 seconds = time.toSecsSinceEpoch();
  // The remainder is negative before 1970: -1 % 30 is -1, corrected to 29, which leaves 1 second.
  qint64 within = seconds % period;
  if (within < 0) within += period;
  return static_cast<int>(period - within);
}

}  // namespace orlimar
