#pragma once

// Copies text out of the vault (passwords, one-time codes, recovery codes,
// and every other value of an entry: user names, notes, web addresses) to the
// system clipboard and takes it away again.
//
//   const bool copied = co_await SensitiveClipboard::copyCurrent(
//       [this] { return std::optional<QString>(entry_.password); },
//       [guard = QPointer(this)] { return guard && sourceAcceptsInput(guard); });
//
// Every copy carries the entry x-kde-passwordManagerHint = "secret", so
// clipboard managers and history tools leave it out. 20 s after the latest
// copy, on the relock teardown and when the application quits, the clipboard
// is emptied, but only while it still holds exactly the text we put there:
// anything the user or another program copied since is left alone.
// UI thread only.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include "engine/async/future.h"

namespace orlimar {

class SensitiveClipboard {
 public:
  SensitiveClipboard() = delete;

  static constexpr std::chrono::milliseconds kClearAfter{std::chrono::seconds(20)};
  // The clipboard entry that marks a copy as a secret, and its value.
  static inline const QString kHintFormat = QStringLiteral("x-kde-passwordManagerHint");
  static inline const QByteArray kHintValue = QByteArrayLiteral("secret");

  // Copies read()'s text when allowed() holds and read() answers some text;
  // true when it was copied. Nothing is touched and no timer armed
  // otherwise. Fails when there is no clipboard to write to.
  static engine::Future<bool> copyCurrent(const std::function<std::optional<QString>()>& read,
                                          const std::function<bool()>& allowed);

  // Empties the clipboard now when it still holds the latest copy, and
  // forgets that copy and its timer.
  static void clearOwnCopy();
  // Makes the application's quit run clearOwnCopy (once, however often called).
  static void clearOnQuit();

  // Whether a copy is still waiting for its clearing timer.
  static bool pending();
};

}  // namespace orlimar
