/*
 * Puts one text at a time on the system clipboard and takes it away again, by timer, on request or
 * at quit. Each of these ways compares the clipboard with the remembered text before emptying it.
 * The helpers and the class methods share one function-local state without a lock, so they must
 * stay on one thread. A copy writes the clipboard first, and then raises the generation, remembers
 * the text and arms the timer.
 */
#include "security/sensitive_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <stdexcept>

#include "engine/async/clock.h"

namespace orlimar {

namespace {

// Writing and reading the clipboard are synchronous here, so copies and
// expiries run one after another in the order they happen; the copy
// generation tells an expiry whether a newer copy took over.
struct ClipboardState {
  quint64 generation = 0;
  std::optional<QString> lastText;
  engine::TimerHandle timer;
};

ClipboardState& state() {
  static ClipboardState s;
  return s;
}

QClipboard* systemClipboard() {
  // The cast yields null before an application exists and for a plain QCoreApplication, which has
  // no clipboard; callers must check for that.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

void forgetCopy() {
  ClipboardState& s = state();
  s.lastText.reset();
  s.timer.cancel();
}

// Empties the clipboard when it holds exactly text; a clipboard that cannot
// be read is left alone.
void clearIfStillHolds(const QString& text) {
  QClipboard* clipboard = systemClipboard();
  if (!clipboard) return;
  if (clipboard->text(QClipboard::Clipboard) == text) clipboard->clear(QClipboard::Clipboard);
}

void expire(quint64 generation, const QString& text) {
  ClipboardState& s = state();
  // Copying A gives generation 1, then B gives 2: an expiry for A finds 2 instead of 1 and
  // returns, even when both texts are equal.
  if (s.generation != generation || s.lastText != text) return;
  clearIfStillHolds(text);
  // Emptying the clipboard can run slots connected to its change signal. If one of them made a new
  // copy, forgetting here would cancel that copy's timer.
  if (s.generation == generation) forgetCopy();
}

}  // namespace

engine::Future<bool> SensitiveClipboard::copyCurrent(const std::function<std::optional<QString>()>& read,
                                                     const std::function<bool()>& allowed) {
  try {
    if (!allowed || !allowed()) return engine::makeReadyFuture(false);
    const std::optional<QString> text = read ? read() : std::nullopt;
    if (!text) return engine::makeReadyFuture(false);
    QClipboard* clipboard = systemClipboard();
    if (!clipboard) throw std::runtime_error("no clipboard to write to");

    auto* data = new QMimeData;
    data->setText(*text);
    data->setData(kHintFormat, kHintValue);
    // The clipboard takes ownership of data, so it must not be deleted here.
    clipboard->setMimeData(data, QClipboard::Clipboard);

    ClipboardState& s = state();
    const quint64 generation = ++s.generation;
    s.lastText = *text;
    s.timer =
        engine::Clock::instance().singleShot(kClearAfter, [generation, copied = *text] { expire(generation, copied); });
    return engine::makeReadyFuture(true);
  } catch (...) {
    return engine::makeFailedFuture<bool>(std::current_exception());
  }
}

void SensitiveClipboard::clearOwnCopy() {
  ClipboardState& s = state();
  // Works on its own copy of the text, so a change of lastText during the clearing cannot touch
  // the string being compared.
  if (const std::optional<QString> text = s.lastText) clearIfStillHolds(*text);
  ++s.generation;
  forgetCopy();
}

void SensitiveClipboard::clearOnQuit() {
  static bool connected = false;
  // Without an application the flag stays false, so a later call can still connect.
  if (connected || !QCoreApplication::instance()) return;
  connected = true;
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { clearOwnCopy(); });
}

bool SensitiveClipboard::pending() { return state().lastText.has_value(); }

}  // namespace orlimar
