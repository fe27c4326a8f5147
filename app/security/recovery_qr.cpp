/*
 * Turns a recovery code into a checksummed text payload and a QR symbol, reads such payloads back,
 * and paints the symbol. The writer normalises and validates the code, then tries symbol versions
 * upward until the payload fits; it keeps only the symbol's description, from which the module
 * matrix is encoded again on request. The reader checks the same fields and the same checksum, and
 * a second reader picks one code out of several texts. Refused input surfaces as
 * RecoveryQrException, other encoder failures as std::runtime_error. The preview widget fetches
 * the matrix once and reuses it for each repaint.
 */
#include "security/recovery_qr.h"

#include <QCryptographicHash>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSet>

#include <qrencode.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

#include "shell/kit/theme.h"
#include "shell/kit/kit_glyphs.h"

namespace orlimar {

namespace {

constexpr int kMaxVersion = 10;
constexpr int kMaxPayloadLength = 256;
constexpr int kMaxCandidates = 16;
// Shared by writer and reader: fromCode() puts it in the payload and decode() demands the same
// digit, so changing it makes payloads already printed fail as newerVersion.
const QString kVersionDigit = QStringLiteral("1");

// Upper case only, so fromCode() has to run canonical() first, while decode() applies the pattern
// to the field as it stands and refuses lower case.
const QRegularExpression& codePattern() {
  static const QRegularExpression re(QStringLiteral("^[A-Z2-7]{32}$"));
  return re;
}

// The code without its "-" and white space.
QString withoutSeparators(const QString& code) {
  static const QRegularExpression strip(QStringLiteral("[-\\s]"));
  QString s = code;
  s.remove(strip);
  return s;
}

// Drops "-" and white space and upper-cases the rest.
QString canonical(const QString& code) { return withoutSeparators(code).toUpper(); }

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The first 8 digits of the SHA-256 of the text, upper case.
QString checksum(const QString& text) { return sha256Hex(text).left(8).toUpper(); }

// A 32-character code becomes 8 groups and 7 separators, 39 characters. A length that is not a
// multiple of four leaves a shorter last group, and empty input gives an empty string.
QString grouped(const QString& code, QChar separator = QLatin1Char('-')) {
  QStringList groups;
  for (int i = 0; i < code.size(); i += 4) groups << code.mid(i, 4);
  return groups.join(separator);
}

struct QrCodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
struct QrInputDeleter {
  void operator()(QRinput* input) const { QRinput_free(input); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeDeleter>;

// Encodes segment as one alphanumeric segment at level H in exactly the given
// version. Nothing when the data does not fit that version; other encoder
// failures throw.
std::optional<QrCodePtr> encodeExactly(const QString& segment, int version) {
  std::unique_ptr<QRinput, QrInputDeleter> input(QRinput_new2(version, QR_ECLEVEL_H));
  if (!input) throw std::runtime_error("QR encoder: cannot create input");
  const QByteArray data = segment.toLatin1();
  // The encoder refuses characters outside the alphanumeric set with EINVAL. That is the fault of
  // the text, so it is reported as an invalid code and not as an encoder failure.
  if (QRinput_append(input.get(), QR_MODE_AN, data.size(), reinterpret_cast<const unsigned char*>(data.constData())) !=
      0) {
    if (errno == EINVAL) throw RecoveryQrException(RecoveryQrIssue::invalid);
    throw std::runtime_error("QR encoder: cannot add the segment");
  }
  // Cleared so that an ERANGE left by an earlier call cannot pass for "does not fit" when encoding
  // fails for another reason.
  errno = 0;
  QrCodePtr code(QRcode_encodeInput(input.get()));
  if (!code) {
    if (errno == ERANGE) return std::nullopt;
    throw std::runtime_error("QR encoder: encoding failed");
  }
  // The encoder grows the version on its own when the data needs more room;
  // a symbol of another version means the data did not fit this one.
  if (code->version != version) return std::nullopt;
  return code;
}

}  // namespace

// ---- Issues ---------------------------------------------------------------------

QString recoveryQrIssueName(RecoveryQrIssue issue) {
  switch (issue) {
    case RecoveryQrIssue::invalid:
      return QStringLiteral("invalid");
    case RecoveryQrIssue::unrelated:
      return QStringLiteral("unrelated");
    case RecoveryQrIssue::newerVersion:
      return QStringLiteral("newerVersion");
    case RecoveryQrIssue::multiple:
      return QStringLiteral("multiple");
  }
  return QStringLiteral("invalid");
}

// The member issue is declared before what_ and so is set first, which text() relies on here. The
// bytes are stored because what() hands out a pointer that has to stay valid as long as the
// exception does.
RecoveryQrException::RecoveryQrException(RecoveryQrIssue issue) : issue(issue), what_(text().toUtf8()) {}

QString RecoveryQrException::text() const { return QStringLiteral("Recovery QR ") + recoveryQrIssueName(issue); }

const char* RecoveryQrException::what() const noexcept { return what_.constData(); }

// ---- Payload ----------------------------------------------------------------------

const QString& RecoveryQr::prefix() {
  static const QString p = QStringLiteral("ORLIMAR RECOVERY ");
  return p;
}

RecoveryQr RecoveryQr::fromCode(const QString& code) {
  const QString c = canonical(code);
  if (!codePattern().match(c).hasMatch()) throw RecoveryQrException(RecoveryQrIssue::invalid);
  // The checksum covers everything before its own space: prefix, version digit and code. Lengths
  // add up to 17 + 1 + 1 + 32 = 51 for the body, then 1 + 8 more, 60 in all.
  const QString body = prefix() + kVersionDigit + QLatin1Char(' ') + c;
  const QString payload = body + QLatin1Char(' ') + checksum(body);
  // Counting upward makes the first hit the smallest symbol. At level H version 4 holds 50
  // alphanumeric characters and version 5 holds 64, so the 60-character payload ends up in version
  // 5, 37 modules a side.
  for (int version = 1; version <= kMaxVersion; ++version) {
    if (encodeExactly(payload, version)) return RecoveryQr{payload, RecoveryQrSymbol{version, 'H', payload}};
  }
  throw RecoveryQrException(RecoveryQrIssue::invalid);
}

QString RecoveryQr::decode(const QString& text) {
  const QString t = text.trimmed();
  // Tested before the prefix, so an overlong text counts as invalid even when it has nothing to do
  // with recovery codes; decodeCandidates() then remembers it as a failure.
  if (t.size() > kMaxPayloadLength) throw RecoveryQrException(RecoveryQrIssue::invalid);
  if (!t.startsWith(prefix())) throw RecoveryQrException(RecoveryQrIssue::unrelated);
  // The prefix holds two words, so the fields are 0 and 1 prefix, 2 version, 3 code, 4 checksum.
  // Empty parts are kept: a doubled space yields a sixth field and the text is refused.
  const QStringList parts = t.split(QLatin1Char(' '));
  if (parts.size() != 5) throw RecoveryQrException(RecoveryQrIssue::invalid);
  if (parts[2] != kVersionDigit) throw RecoveryQrException(RecoveryQrIssue::newerVersion);
  if (!codePattern().match(parts[3]).hasMatch()) throw RecoveryQrException(RecoveryQrIssue::invalid);
  // Joining the first four fields with single spaces rebuilds the body that fromCode() hashed.
  if (parts[4] != checksum(parts.mid(0, 4).join(QLatin1Char(' ')))) {
    throw RecoveryQrException(RecoveryQrIssue::invalid);
  }
  return grouped(parts[3]);
}

QString RecoveryQr::decodeCandidates(const QStringList& texts) {
  QStringList codes;  // distinct, in the order found
  std::optional<RecoveryQrException> remembered;
  const int n = std::min<int>(texts.size(), kMaxCandidates);
  for (int i = 0; i < n; ++i) {
    try {
      const QString code = decode(texts[i]);
      // decode() returns one uniform grouping, so plain string comparison is enough to treat
      // repeated scans of the same code as one.
      if (!codes.contains(code)) codes << code;
    } catch (const RecoveryQrException& e) {
      // Later failures replace earlier ones. With no valid code, the results unrelated, invalid,
      // newerVersion end in newerVersion; an empty list ends in unrelated.
      if (e.issue != RecoveryQrIssue::unrelated) remembered = e;
    }
  }
  if (codes.size() == 1) return codes.front();
  if (codes.size() > 1) throw RecoveryQrException(RecoveryQrIssue::multiple);
  if (remembered) throw *remembered;
  throw RecoveryQrException(RecoveryQrIssue::unrelated);
}

int RecoveryQr::size() const { return 4 * symbol.version + 17; }

QByteArray RecoveryQr::modules() const {
  auto code = encodeExactly(symbol.segment, symbol.version);
  if (!code) throw std::runtime_error("QR encoder: the symbol no longer fits its version");
  const int side = (*code)->width;
  QByteArray out(side * side, 0);
  const unsigned char* data = (*code)->data;
  // Only the lowest bit of an encoder byte tells dark from light; the higher bits describe the
  // module's role and must be masked off.
  for (int i = 0; i < side * side; ++i) out[i] = static_cast<char>(data[i] & 1);
  return out;
}

// ---- Identifier and ink ---------------------------------------------------------------

QString recoveryKitIdentifier(const QString& code) { return sha256Hex(withoutSeparators(code)).left(16).toUpper(); }

QString recoveryCodeInGroups(const QString& code) {
  QString text = grouped(withoutSeparators(code), QLatin1Char(' '));
  // Every fourth space ends a line: 4 + 4 groups rather than whatever fits.
  for (qsizetype i = 4 * 5 - 1; i < text.size(); i += 4 * 5) text[i] = QLatin1Char('\n');
  return text;
}

QColor recoveryQrInk(const QColor& color) {
  QColor base = color.toRgb();
  base.setAlphaF(1.0);
  const float hue = base.hslHueF();
  const float saturation = base.hslSaturationF();
  float lightness = base.lightnessF();
  // Undoes the sRGB gamma of one channel, since relative luminance is a weighted sum of linear
  // values.
  const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  for (int i = 0; i < 40; ++i) {
    const QColor c = QColor::fromHslF(hue, saturation, lightness, 1.0).toRgb();
    const double l = 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    // White has luminance 1, hence 1.05 on top. A colour that is dark enough returns on the first
    // pass; white is lowered 22 times, to lightness 0.45, where the ratio is about 4.8.
    if (1.05 / (l + 0.05) >= 4.5) return c;
    lightness = std::clamp(lightness - 0.025f, 0.0f, 1.0f);
  }
  return QColor(0, 0, 0);
}

// ---- Preview ----------------------------------------------------------------------------

RecoveryQrPreview::RecoveryQrPreview(const RecoveryQr& qr, QWidget* parent)
    : QWidget(parent), qr_(qr), modules_(qr.modules()) {
  setObjectName(QStringLiteral("recoveryQrPreview"));
  setFixedSize(kSide, kSide);
  setAttribute(Qt::WA_TranslucentBackground);
  // Nothing here for screen readers: the code stands as text beside it.
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
  // The ink depends on the current accent, so a theme change needs a repaint but no new matrix.
  // The callback captures this and must not outlive the widget.
  themeSub_ = P::listen([this] { update(); });
}

QSize RecoveryQrPreview::sizeHint() const { return {kSide, kSide}; }
QSize RecoveryQrPreview::minimumSizeHint() const { return {kSide, kSide}; }

void RecoveryQrPreview::paintEvent(QPaintEvent*) {
  const int s = qr_.size();
  if (modules_.size() != s * s) return;
  // Eight extra modules make room for four of quiet zone on each side. With 37 modules, m is 160 /
  // 45, about 3.56 pixels; the cast keeps the fraction that integer division would drop.
  const double m = double(kSide) / (s + 8);
  const QPointF origin((width() - kSide) / 2.0 + 4 * m, (height() - kSide) / 2.0 + 4 * m);
  const QColor ink = recoveryQrInk(P::accent());

  QPainter p(this);
  // Dark modules on a white ground with its quiet zone, whatever the theme:
  // many scanners cannot read a symbol drawn light on dark.
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath ground;
  ground.addRoundedRect(QRectF((width() - kSide) / 2.0, (height() - kSide) / 2.0, kSide, kSide), kGroundRadius,
                        kGroundRadius);
  p.fillPath(ground, Qt::white);
  // Module edges fall on fractional pixels; smoothing them would leave pale seams between
  // neighbouring dark modules.
  p.setRenderHint(QPainter::Antialiasing, false);
  QPainterPath dark;
  // Where neighbouring rectangles overlap through rounding, winding fill keeps the overlap dark;
  // the default odd-even rule would leave it unpainted.
  dark.setFillRule(Qt::WindingFill);
  for (int row = 0; row < s; ++row) {
    for (int col = 0; col < s; ++col) {
      if (modules_[row * s + col]) dark.addRect(QRectF(origin.x() + col * m, origin.y() + row * m, m, m));
    }
  }
  p.fillPath(dark, ink);

  // The brand mark on a white square over the central 9 x 9 modules.
  p.setRenderHint(QPainter::Antialiasing, true);
  const double badge = 9 * m;
  // The side 4 * version + 17 is odd, so (s - 9) / 2 is whole and the square covers complete
  // modules: 14 + 9 + 14 for 37. It is painted over the symbol, and readers have to recover those
  // modules through the error correction of level H.
  const QRectF badgeRect(origin.x() + (s - 9) / 2.0 * m, origin.y() + (s - 9) / 2.0 * m, badge, badge);
  QPainterPath badgePath;
  badgePath.addRoundedRect(badgeRect, 4, 4);
  p.fillPath(badgePath, Qt::white);
  // One module of white stays around the inked square, separating it from the surrounding dark
  // modules.
  const QRectF inner = badgeRect.adjusted(m, m, -m, -m);
  QPainterPath clip;
  clip.addRoundedRect(inner, 3, 3);
  p.setClipPath(clip);
  p.fillPath(clip, ink);
  glyphs::shieldLock().paint(
      p, inner.adjusted(inner.width() * 0.14, inner.height() * 0.14, -inner.width() * 0.14, -inner.height() * 0.14),
      Qt::white);
}

}  // namespace orlimar
