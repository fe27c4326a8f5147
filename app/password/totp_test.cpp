// One-time codes: the published RFC 6238 vectors, agreement with oathtool on
// random keys, the key text forms (otpauth addresses, bare base32) and the
// base32 coding.
#include "password/totp.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimeZone>

namespace orlimar {
namespace {

// The seeds are as long as the output of the hash each is used with: 20 bytes for SHA-1, 32 for
// SHA-256 and 64 for SHA-512.
const QByteArray kSeed20 = "12345678901234567890";
const QByteArray kSeed32 = "12345678901234567890123456789012";
const QByteArray kSeed64 = "1234567890123456789012345678901234567890123456789012345678901234";

// The two-argument arg() fills %1 and %2 in one pass, then arg(digits) fills the lowest marker
// left, %3. The label and issuer are there to be ignored by the parser.
QString otpauth(const QByteArray& key, const char* algorithm, int digits = 8) {
  return QStringLiteral("otpauth://totp/Example:wren?secret=%1&algorithm=%2&digits=%3&issuer=Example")
      .arg(base32Encode(key), QLatin1String(algorithm))
      .arg(digits);
}

TEST(Totp, Rfc6238Vectors) {
  struct Case {
    qint64 time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // 1111111109 and 1111111111 lie on either side of a period boundary (counters 37037036 and
  // 37037037), the first with a SHA-1 code that starts with zero. 20000000000 does not fit in 32
  // bits, so a narrowed time would show.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
  };
  const auto sha1 = TotpKey::tryParse(otpauth(kSeed20, "SHA1"));
  const auto sha256 = TotpKey::tryParse(otpauth(kSeed32, "SHA256"));
  const auto sha512 = TotpKey::tryParse(otpauth(kSeed64, "SHA512"));
  // The keys are dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(sha1 && sha256 && sha512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(sha1->codeAt(c.time), QLatin1String(c.sha1));
    EXPECT_EQ(sha256->codeAt(c.time), QLatin1String(c.sha256));
    EXPECT_EQ(sha512->codeAt(c.time), QLatin1String(c.sha512));
    // Goes through QDateTime, to show that code() reaches the same counter as codeAt().
    EXPECT_EQ(sha1->code(QDateTime::fromSecsSinceEpoch(c.time, QTimeZone::utc())), QLatin1String(c.sha1));
  }
}

TEST(Totp, AgreesWithOathtoolOnRandomKeys) {
  const QString oathtool = QStandardPaths::findExecutable(QStringLiteral("oathtool"));
  if (oathtool.isEmpty()) GTEST_SKIP() << "oathtool is not installed (scripts/bootstrap installs it)";
  struct Algorithm {
    const char* name;
    const char* mode;
  };
  const Algorithm algorithms[] = {{"SHA1", "sha1"}, {"SHA256", "sha256"}, {"SHA512", "sha512"}};
  // The fixed seed yields the same keys and times on every run, so a mismatch can be reproduced.
  QRandomGenerator random(20261217);
  for (const Algorithm& algorithm : algorithms) {
    for (int round = 0; round < 4; ++round) {
      // Lengths run from 1 to 64: an empty key would be refused by tryParse, and lengths that are
      // not a multiple of five make the encoder pad its last character.
      QByteArray key(1 + static_cast<int>(random.bounded(64)), Qt::Uninitialized);
      for (char& byte : key) byte = static_cast<char>(random.bounded(256));
      // The four rounds cover each pairing once: 6 digits/30 s, 8/30, 6/60 and 8/60.
      const int digits = round % 2 == 0 ? 6 : 8;
      const int period = round < 2 ? 30 : 60;
      const qint64 time = random.bounded(4000000000LL);
      // The secret is written in lower case here while oathtool gets it in upper case, so the
      // comparison also covers the parser's case folding.
      const QString text = QStringLiteral("otpauth://totp/x?secret=%1&algorithm=%2&digits=%3&period=%4")
                               .arg(base32Encode(key).toLower(), QLatin1String(algorithm.name))
                               .arg(digits)
                               .arg(period);
      const auto parsed = TotpKey::tryParse(text);
      ASSERT_TRUE(parsed) << text.toStdString();
      QProcess process;
      // The "@" form hands over seconds since the epoch, which keeps the local time zone out of
      // the comparison.
      process.start(oathtool,
                    {QStringLiteral("--totp=%1").arg(QLatin1String(algorithm.mode)), QStringLiteral("-b"),
                     QStringLiteral("-d"), QString::number(digits), QStringLiteral("-s"), QString::number(period),
                     QStringLiteral("-N"), QStringLiteral("@%1").arg(time), base32Encode(key)});
      ASSERT_TRUE(process.waitForFinished(10000));
      ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
      // The tool ends its output with a newline, hence trimmed().
      EXPECT_EQ(parsed->codeAt(time), QString::fromLatin1(process.readAllStandardOutput()).trimmed())
          << text.toStdString() << " at " << time;
    }
  }
}

TEST(Totp, KeyTextForms) {
  // Ten bytes are 80 bits, exactly 16 base32 characters, so no bits are left over.
  const QByteArray hello = "Hello!\xDE\xAD\xBE\xEF";  // JBSWY3DPEHPK3PXP
  // The defaults are those of a bare key, so a row names only the settings in which it differs.
  struct Case {
    QString text;
    bool usable;
    TotpHash hash = TotpHash::sha1;
    int digits = 6;
    int period = 30;
  };
  const Case cases[] = {
      {QStringLiteral("JBFHX9CSUMMI2IFV"), true},
      {QStringLiteral("  jbsw y3dp\tehpk 3pxp==== "), true},
      {QStringLiteral("otpauth://totp/ACME Co:wren@example.com?secret=JBFHX9CSUMMI2IFV&issuer=ACME%20Co"), true},
      {QStringLiteral("OTPAUTH://TOTP/x?secret=jbakq3syrdoz7pza&algorithm=sha256&digits=8&period=60"), true,
       TotpHash::sha256, 8, 60},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=SHA512"), true, TotpHash::sha512},
      // Unusable.
      {QString(), false},
      {QStringLiteral("   "), false},
      {QStringLiteral("JBSWY3DPEHPK3PX1"), false},
      {QStringLiteral("JBSWY3DPEHPK3PX0"), false},
      {QStringLiteral("===="), false},
      {QStringLiteral("A"), false},  // five bits, no whole byte
      {QStringLiteral("otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=1"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=MD5"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=7"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=six"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=0"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=-30"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&issuer=%zz"), false},
      {QStringLiteral("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&issuer=%4"), false},
      {QStringLiteral("otpauth://totp/x?issuer=ACME"), false},
      {QStringLiteral("otpauth://totp/x?secret=%00%00"), false},
      {QStringLiteral("otpauth://"), false},
      {QStringLiteral("otpauth://totp/x?secret=") + QString(100000, QLatin1Char('%')), false},
  };
  for (const Case& c : cases) {
    // Cuts the row of 100000 percent signs down to a readable length in a failure message.
    SCOPED_TRACE(c.text.left(120).toStdString());
    const std::optional<TotpKey> key = TotpKey::tryParse(c.text);
    // Stops at the first wrong verdict; refused rows then skip the comparisons, which need a key.
    ASSERT_EQ(key.has_value(), c.usable);
    if (!key) continue;
    EXPECT_EQ(key->keyBytes(), hello);
    EXPECT_EQ(key->hash(), c.hash);
    EXPECT_EQ(key->digits(), c.digits);
    EXPECT_EQ(key->period(), c.period);
  }
  EXPECT_EQ(totpCode(QStringLiteral("nope!")), std::nullopt);
  EXPECT_EQ(totpCode(QStringLiteral("JBFHX9CSUMMI2IFV"))->size(), 6);
}

TEST(Totp, Base32DisplayAndRemainingTime) {
  // Lengths 0 to 20 meet every remainder modulo five, and so each possible number of leftover bits
  // in the encoder.
  for (int length = 0; length <= 20; ++length) {
    QByteArray bytes(length, Qt::Uninitialized);
    // From index 4 on (4 * 37 + 11 = 159) some bytes exceed 0x7F, which would expose sign
    // extension in the encoder.
    for (int i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    const QString text = base32Encode(bytes);
    // The empty array is the one length that does not survive the round trip: it encodes to empty
    // text, which the decoder refuses.
    if (length == 0) {
      EXPECT_EQ(text, QString());
      EXPECT_EQ(base32Decode(text), std::nullopt);
    } else {
      EXPECT_EQ(base32Decode(text), bytes) << length;
    }
  }
  // Six bytes are 48 bits: nine full characters and 3 bits padded into a tenth, with no "="
  // written.
  EXPECT_EQ(base32Encode("foobar"), QStringLiteral("MZXW6YTBOI"));
  EXPECT_EQ(formatOtp(QStringLiteral("123456")), QStringLiteral("123 456"));
  EXPECT_EQ(formatOtp(QStringLiteral("12345678")), QStringLiteral("12345678"));
  const auto at = [](qint64 s) { return QDateTime::fromSecsSinceEpoch(s, QTimeZone::utc()); };
  // 1200 is a multiple of 30, so a full period remains at the boundary; the result goes from 30
  // down to 1 and is not 0.
  EXPECT_EQ(totpRemaining(at(1200), 30), 30);
  EXPECT_EQ(totpRemaining(at(1201), 30), 29);
  EXPECT_EQ(totpRemaining(at(1229), 30), 1);
}

}  // namespace
}  // namespace orlimar
