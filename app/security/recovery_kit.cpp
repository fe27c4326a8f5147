/*
 * Shows a recovery code and exports it as a PDF kit that can be saved, shared or printed. The
 * dialog asks for a one-time confirmation, clears old share files where needed and starts an
 * export; the export has the platform runner draw the PDF over a method channel, then sends those
 * bytes back with the chosen action. Permission is asked again after the waits, because the lease,
 * the source or the foreground can be lost meanwhile. Cancellation travels through state that the
 * export shares with its running coroutine. One action runs at a time, and refresh() derives the
 * controls from the dialog's fields.
 */
#include "security/recovery_kit.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QVBoxLayout>

#include <cstring>

#include "engine/async/clock.h"
#include "engine/async/run_on.h"
#include "engine/async/spawn.h"
#include "engine/channels/channel_errors.h"
#include "engine/channels/method_channel.h"
#include "engine/platform/foreground.h"
#include "engine/platform/paths.h"
#include "engine/ui/route.h"
#include "engine/ui/scope.h"
#include "engine/ui/secret_text.h"
#include "l10n/app_localizations.h"
#include "security/app_lifecycle.h"
#include "security/recovery_kit_channel.h"
#include "security/recovery_qr.h"
#include "security/route_lease.h"
#include "security/security_hooks.h"
#include "security/sensitive_clipboard.h"
#include "shell/feedback/action_feedback.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/spinner.h"
#include "shell/kit/theme.h"

namespace orlimar {

namespace {

namespace key = recovery_kit_channel::key;
namespace field = recovery_kit_channel::field;
namespace reply = recovery_kit_channel::reply;

using engine::Value;

// Smallest reply taken for a PDF: the header "%PDF-" is five bytes, so a reply of seven bytes is
// refused even when it starts correctly.
constexpr qsizetype kMinDocumentBytes = 8;

// Created on first use and kept for the process; exports that are given no channel of their own
// share it.
engine::MethodChannel& runnerChannel() {
  static engine::MethodChannel channel(recovery_kit_channel::name.toString());
  return channel;
}

// Overwrites a buffer that only we hold.
void wipe(QByteArray& bytes, const RecoveryKitWipeWatch& watch) {
  // Paths that never received a document come here with an empty array; the watch is not told
  // about those.
  if (bytes.isEmpty()) return;
  // constData() with a cast instead of data(): on a shared array data() would detach first, and
  // the overwrite would hit a fresh copy while the original bytes stayed in memory.
  engine::wipeBytes(const_cast<char*>(bytes.constData()), static_cast<size_t>(bytes.size()));
  if (watch.wiped) watch.wiped(bytes);
}

// The document map with the QR symbol and the logo added.
Value withQr(const Value& document, const RecoveryQr& qr, const QByteArray& logo) {
  Value map = document;
  map.insert(key::qrSize, qr.size());
  map.insert(key::qrModules, qr.modules());
  map.insert(key::qrPayload, qr.payload);
  map.insert(key::logo, logo);
  return map;
}

// The id is the one cancel() sends, which lets the runner match a cancellation to this action.
Value actionArguments(const QString& id, const QByteArray& bytes, const QString& name) {
  return Value::map({{key::id, id}, {key::bytes, bytes}, {key::name, name}});
}

// Just a completed save counts as success. Handing the kit to a share target or to the print
// system is reported neutrally, as is a cancellation.
VaultFeedbackTone toneOf(RecoveryKitOutcome outcome) {
  switch (outcome) {
    case RecoveryKitOutcome::saved:
      return VaultFeedbackTone::success;
    case RecoveryKitOutcome::failed:
    case RecoveryKitOutcome::printIncomplete:
      return VaultFeedbackTone::error;
    default:
      return VaultFeedbackTone::info;
  }
}

// A revoked export yields an empty text; the dialog does not store that outcome, so the text is
// not shown. With no default label, compilers can warn when a new outcome lacks a message.
QString messageOf(const AppLocalizations& t, RecoveryKitOutcome outcome) {
  switch (outcome) {
    case RecoveryKitOutcome::saved:
      return t.recoveryKitSaved();
    case RecoveryKitOutcome::handedOff:
      return t.recoveryKitShared();
    case RecoveryKitOutcome::submitted:
      return t.recoveryKitPrinted();
    case RecoveryKitOutcome::printIncomplete:
      return t.recoveryKitPrintIncomplete();
    case RecoveryKitOutcome::cancelled:
      return t.recoveryKitCancelled();
    case RecoveryKitOutcome::failed:
      return t.recoveryKitFailed();
    case RecoveryKitOutcome::revoked:
      break;
  }
  return {};
}

// The colour is taken from the theme once, at creation; the label does not follow a later theme
// change.
QLabel* greyText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(baseFont(12));
  label->setAlignment(Qt::AlignHCenter);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, P::mist());
  label->setPalette(palette);
  return label;
}

}  // namespace

// ---- Names, texts and the brand mark ---------------------------------------------------------------

QString recoveryKitActionName(RecoveryKitAction action) {
  // The result doubles as the channel method that run() invokes for the action.
  switch (action) {
    case RecoveryKitAction::save:
      return recovery_kit_channel::method::save.toString();
    case RecoveryKitAction::share:
      return recovery_kit_channel::method::share.toString();
    case RecoveryKitAction::print:
      return recovery_kit_channel::method::print.toString();
  }
  return {};
}

QString recoveryKitFileName(const QString& code) {
  return QStringLiteral("Orlimar-Recovery-Kit-") + recoveryKitIdentifier(code) + QStringLiteral(".pdf");
}

// Twenty entries, matching the bound of 20 with which the dialog draws its index. Change both
// together: a shorter list would give empty blessings, a longer one entries that are not drawn.
QStringList recoveryKitWishes(const AppLocalizations& t) {
  return {t.recoveryWish1(),  t.recoveryWish2(),  t.recoveryWish3(),  t.recoveryWish4(),  t.recoveryWish5(),
          t.recoveryWish6(),  t.recoveryWish7(),  t.recoveryWish8(),  t.recoveryWish9(),  t.recoveryWish10(),
          t.recoveryWish11(), t.recoveryWish12(), t.recoveryWish13(), t.recoveryWish14(), t.recoveryWish15(),
          t.recoveryWish16(), t.recoveryWish17(), t.recoveryWish18(), t.recoveryWish19(), t.recoveryWish20()};
}

QByteArray recoveryKitBrandMark() {
  // Drawn and encoded on the first call, then returned from the static. It uses the default accent
  // rather than the current one, so caching stays right when the theme changes.
  static const QByteArray mark = [] {
    // The shield-and-padlock mark in white on the brand's deep green.
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the corners outside the rounded square are not
    // painted later.
    image.fill(Qt::transparent);
    {
      // The inner block ends the painter before the image is encoded.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath square;
      square.addRoundedRect(QRectF(0, 0, 256, 256), 56, 56);
      painter.fillPath(square, recoveryQrInk(QColor::fromRgba(P::kDefaultAccent)));
      // Centred: 40 + 176 + 40 = 256.
      glyphs::shieldLock().paint(painter, QRectF(40, 40, 176, 176), Qt::white);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
  }();
  return mark;
}

// Builds the texts the runner needs for the page, in the given language. The QR symbol and the
// logo are missing here; run() adds them to its own copy. The code goes in as grouped text, and
// run() reads it back from this map.
Value recoveryKitDocument(const AppLocalizations& t, const QString& code, const QString& createdAt,
                          const QString& blessing) {
  // Sent further down as six lowercase hex digits without the number sign, so "#0A1B2C" would
  // travel as "0a1b2c".
  const QColor ink = recoveryQrInk(P::accent());
  return Value(Value::Map{
      {field::title, t.recoveryKitTitle()},
      {field::codeLabel, t.recoveryCode()},
      {field::code, recoveryCodeInGroups(code)},
      {field::kitLabel, t.recoveryKitId()},
      {field::kitId, recoveryKitIdentifier(code)},
      {field::createdLabel, t.recoveryKitCreated()},
      {field::createdAt, createdAt},
      {field::instructions, t.recoveryKitInstructions()},
      {field::warning, t.recoveryKitWarning()},
      {field::tagline, t.tagline()},
      {field::subtitle, t.recoveryKitSubtitle()},
      {field::confidential, t.recoveryKitConfidential()},
      {field::instructionsTitle, t.recoveryKitUseTitle()},
      {field::warningTitle, t.recoveryKitSafetyTitle()},
      {field::qrInk, ink.name(QColor::HexRgb).mid(1).toLower()},
      {field::qrHint, t.recoveryQrDocumentHint()},
      {field::blessing, blessing},
  });
}

// ---- Share sweep -------------------------------------------------------------------------------------

engine::Future<void> sweepRecoveryKitShareTemp() { return securityHooks().recoveryKitShareSweep(); }

// ---- Export ----------------------------------------------------------------------------------------

RecoveryKitExport::RecoveryKitExport(engine::MethodChannel* channel, RecoveryKitWipeWatch watch)
    : state_(std::make_shared<State>()) {
  // Identifies this export to the runner. It is made once, so an export object stands for one job
  // and cannot be told apart from itself when run again.
  state_->id = newId();
  state_->channel = channel ? channel : &runnerChannel();
  state_->watch = std::move(watch);
}

// Four 32-bit words from the system's generator make 16 bytes, written as 32 hex digits.
QString RecoveryKitExport::newId() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
  return QString::fromLatin1(bytes.toHex());
}

// Checks type, size and header before the bytes are handed on to save, share or print. The upper
// limit itself is already too large.
bool RecoveryKitExport::acceptsDocument(const Value& reply) {
  if (!reply.isBytes()) return false;
  const QByteArray& bytes = reply.toBytes();
  return bytes.size() >= kMinDocumentBytes && bytes.size() < kRecoveryKitPdfLimit && bytes.startsWith("%PDF-");
}

// May be called repeatedly; the runner is told once. There is no way back, so another attempt
// needs a new export.
void RecoveryKitExport::cancel() {
  if (state_->cancelled) return;
  // Set before the runner is called, so that run() sees the cancellation even if the call throws
  // or the pending reply fails because of it.
  state_->cancelled = true;
  try {
    // The reply and any error are of no interest.
    (void)state_->channel->invokeMethod(recovery_kit_channel::method::cancel.toString(),
                                        Value::map({{key::id, state_->id}}));
  } catch (...) {
    // The export is marked cancelled already; telling the runner is best effort.
  }
}

// Draws the document, then performs the action. allowed tells whether the code may still be used
// at all; current is the stricter test that applies until the action starts. Once the job is
// marked in flight, early exits go through exceptions caught below, so that the wipe and the reset
// at the end are reached.
QCoro::Task<RecoveryKitOutcome> RecoveryKitExport::run(RecoveryKitAction action, Value document,
                                                       std::function<bool()> allowed, std::function<bool()> current,
                                                       std::function<void()> onDocument) {
  const std::shared_ptr<State> state = state_;  // the export may go while we wait
  // Captures the callbacks by reference; they are parameters of this coroutine and live in its
  // frame across the waits.
  const auto gone = [&] { return state->cancelled || !allowed() || !current(); };
  if (gone()) co_return RecoveryKitOutcome::revoked;
  // A second run on the same export is turned away before it touches the flag, so the first one's
  // in-flight mark survives.
  if (state->inFlight) co_return RecoveryKitOutcome::cancelled;
  state->inFlight = true;

  // Declared outside the try block so that the wipe at the end reaches it after success, refusal
  // and exceptions alike.
  QByteArray copy;
  RecoveryKitOutcome outcome = RecoveryKitOutcome::failed;
  try {
    // 2. The brand image (made once per process).
    const QByteArray logo = recoveryKitBrandMark();
    // OwnerGone serves here as a jump to the handler that turns it into revoked, not as a failure.
    if (gone()) throw engine::OwnerGone();

    // 3. The QR symbol and the full document map.
    const Value* codeValue = document.find(recovery_kit_channel::field::code);
    // A missing or non-text entry becomes an empty code instead of an error at this point.
    const QString code = codeValue && codeValue->isString() ? codeValue->toString() : QString();
    // If no symbol can be made, the exception ends the export as failed. The dialog is more
    // lenient and shows the code without its preview.
    const RecoveryQr qr = RecoveryQr::fromCode(code);
    Value map = withQr(document, qr, logo);

    // 4. The runner draws the PDF.
    // Every temporary stays out of the co_await expressions: g++ 12 may
    // destroy such temporaries twice.
    const QString documentMethod = recovery_kit_channel::method::document.toString();
    engine::Future<Value> rendered = state->channel->invokeMethod(documentMethod, std::move(map));
    Value reply = co_await rendered;
    // Drawing may have taken a while; a document that arrives after permission was lost is not
    // passed on.
    if (gone()) throw engine::OwnerGone();

    // 5.-6. An array of our own; the reply's buffer is wiped once copied.
    if (!acceptsDocument(reply)) {
      outcome = RecoveryKitOutcome::failed;
    } else {
      const QByteArray& received = reply.toBytes();
      // Construction from pointer and length makes a deep copy. Plain assignment would share the
      // buffer with the reply, and the later wipe would not act on an array of our own.
      copy = QByteArray(received.constData(), received.size());
      // received may refer into reply, so it must not be used after this.
      reply = Value();
      // Marks the end of drawing, before the save, share or print step begins.
      if (onDocument) onDocument();
      // Asked again because the callback runs caller code, which may have changed the conditions.
      if (gone()) throw engine::OwnerGone();

      // 8. The action itself.
      const QString method = recoveryKitActionName(action);
      engine::Future<Value> acted =
          state->channel->invokeMethod(method, actionArguments(state->id, copy, recoveryKitFileName(code)));
      const Value answer = co_await acted;
      // current is left out on purpose: the action can itself take the app out of the foreground,
      // and the dialog's current would then be false although the action went well.
      if (state->cancelled || !allowed()) throw engine::OwnerGone();

      // 9. The outcome.
      const QString said = answer.isString() ? answer.toString() : QString();
      // A cancellation is accepted from each of the three actions, the other replies just from the
      // action they belong to. "Saved" in answer to a share, an unknown word or a reply that is
      // not text all end as failed.
      if (said == reply::cancelled) {
        outcome = RecoveryKitOutcome::cancelled;
      } else if (action == RecoveryKitAction::save && said == reply::saved) {
        outcome = RecoveryKitOutcome::saved;
      } else if (action == RecoveryKitAction::share && said == reply::handedOff) {
        outcome = RecoveryKitOutcome::handedOff;
      } else if (action == RecoveryKitAction::print && said == reply::submitted) {
        outcome = RecoveryKitOutcome::submitted;
      } else if (action == RecoveryKitAction::print && said == reply::printIncomplete) {
        outcome = RecoveryKitOutcome::printIncomplete;
      } else {
        outcome = RecoveryKitOutcome::failed;
      }
    }
  } catch (const engine::OwnerGone&) {
    outcome = RecoveryKitOutcome::revoked;
  } catch (...) {
    // Cancelling can make the pending call fail; the flag keeps that from being shown as an error.
    outcome = state->cancelled ? RecoveryKitOutcome::revoked : RecoveryKitOutcome::failed;
  }
  // 10. Whatever happened.
  wipe(copy, state->watch);
  // Reached on success and after both handlers, which lets a later run on this export begin.
  state->inFlight = false;
  co_return outcome;
}

// ---- Copy button ---------------------------------------------------------------------------------

RecoveryCopyButton::RecoveryCopyButton(QString code, std::function<bool()> allowed, std::function<void(bool)> onFailure,
                                       QWidget* parent)
    : QAbstractButton(parent), code_(std::move(code)), allowed_(std::move(allowed)), onFailure_(std::move(onFailure)) {
  setObjectName(QStringLiteral("recovery-copy-button"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  spinner_ = new CircularSpinner(18, 2, this);
  spinner_->hide();
  setAccessibleName(label());
  // The press runs as a coroutine started on behalf of the button; press() still guards itself
  // against the button's deletion.
  connect(this, &QAbstractButton::clicked, this,
          [this] { engine::spawn(this, press(), QStringLiteral("recovery.copy")); });
  themeSub_ = P::listen([this] { update(); });
}

// The flag is kept beside Qt's own enabled state, because press() consults it too.
void RecoveryCopyButton::setButtonEnabled(bool enabled) {
  enabled_ = enabled;
  setEnabled(enabled);
  update();
}

// The "copied" wording stays until the next press clears copied_.
QString RecoveryCopyButton::label() const {
  const auto& t = AppLocalizations::current();
  return copied_ ? t.feedbackCopied() : t.recoveryCopyCode();
}

QSize RecoveryCopyButton::sizeHint() const {
  // The label box takes the larger of both labels, so the button keeps its size.
  const auto& t = AppLocalizations::current();
  // With a widest label of 100 pixels the width is 16 + 18 + 8 + 100 + 16 = 158: margin, icon,
  // gap, label, margin. The height is at least 48, so a 20-pixel font gives 48 and a 24-pixel font
  // 52.
  const QFontMetrics metrics(dialogButtonFont());
  const int labelWidth =
      std::max(metrics.horizontalAdvance(t.feedbackCopied()), metrics.horizontalAdvance(t.recoveryCopyCode()));
  return QSize(16 + 18 + 8 + labelWidth + 16, std::max(48, metrics.height() + 28));
}

void RecoveryCopyButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = isEnabled() ? P::brass() : P::mist();
  // Inset by half the 1.5-pixel pen, so the outline is not cut off at the widget's edge.
  const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  if (isDown()) {
    QColor press = P::brass();
    press.setAlphaF(0.12);
    QPainterPath path;
    path.addRoundedRect(frame, 12, 12);
    painter.fillPath(path, press);
  }
  painter.setPen(QPen(ink, 1.5));
  painter.drawRoundedRect(frame, 12, 12);
  if (hasFocus()) {
    painter.setPen(QPen(P::brass(), 2));
    painter.drawRoundedRect(frame.adjusted(2, 2, -2, -2), 10, 10);
  }

  const QFontMetrics metrics(dialogButtonFont());
  const QRectF icon(16, (height() - 18) / 2.0, 18, 18);
  // The spinner is placed and shown from here, so a change of busy_ takes effect through update().
  spinner_->setGeometry(icon.toRect());
  spinner_->setVisible(busy_);
  if (!busy_) (copied_ ? glyphs::check() : glyphs::copy()).paint(painter, icon, ink);
  painter.setFont(dialogButtonFont());
  painter.setPen(ink);
  // Starts at 16 + 18 + 8 = 42 and leaves 16 on the right, the same sums as in sizeHint(): a
  // button 158 wide has 100 pixels for its label.
  painter.drawText(QRectF(icon.right() + 8, 0, width() - icon.right() - 8 - 16, height()), Qt::AlignCenter, label());
}

// Copies the code through the sensitive clipboard. Three endings are possible: copied, refused
// without an error, which changes neither label nor card, and an exception, which is reported
// through onFailure_.
QCoro::Task<> RecoveryCopyButton::press() {
  if (busy_ || !engine::appIsForeground() || !enabled_ || !allowed_()) co_return;
  const QPointer<RecoveryCopyButton> self(this);
  // Set before the first wait, so a second click in the meantime returns at the guard above.
  busy_ = true;
  copied_ = false;
  // Takes back an earlier copy failure, so the card does not keep showing it during the new
  // attempt.
  onFailure_(false);
  update();
  // Local copies for the callbacks below, which may still be called after the button has gone.
  const QString code = code_;
  const auto allowed = allowed_;
  try {
    const std::function<std::optional<QString>()> read = [code] { return std::optional<QString>(code); };
    // Handed to the clipboard code so that permission can be asked again at the time of copying.
    // The button's existence is tested first.
    const std::function<bool()> permitted = [self, allowed] { return self && engine::appIsForeground() && allowed(); };
    engine::Future<bool> copying = SensitiveClipboard::copyCurrent(read, permitted);
    const bool ok = co_await copying;
    // self is tested before allowed_, which is a member and unreachable once the button is
    // deleted.
    if (ok && self && allowed_()) copied_ = true;
  } catch (...) {
    // A failure after permission was lost stays silent.
    if (self && allowed_()) onFailure_(true);
  }
  if (!self) co_return;
  busy_ = false;
  // Keeps what a screen reader announces in step with the painted label.
  setAccessibleName(label());
  update();
}

// ---- Dialog --------------------------------------------------------------------------------------

RecoveryKitDialog::RecoveryKitDialog(QString code, RouteLease* lease, std::function<bool()> sourceAllowed,
                                     QWidget* parent)
    : QWidget(parent), code_(std::move(code)), lease_(lease), sourceAllowed_(std::move(sourceAllowed)) {
  setObjectName(QStringLiteral("recovery-kit-dialog"));
  // Fixed when the dialog opens, in UTC, so a saved and a printed kit from the same dialog carry
  // the same time.
  createdAt_ = engine::Clock::instance().wallNow().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  // Gives 0 to 19, one for each entry of recoveryKitWishes(). The index is kept rather than the
  // text, so repeated exports carry the same wish.
  blessingIndex_ = static_cast<int>(QRandomGenerator::system()->bounded(20u));
  const auto& t = AppLocalizations::current();

  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  // The title and the code stay in view above the scrolling rest, also when
  // an outcome below is scrolled into view on a short window.
  auto* header = new QWidget;
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(0, 0, 0, 12);
  headerColumn->setSpacing(12);
  auto* title = new QLabel(t.recoveryKitTitle(), header);
  const TextStyle brand = brandText(20);
  title->setFont(brand.font);
  title->setAlignment(Qt::AlignHCenter);
  title->setWordWrap(true);
  headerColumn->addWidget(title);

  // In groups of four, so that a narrow dialog wraps it between groups.
  auto* codeLabel = new QLabel(recoveryCodeInGroups(code_), header);
  codeLabel->setObjectName(QStringLiteral("recovery-code"));
  QFont mono = monoFont(18, 500);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  codeLabel->setFont(mono);
  codeLabel->setAlignment(Qt::AlignHCenter);
  codeLabel->setWordWrap(true);
  // The code cannot be selected with the mouse or keyboard; copying goes through the copy button
  // and its checks.
  codeLabel->setTextInteractionFlags(Qt::NoTextInteraction);
  QPalette codePalette = codeLabel->palette();
  codePalette.setColor(QPalette::WindowText, P::brass());
  codeLabel->setPalette(codePalette);
  headerColumn->addWidget(codeLabel);

  // The symbol is computed before the preview is constructed or added, so when it throws, the
  // column holds neither preview nor hint.
  try {
    auto* preview = new RecoveryQrPreview(RecoveryQr::fromCode(code_), body);
    hasQr_ = true;
    column->addWidget(preview, 0, Qt::AlignHCenter);
    column->addWidget(greyText(t.recoveryQrDocumentHint(), body));
  } catch (const RecoveryQrException&) {
    hasQr_ = false;  // the code is shown without its preview
  }

  column->addWidget(greyText(t.recoverySaveHint(), body));
  column->addWidget(greyText(t.recoveryKitWarning(), body));

  auto* pair = new QHBoxLayout;
  pair->setSpacing(12);
  print_ = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.recoveryKitPrint(), body);
  print_->setObjectName(QStringLiteral("recovery-kit-print"));
  share_ = new VaultDialogButton(VaultDialogButton::Kind::ghost, t.recoveryKitShare(), body);
  share_->setObjectName(QStringLiteral("recovery-kit-share"));
  pair->addWidget(print_);
  pair->addWidget(share_);
  column->addLayout(pair);

  card_ = new VaultFeedbackCard({}, body);
  card_->setObjectName(QStringLiteral("recovery-kit-feedback"));
  card_->hide();
  column->addWidget(card_);

  auto* footer = new QWidget;
  auto* footerColumn = new QVBoxLayout(footer);
  footerColumn->setContentsMargins(0, 0, 0, 0);
  footerColumn->setSpacing(10);
  save_ = new VaultDialogButton(VaultDialogButton::Kind::solid, t.recoveryKitSave(), footer);
  save_->setObjectName(QStringLiteral("recovery-kit-save"));
  footerColumn->addWidget(save_);
  auto* actions = new QWidget(footer);
  actions->setObjectName(QStringLiteral("recovery-code-actions"));
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(10);
  stored_ = new VaultDialogButton(VaultDialogButton::Kind::solid, t.recoveryKitStored(), actions);
  stored_->setObjectName(QStringLiteral("recovery-kit-stored"));
  // Copying is refused while an export runs. Its callback arrives with false at the start of a
  // press and with true on failure, and both lead to a refresh.
  copy_ = new RecoveryCopyButton(
      code_, [this] { return isAllowed() && !action_; },
      [this](bool failed) {
        copyFailed_ = failed;
        if (failed) {
          // Copy failures and export outcomes share one card; dropping the older outcome keeps it
          // from coming back when the copy failure is cleared.
          outcome_.reset();
          retryAction_.reset();
        }
        refresh();
      },
      actions);
  actionRow->addWidget(stored_, 1);
  actionRow->addWidget(copy_);
  footerColumn->addWidget(actions);

  auto* card = new VaultCard(body, P::brass(), {.header = header, .footer = footer, .maxWidth = 420});
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(card);

  connect(print_, &QAbstractButton::clicked, this, [this] { runAction(RecoveryKitAction::print); });
  connect(share_, &QAbstractButton::clicked, this, [this] { runAction(RecoveryKitAction::share); });
  connect(save_, &QAbstractButton::clicked, this, [this] { runAction(RecoveryKitAction::save); });
  // The check is made at the click, since the lease or the foreground may have changed since the
  // last refresh. The dialog does not close itself; it asks its opener to.
  connect(stored_, &QAbstractButton::clicked, this, [this] {
    if (canStart()) emit closeRequested();
  });
  // Lets a lost lease cancel a running export at once instead of at its next check.
  if (lease_) connect(lease_, &RouteLease::changed, this, [this] { sourceChanged(); });
  // Back in the foreground the card is set again, this time with reveal, which is off while the
  // app is in the background.
  lifecycleSub_ = AppLifecycle::instance().state().listen([this](const std::optional<AppLifecycleState>& state) {
    if (state == AppLifecycleState::resumed) refresh();
  });
  refresh();
}

// The coroutine keeps the shared state alive on its own, so it would carry on without this;
// cancelling makes it end as revoked.
RecoveryKitDialog::~RecoveryKitDialog() {
  if (export_) export_->cancel();
}

// Looked up in the current language on each call. value() gives an empty text for an index outside
// the list.
QString RecoveryKitDialog::blessing() const {
  return recoveryKitWishes(AppLocalizations::current()).value(blessingIndex_);
}

Value RecoveryKitDialog::document() const {
  return recoveryKitDocument(AppLocalizations::current(), code_, createdAt_, blessing());
}

// Without a lease nothing is allowed. A missing source check, on the other hand, raises no
// objection.
bool RecoveryKitDialog::isAllowed() const {
  return lease_ && lease_->allowed() && (!sourceAllowed_ || sourceAllowed_());
}

bool RecoveryKitDialog::canStart() const { return isAllowed() && engine::appIsForeground() && !action_; }

// Cancels on loss of permission alone; going to the background is left to the checks inside the
// export.
void RecoveryKitDialog::sourceChanged() {
  if (!isAllowed() && export_) export_->cancel();
}

void RecoveryKitDialog::runAction(RecoveryKitAction action) {
  if (!canStart()) return;
  engine::spawn(this, run(action), QStringLiteral("recovery.kit"));
}

// Carries one action from confirmation to outcome. After each wait it first makes sure the dialog
// still exists, then that the action is still permitted. Losing permission ends it without an
// outcome, so no card is shown for it.
QCoro::Task<> RecoveryKitDialog::run(RecoveryKitAction action) {
  if (!canStart()) co_return;
  const QPointer<RecoveryKitDialog> self(this);
  // Taken before the first wait: from here canStart() is false and the other actions, copying and
  // closing are refused.
  action_ = action;
  outcome_.reset();
  retryAction_.reset();
  refresh();
  const auto& t = AppLocalizations::current();
  const auto foreground = [] { return engine::appIsForeground(); };

  try {
    bool proceed = true;
    // Asked until accepted once; later actions in the same dialog go straight on.
    if (!warningAccepted_) {
      // The callback fills this in while the confirmation opens. It is shared because callback and
      // coroutine both use it, and guarded because the route may be deleted first.
      auto route = std::make_shared<QPointer<engine::Route>>();
      VaultConfirmOptions options;
      options.cancelLabel = t.cancel();
      options.warning = true;
      options.followsSource = true;
      QPointer<RouteLease> lease = lease_;
      options.onRoute = [route, lease](engine::Route* r) {
        *route = r;
        if (lease) lease->own(r);
      };
      engine::Future<std::optional<bool>> asked =
          showVaultConfirm(this, t.recoveryKitContinue(), glyphs::document(), t.recoveryKitExportWarning(),
                           t.recoveryKitExportTitle(), std::move(options));
      const std::optional<bool> answer = co_await asked;
      // The answer can come before the confirmation's route has ended. Waiting for its end means
      // the checks below are made with the confirmation out of the way.
      if (*route) {
        try {
          engine::Future<engine::RouteResult> closed = (*route)->completed();
          co_await closed;
        } catch (...) {
          // Only the route's end is awaited, not its result.
        }
      }
      if (!self) co_return;
      // Comes before the answer is looked at, so a confirmation that closed because permission was
      // lost is not reported as the user's cancellation.
      if (!isAllowed() || !foreground()) {
        proceed = false;
      } else if (!answer.value_or(false)) {
        outcome_ = RecoveryKitOutcome::cancelled;
        proceed = false;
      } else {
        warningAccepted_ = true;
      }
    }
    // Also covers the case where the confirmation was skipped.
    if (proceed && (!isAllowed() || !foreground())) proceed = false;
    if (proceed) {
      // Shows the busy label through the sweep and the drawing; onDocument takes it away when the
      // action itself starts.
      working_ = true;
      refresh();
      // Save and share wait for leftover share files to be swept before a new document is made;
      // print goes ahead without it.
      if (action != RecoveryKitAction::print) {
        engine::Future<void> swept = sweepRecoveryKitShareTemp();
        co_await swept;
        if (!self) co_return;
        if (!isAllowed() || !foreground()) proceed = false;
      }
    }
    if (proceed) {
      const RecoveryKitWipeWatch* watch = engine::Scope<RecoveryKitWipeWatch>::of(this);
      // A new export for each action, since a cancelled one stays cancelled and the id belongs to
      // one job.
      export_ = std::make_shared<RecoveryKitExport>(channel_, watch ? *watch : RecoveryKitWipeWatch{});
      const auto job = export_;
      // Two levels of permission: allowed holds in the background as well, while current also
      // wants the foreground and applies up to the start of the action.
      const std::function<bool()> allowed = [self] { return self && self->isAllowed(); };
      const std::function<bool()> current = [self] { return self && self->isAllowed() && engine::appIsForeground(); };
      const std::function<void()> onDocument = [self] {
        if (self) {
          self->working_ = false;
          self->refresh();
        }
      };
      engine::Future<RecoveryKitOutcome> exported =
          engine::toFuture(job->run(action, document(), allowed, current, onDocument));
      const RecoveryKitOutcome outcome = co_await exported;
      if (!self) co_return;
      // A revoked export leaves outcome_ empty, so the card does not appear.
      if (isAllowed() && outcome != RecoveryKitOutcome::revoked) {
        outcome_ = outcome;
        // A retry is offered after a failure or an incomplete print, not after the user cancelled.
        if (outcome == RecoveryKitOutcome::failed || outcome == RecoveryKitOutcome::printIncomplete)
          retryAction_ = action;
      }
    }
  } catch (...) {
    // Errors from the confirmation or the sweep arrive here and are shown like a failed export,
    // with a retry.
    if (self && isAllowed()) {
      outcome_ = RecoveryKitOutcome::failed;
      retryAction_ = action;
    }
  }
  if (!self) co_return;
  // Common end for success, refusal and errors. action_ must be cleared before refresh(), or the
  // buttons would stay locked.
  export_.reset();
  action_.reset();
  working_ = false;
  refresh();
}

// Brings buttons and card in line with the fields. It changes none of the state it reads, so it
// can be called after each change.
void RecoveryKitDialog::refresh() {
  const auto& t = AppLocalizations::current();
  const bool idle = !action_;
  struct Entry {
    VaultDialogButton* button;
    RecoveryKitAction action;
  };
  for (const Entry& e : {Entry{print_, RecoveryKitAction::print}, Entry{share_, RecoveryKitAction::share},
                         Entry{save_, RecoveryKitAction::save}}) {
    // An empty action_ equals no action, so when idle no button is marked as the running one.
    const bool mine = action_ == e.action;
    // The button of the running action stays enabled to carry the busy label; pressing it again
    // does nothing, because canStart() refuses.
    e.button->setHasAction(idle || mine);
    e.button->setEnabled(idle || mine);
    e.button->setBusyLabel(mine && working_ ? std::optional<QString>(t.feedbackWorking()) : std::nullopt);
  }
  // Whether the dialog may close is asked again when pressed.
  stored_->setEnabled(idle);
  stored_->setHasAction(idle);
  copy_->setButtonEnabled(idle);

  if (copyFailed_ || outcome_) {
    VaultFeedbackCard::Fields fields;
    // outcome_ may be dereferenced here: if copyFailed_ is false, the condition above guarantees
    // that it is set.
    fields.message = copyFailed_ ? t.feedbackCopyFailed() : messageOf(t, *outcome_);
    fields.tone = copyFailed_ ? VaultFeedbackTone::error : toneOf(*outcome_);
    if (retryAction_ && !copyFailed_) {
      fields.actionLabel = t.retry();
      // Copied by value, because run() clears retryAction_ as one of its first steps.
      const RecoveryKitAction again = *retryAction_;
      if (idle) fields.onAction = [this, again] { runAction(again); };
    }
    fields.busy = !idle && retryAction_.has_value() && !copyFailed_;
    // Brought into view only while the dialog may be looked at.
    fields.reveal = isAllowed() && engine::appIsForeground();
    card_->setFields(fields);
    card_->show();
  } else {
    card_->hide();
  }
}

}  // namespace orlimar
