/*
 * Runs one share from question to outcome: builds a card of buttons, waits for the pick, then
 * opens the files, saves a copy or fills the clipboard. showShareSheet() starts the coroutine
 * runShareSheet(), which reaches the dialog route, the save dialog and the clipboard through the
 * replaceable functions of shareSheetDesktop(). The card emits its choice once, and
 * presentOnNavigator() turns that into the route's result. Watches register themselves in one
 * static list; the coroutine takes a note from it before showing the card and writes back
 * afterwards whether the files went anywhere.
 */
#include "shell/dialogs/share_sheet.h"

#include "engine/platform/fd_io.h"
#include "engine/platform/url_opener.h"

#include "engine/async/run_on.h"
#include "l10n/app_localizations.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/theme.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QStandardPaths>
#include <QThreadPool>
#include <QVBoxLayout>

#include <stdexcept>

namespace orlimar {

// The watches alive, oldest first.
struct ShareSheetWatches {
  // Each watch adds itself in its constructor and leaves in its destructor, so the raw pointers
  // are valid for as long as they are listed.
  static QList<ShareSheetWatch*>& all() {
    static QList<ShareSheetWatch*> watches;
    return watches;
  }
  // Walks from the newest watch back, so an inner note hides an outer one; a watch without a note
  // is passed over and lets the outer note through.
  static QString noteFor(QWidget* context) {
    const QList<ShareSheetWatch*>& watches = all();
    for (auto it = watches.rbegin(); it != watches.rend(); ++it)
      if ((*it)->context_ == context && !(*it)->note_.isEmpty()) return (*it)->note_;
    return {};
  }
  // Writes to each watch over context, not just the innermost, so an outer share learns the same
  // outcome. The pointer is compared and not dereferenced, so it may belong to a widget that is
  // already gone.
  static void tell(QWidget* context, bool nothingTaken) {
    for (ShareSheetWatch* watch : all())
      if (watch->context_ == context) watch->nothingTaken_ = nothingTaken;
  }
};

namespace {

constexpr int kShownNames = 5;
constexpr int kTextPreviewChars = 160;

QString labelOf(ShareSheetChoice choice) {
  const AppLocalizations& t = AppLocalizations::current();
  switch (choice) {
    case ShareSheetChoice::open:
      return t.open();
    case ShareSheetChoice::save:
      return t.save();
    case ShareSheetChoice::copy:
      return t.copy();
    case ShareSheetChoice::dismissed:
      break;
  }
  return t.cancel();
}

QString objectNameOf(ShareSheetChoice choice) {
  switch (choice) {
    case ShareSheetChoice::open:
      return QStringLiteral("share-sheet-open");
    case ShareSheetChoice::save:
      return QStringLiteral("share-sheet-save");
    case ShareSheetChoice::copy:
      return QStringLiteral("share-sheet-copy");
    case ShareSheetChoice::dismissed:
      break;
  }
  return QStringLiteral("share-sheet-cancel");
}

// The names of the files, the first few of them, one a line. A text that is a
// document shows the document's name: its words stay private.
QString detailOf(const ShareSheetContent& content) {
  // Seven files give five names and an ellipsis line. A plain text is first folded to single
  // spaces; then 200 characters become 160 and an ellipsis, while exactly 160 stay whole.
  if (content.files.isEmpty()) {
    if (!content.textName.isEmpty()) return content.textName;
    if (!content.textFileName.isEmpty()) return content.textFileName;
    const QString text = content.text.simplified();
    return text.size() > kTextPreviewChars ? text.left(kTextPreviewChars) + QChar(0x2026) : text;
  }
  QStringList names;
  for (const QString& file : content.files.mid(0, kShownNames)) names << QFileInfo(file).fileName();
  if (content.files.size() > kShownNames) names << QChar(0x2026);
  return names.join(QLatin1Char('\n'));
}

engine::Future<std::optional<QString>> chooseTargetWithDialog(QWidget* context, const QString& suggestedName,
                                                              bool folder) {
  engine::Promise<std::optional<QString>> promise;
  auto future = promise.future();
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // For one file the path preselects the suggested name inside the documents folder; for several
  // the dialog just starts in that folder.
  auto* dialog = new QFileDialog(context ? context->window() : nullptr, AppLocalizations::current().save(),
                                 folder ? documents : QDir(documents).filePath(suggestedName));
  dialog->setObjectName(QStringLiteral("shareSaveDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  if (folder) {
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
  }
  // Shared by both handlers, because a picked path is followed by the dialog's destruction: the
  // first to flip the flag sets the promise, and the second must leave it alone.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [promise, answered](const QString& path) mutable {
    if (std::exchange(*answered, true)) return;
    promise.setValue(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
  });
  // Cancelling emits no fileSelected, so the deletion that WA_DeleteOnClose brings is what answers
  // none. The same path settles the future when the parent window is destroyed with the dialog
  // still open.
  QObject::connect(dialog, &QObject::destroyed, [promise, answered]() mutable {
    if (std::exchange(*answered, true)) return;
    promise.setValue(std::nullopt);
  });
  dialog->open();
  return future;
}

// The card knows nothing of routes: its signal becomes a pop of the route that holds it, and the
// popped value comes back through showVaultDialog(). A route that ends without a value reads as
// dismissed.
engine::Future<ShareSheetChoice> presentOnNavigator(QWidget* context, VaultShareSheet* sheet) {
  VaultDialogOptions options;
  options.name = QStringLiteral("shareSheet");
  const QPointer<VaultShareSheet> held(sheet);
  QObject::connect(sheet, &VaultShareSheet::chosen, sheet, [held](ShareSheetChoice choice) {
    engine::Route* route = held ? engine::Route::of(held) : nullptr;
    // pop() is given no route, so without the isActive() test it could close one that lies above
    // the card.
    if (route && route->isActive() && route->navigator()) route->navigator()->pop(engine::RouteResult(choice));
  });
  return showVaultDialog<ShareSheetChoice>(context, sheet, options)
      .then(nullptr, [](const engine::Future<std::optional<ShareSheetChoice>>& answer) {
        return answer.result().value_or(ShareSheetChoice::dismissed);
      });
}

// A name in folder that is not taken yet: name, then "stem (1).ext" and so on.
QString freePathIn(const QDir& folder, const QString& name) {
  QString candidate = folder.filePath(name);
  const QFileInfo info(name);
  // Everything after the first dot is suffix: report.tar.gz has the stem report and is next tried
  // as report (1).tar.gz. A name with a leading dot is all stem, so .profile becomes .profile (1).
  const QString suffix = info.completeSuffix().isEmpty() || name.startsWith(QLatin1Char('.'))
                             ? QString()
                             : QLatin1Char('.') + info.completeSuffix();
  const QString stem = name.left(name.size() - suffix.size());
  // exists() follows links and is false for a link whose target is gone; isSymLink() makes such a
  // name count as taken too.
  for (int n = 1; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
    candidate = folder.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
  return candidate;
}

// Copies files to target (a file path for one file, else a folder); throws
// when a copy cannot be written.
void writeCopies(const QStringList& files, const QString& target) {
  // One file takes target as its full path. If target is an existing folder, even a single file
  // goes on to the loop below and gets a free name there.
  if (files.size() == 1 && !QFileInfo(target).isDir()) {
    // QFile::copy() refuses to overwrite, so a file that is to be replaced has to go first.
    if (QFileInfo::exists(target) && !QFile::remove(target)) throw std::runtime_error("share save: target busy");
    if (!QFile::copy(files.first(), target)) throw std::runtime_error("share save: copy failed");
    return;
  }
  const QDir folder(target);
  // The free name is looked up right before each copy, so equal names from different folders do
  // not collide: two files called a.txt arrive as a.txt and a (1).txt.
  for (const QString& file : files) {
    if (!QFile::copy(file, freePathIn(folder, QFileInfo(file).fileName())))
      throw std::runtime_error("share save: copy failed");
  }
}

// Takes its arguments by value, so they live in the coroutine's frame across each co_await. A
// context that is gone before the start answers dismissed, and no sheet is built.
QCoro::Task<ShareSheetAnswer> runShareSheet(QPointer<QWidget> context, ShareSheetContent content) {
  const ShareSheetDesktop& desktop = shareSheetDesktop();
  if (!context) co_return ShareSheetAnswer::dismissed;
  QWidget* const watched = context;
  const bool hasFiles = !content.files.isEmpty();
  const bool textFile = !hasFiles && !content.textFileName.isEmpty();
  QList<ShareSheetChoice> choices;
  // Files offer open, save and copy; a text with a file name offers save and copy; a bare text
  // offers copy alone. The first one offered becomes the card's solid button.
  if (hasFiles) choices << ShareSheetChoice::open;
  if (hasFiles || textFile) choices << ShareSheetChoice::save;
  choices << ShareSheetChoice::copy;
  auto* sheet = new VaultShareSheet(detailOf(content), choices);
  // The content's own note wins. The watches are asked for files only, so a text does not borrow a
  // line about how copies were made.
  sheet->setNote(content.note.isEmpty() && hasFiles ? ShareSheetWatches::noteFor(context) : content.note);
  const engine::Future<ShareSheetChoice> presented = desktop.present(context, sheet);
  const ShareSheetChoice choice = co_await presented;
  // Clears what an earlier sheet left in the watches; only the open branch below can set it again.
  ShareSheetWatches::tell(watched, false);

  switch (choice) {
    case ShareSheetChoice::dismissed:
      co_return ShareSheetAnswer::dismissed;
    case ShareSheetChoice::open: {
      // The desktop's answer comes from its opener's exit: a kind of file
      // that no application handles was not opened.
      std::vector<engine::Future<bool>> opening;
      // Hands over each file before waiting for any answer, so a slow opener does not hold back
      // the next file.
      for (const QString& file : content.files)
        opening.push_back(engine::UrlOpener::handOverWatched(QUrl::fromLocalFile(file)));
      int opened = 0;
      for (const engine::Future<bool>& one : opening)
        if (co_await one) ++opened;
      // Nothing could open any of the copies: they went nowhere.
      ShareSheetWatches::tell(watched, opened == 0);
      co_return opened == content.files.size() ? ShareSheetAnswer::success : ShareSheetAnswer::unavailable;
    }
    case ShareSheetChoice::copy:
      if (hasFiles) {
        desktop.setClipboard(fileListMimeData(content.files));
      } else {
        auto* data = new QMimeData;
        data->setText(content.text);
        desktop.setClipboard(data);
      }
      co_return ShareSheetAnswer::success;
    case ShareSheetChoice::save:
      break;
  }
  if (textFile) {
    const engine::Future<std::optional<QString>> choosing = desktop.chooseTarget(context, content.textFileName, false);
    const std::optional<QString> target = co_await choosing;
    if (!target) co_return ShareSheetAnswer::dismissed;
    // Runs off the UI thread, so the lambda owns its copies of the bytes and the path. What it
    // throws comes out of the co_await and fails the share's future.
    const engine::Future<void> writing =
        engine::runOn(*QThreadPool::globalInstance(),
                      [bytes = content.textFileBytes, target = *target] { engine::writePrivateFile(target, bytes); });
    co_await writing;
    co_return ShareSheetAnswer::success;
  }
  // A text document has returned above and a bare text is not offered save, so files has at least
  // one entry here and first() is valid.
  const bool severalFiles = content.files.size() > 1;
  const engine::Future<std::optional<QString>> choosing =
      desktop.chooseTarget(context, QFileInfo(content.files.first()).fileName(), severalFiles);
  const std::optional<QString> target = co_await choosing;
  if (!target) co_return ShareSheetAnswer::dismissed;
  const engine::Future<void> writing = engine::runOn(
      *QThreadPool::globalInstance(), [files = content.files, target = *target] { writeCopies(files, target); });
  co_await writing;
  co_return ShareSheetAnswer::success;
}

}  // namespace

// ---- The card ------------------------------------------------------------------------------------

VaultShareSheet::VaultShareSheet(const QString& detail, const QList<ShareSheetChoice>& choices, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("share-sheet"));
  setFocusPolicy(Qt::StrongFocus);
  auto* body = new QWidget;
  auto* column = column_ = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* title = new KitText(AppLocalizations::current().share());
  title->setTextFont(baseFont(18, 600));
  column->addWidget(title);
  if (!detail.isEmpty()) {
    auto* names = new KitText(detail);
    names->setObjectName(QStringLiteral("share-sheet-detail"));
    names->setTextFont(baseFont(13));
    names->setColor(P::mist());
    column->addWidget(names);
  }
  column->addSpacing(6);
  // Cancel goes last and is added even to an empty list, so there is a first button to style, to
  // focus and to act as focus proxy below.
  QList<ShareSheetChoice> offered = choices;
  offered << ShareSheetChoice::dismissed;
  for (const ShareSheetChoice choice : offered) {
    const bool first = choice == offered.first();
    auto* button =
        new VaultDialogButton(first ? VaultDialogButton::Kind::solid : VaultDialogButton::Kind::ghost, labelOf(choice));
    button->setObjectName(objectNameOf(choice));
    button->setVerticalPadding(10);
    connect(button, &QAbstractButton::clicked, this, [this, choice] { this->choose(choice); });
    column->addWidget(button);
    buttons_.append({choice, button});
    if (first) markInitialFocus(button);
  }
  auto* card = vaultCard(P::brass(), body);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(card);
  setFocusProxy(buttons_.first().second);
}

void VaultShareSheet::setNote(const QString& text) {
  // Deleting the old label also takes it out of the layout, so a second call replaces the note
  // instead of stacking another.
  delete std::exchange(note_, nullptr);
  if (text.isEmpty()) return;
  auto* note = new KitText(text);
  note->setObjectName(QStringLiteral("share-sheet-note"));
  note->setTextFont(baseFont(13, 600));
  note->setColor(P::brass());
  column_->insertWidget(1, note);  // right under the title
  note_ = note;
}

QAbstractButton* VaultShareSheet::button(ShareSheetChoice choice) const {
  for (const auto& [offered, button] : buttons_)
    if (offered == choice) return button;
  return nullptr;
}

// A click and an Escape can both arrive before the route has closed; done_ lets only the first
// emit chosen.
void VaultShareSheet::choose(ShareSheetChoice choice) {
  if (std::exchange(done_, true)) return;
  emit chosen(choice);
}

void VaultShareSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    choose(ShareSheetChoice::dismissed);
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- Watches --------------------------------------------------------------------------------------

ShareSheetWatch::ShareSheetWatch(QWidget* context, QString note) : context_(context), note_(std::move(note)) {
  ShareSheetWatches::all().append(this);
}

// removeOne() finds the watch wherever it stands in the list, so watches need not end in reverse
// order of their start.
ShareSheetWatch::~ShareSheetWatch() { ShareSheetWatches::all().removeOne(this); }

// ---- The desktop ---------------------------------------------------------------------------------

ShareSheetDesktop& shareSheetDesktop() {
  // Built on first use and handed out by mutable reference, so a replaced member takes effect the
  // next time runShareSheet() calls it.
  static ShareSheetDesktop desktop{
      .chooseTarget = chooseTargetWithDialog,
      .setClipboard = [](QMimeData* data) { QGuiApplication::clipboard()->setMimeData(data); },
      .present = presentOnNavigator,
  };
  return desktop;
}

QMimeData* fileListMimeData(const QStringList& files) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  QByteArray gnome("copy");
  for (const QString& file : files) {
    urls << QUrl::fromLocalFile(file);
    gnome += '\n' + QUrl::fromLocalFile(file).toEncoded();
  }
  data->setUrls(urls);
  data->setData(QStringLiteral("x-special/gnome-copied-files"), gnome);
  return data;
}

engine::Future<ShareSheetAnswer> showShareSheet(QWidget* context, ShareSheetContent content) {
  return engine::toFuture(runShareSheet(QPointer<QWidget>(context), std::move(content)));
}

}  // namespace orlimar
