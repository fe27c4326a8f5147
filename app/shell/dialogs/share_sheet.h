#pragma once

// The in-window share sheet: what leaves the application goes through here.
// It shows the files' names (or the start of a text) and the ways to hand
// them on: open them in their default applications, save a copy where the
// user picks, or put them on the clipboard for pasting elsewhere.
//
//   const ShareSheetAnswer answer = co_await showShareSheet(this, ShareSheetContent::ofFiles(paths));
//   if (answer == ShareSheetAnswer::dismissed) removeCopies();   // else the receiver may still read them
//
// VaultShareSheet is the card itself, for hosts that place it themselves
// (the runner's recovery-kit sheet); showShareSheet() shows it in a kit
// dialog route and carries the choice out through shareSheetDesktop(). UI
// thread only.

#include "engine/async/future.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QMimeData;
class QVBoxLayout;

namespace orlimar {

enum class ShareSheetChoice { open, save, copy, dismissed };

// How a share ended: handed on (success), closed without a choice
// (dismissed), or chosen but the desktop could not take it (unavailable).
enum class ShareSheetAnswer { success, dismissed, unavailable };

// Files (absolute paths) or, without files, a text; note, when given, is a
// line saying how the copies were made (the original, or without metadata).
// A text that is a document of its own carries its name and bytes: the sheet
// then offers to save it as a file beside the copy. The sheet names a text by
// its document's name (textName, else textFileName), and only a text of no
// document by its first words.
struct ShareSheetContent {
  QStringList files{};
  QString text{};
  QString note{};
  QString textFileName{};
  QByteArray textFileBytes{};
  QString textName{};

  static ShareSheetContent ofFiles(QStringList files, QString note = {}) {
    return ShareSheetContent{std::move(files), {}, std::move(note)};
  }
  static ShareSheetContent ofText(QString text, QString fileName = {}, QByteArray bytes = {}) {
    return ShareSheetContent{{}, std::move(text), {}, std::move(fileName), std::move(bytes)};
  }
};

class VaultShareSheet : public QWidget {
  Q_OBJECT

 public:
  // choices: the buttons offered besides Cancel, in the order open, save, copy.
  VaultShareSheet(const QString& detail, const QList<ShareSheetChoice>& choices, QWidget* parent = nullptr);

  // Shows text as a line under the title (none when empty).
  void setNote(const QString& text);
  // The button of a choice (Cancel for dismissed), or null when not offered.
  QAbstractButton* button(ShareSheetChoice choice) const;
  // Reports choice once; later calls do nothing.
  void choose(ShareSheetChoice choice);
  bool isDone() const { return done_; }

 signals:
  void chosen(orlimar::ShareSheetChoice choice);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QList<QPair<ShareSheetChoice, QAbstractButton*>> buttons_;
  QVBoxLayout* column_ = nullptr;
  QWidget* note_ = nullptr;
  bool done_ = false;
};

// A share that hands copies to the sheets shown over context, for as long as
// this object lives: the note those sheets carry when their content brings
// none (the innermost watch with a note wins), and what became of them.
//
//   ShareSheetWatch watch(context);
//   ... co_await showShareSheet(context, content) somewhere below ...
//   if (watch.nothingTaken()) discardCopies();
class ShareSheetWatch {
 public:
  explicit ShareSheetWatch(QWidget* context, QString note = {});
  ~ShareSheetWatch();
  ShareSheetWatch(const ShareSheetWatch&) = delete;
  ShareSheetWatch& operator=(const ShareSheetWatch&) = delete;

  // The last sheet over context since the watch began offered files and
  // none of them went anywhere (the desktop could open none of them).
  bool nothingTaken() const { return nothingTaken_; }

 private:
  friend struct ShareSheetWatches;
  QPointer<QWidget> context_;
  QString note_;
  bool nothingTaken_ = false;
};

// The desktop's side of a share besides opening the files, which goes to
// their default applications through engine::UrlOpener::handOverWatched(). Each
// member starts as the real desktop; tests replace them
// (engine::ScopedOverride).
struct ShareSheetDesktop {
  // Asks where a copy goes: a file path (one file, suggested name given) or a
  // folder (several files); none when cancelled.
  std::function<engine::Future<std::optional<QString>>(QWidget* context, const QString& suggestedName, bool folder)>
      chooseTarget;
  // Puts data on the system clipboard (ownership taken).
  std::function<void(QMimeData* data)> setClipboard;
  // Shows the sheet on context's navigator and answers the choice; dismissed
  // when nothing was chosen or nothing could be shown.
  std::function<engine::Future<ShareSheetChoice>(QWidget* context, VaultShareSheet* sheet)> present;
};
ShareSheetDesktop& shareSheetDesktop();

// Shows the sheet for content and carries the choice out. A save that fails
// fails the future; a cancelled save dialog answers dismissed. A saved text
// document is written readable by its owner alone (0600).
engine::Future<ShareSheetAnswer> showShareSheet(QWidget* context, ShareSheetContent content);

// The clipboard form of files: their URLs, as file managers paste them.
QMimeData* fileListMimeData(const QStringList& files);

}  // namespace orlimar
