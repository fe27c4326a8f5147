// Pictures of the dialog kit: every piece over a busy page, in light and
// dark, saved as PNG files in the folder given as the first argument
// (default /tmp/kit_dialogs). Run with QT_QPA_PLATFORM=offscreen or under
// a display; a second argument picks one scene by name.
//
//   QT_QPA_PLATFORM=offscreen kit_dialogs_demo /tmp/kit_dialogs

#include "engine/async/frame_scheduler.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_scope.h"
#include "shell/dialogs/async_controls.h"
#include "shell/dialogs/dialog_card.h"
#include "shell/dialogs/dialogs.h"
#include "shell/dialogs/document_scaffold.h"
#include "shell/dialogs/draggable_sheet.h"
#include "shell/dialogs/input_dialogs.h"
#include "shell/kit/kit_glyphs.h"
#include "shell/kit/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

using namespace orlimar;

namespace {

// The folder is found relative to the executable, so the QApplication has to exist before this
// runs. If the folder is missing or holds no .ttf file, the loop has nothing to do and text is
// drawn in whatever fonts Qt already knows.
void loadFonts() {
  const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/orlimar/fonts"));
  for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}, QDir::Files))
    QFontDatabase::addApplicationFont(dir.filePath(name));
}

// One pass hands out the events waiting now, and their handlers may post more, such as layout
// requests. Several passes let such chains run out without starting an event loop.
void pump(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A gallery-like page: a heading and rows of coloured tiles.
class BusyPage : public QWidget {
 public:
  BusyPage() { setObjectName(QStringLiteral("busyPage")); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), P::ink());
    p.setPen(P::text());
    p.setFont(displayFont(26, 700));
    p.drawText(QPointF(32, 56), QStringLiteral("Photos"));
    p.setPen(P::mist());
    p.setFont(baseFont(13));
    p.drawText(QPointF(32, 80), QStringLiteral("2,418 items · 14.2 GB"));
    // The 48 is the margin of 24 on both sides. A page 1000 wide gives 952 / 150 = 6 columns, and
    // the tiles then share what is left after five gaps of 8: (952 - 40) / 6 = 152. The floor of
    // one column keeps the division below from being by zero on a narrow page.
    const int cols = std::max(1, (width() - 48) / 150);
    const double tile = (width() - 48 - (cols - 1) * 8.0) / cols;
    // Six rows are drawn whatever the height, and what runs past the bottom edge is cut off by the
    // widget. With tiles 152 wide the row step is 114 + 8 = 122, so the sixth row starts at 710,
    // just below a page 700 high.
    for (int i = 0; i < cols * 6; ++i) {
      const int r = i / cols, c = i % cols;
      const QRectF box(24 + c * (tile + 8), 100 + r * (tile * 0.75 + 8), tile, tile * 0.75);
      QLinearGradient g(box.topLeft(), box.bottomRight());
      // The hue moves on by 37 degrees per tile and wraps at 360, which fromHsl needs: tile 10
      // gets 370 % 360 = 10. Neighbours therefore differ clearly, and the second stop lies 60
      // degrees further on.
      g.setColorAt(0, QColor::fromHsl((i * 37) % 360, 150, 120));
      g.setColorAt(1, QColor::fromHsl((i * 37 + 60) % 360, 170, 170));
      p.setPen(Qt::NoPen);
      p.setBrush(g);
      p.drawRoundedRect(box, 10, 10);
    }
  }
};

// Only the window is owned here. The other pointers are borrowed from what is shown inside it and
// must not be used once the window is gone. A scene passes context to the functions that open
// dialogs.
struct Stage {
  std::unique_ptr<QWidget> window;
  engine::Navigator* nav = nullptr;
  engine::Route* home = nullptr;
  QWidget* context = nullptr;
};

// Builds the window from the outside in and shows it, so a scene starts with the busy page already
// in place and an empty space above it for its dialog.
Stage makeStage(QSize size) {
  Stage s;
  s.window = std::make_unique<QWidget>();
  s.window->resize(size);
  // The overlay gets its geometry by hand from the window's rectangle, so the window must have its
  // size before this point.
  auto* overlay = new engine::Overlay(s.window.get());
  overlay->setGeometry(s.window->rect());
  s.nav = new engine::Navigator;
  overlay->setContent(s.nav);
  auto* page = new BusyPage;
  s.context = page;
  auto route = engine::fadeThrough(page);
  // The plain pointer is taken before the route is moved into the navigator. After the push the
  // local variable is empty.
  s.home = route.get();
  s.nav->push(std::move(route));
  s.window->show();
  pump();
  return s;
}

// Finishing an animation can ask for another frame, and a frame can post layout events that change
// sizes again. Going round four times lets one kind of work set off the next before the picture is
// taken.
void settle(Stage& s) {
  for (int i = 0; i < 4; ++i) {
    s.nav->finishAnimations();
    engine::FrameScheduler::instance().pumpFrame();
    pump();
  }
}

// Searches below the page of the route on top, so a dialog has to be the current route before its
// parts can be found. The result is null when nothing under the page has that name, and press()
// accepts this.
QWidget* top(Stage& s, const char* name) {
  return s.nav->currentRoute()->page()->findChild<QWidget*>(QString::fromLatin1(name));
}

// QTest hands the click straight to the given widget, at its centre, so the widget needs its final
// size first. A null widget skips the click, but the waiting events still run.
void press(QWidget* w) {
  if (w) QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  pump();
}

// ---- Scenes ----------------------------------------------------------------------------------

using Scene = std::function<void(Stage&)>;

// Makes a persistence whose save either fails at once or never ends, so that a picture can show
// the dialog in a state that normally passes quickly.
std::shared_ptr<VaultChoicePersistence> pendingSaves(bool fail) {
  auto p = std::make_shared<VaultChoicePersistence>();
  // The flag is copied into the lambda because the lambda outlives this call. The promise is
  // static for a similar reason: it has to outlive the call that returns its future, and both
  // themes can share it since nothing ever fulfils it.
  p->save = [fail](bool) {
    if (fail) return engine::makeFailedFuture<void>(std::make_exception_ptr(std::runtime_error("disk full")));
    static engine::Promise<void> never;  // stays pending for the picture
    return never.future();
  };
  p->failureText = [](bool) {
    return QStringLiteral("Couldn’t save this choice. Check the vault folder and try again.");
  };
  p->savingLabel = QStringLiteral("Saving…");
  p->retryLabel = QStringLiteral("Try again");
  return p;
}

// Returns a page without a parent, for the caller to hand to a route. The layouts take in the
// widgets as they are added, so nothing here needs deleting by hand.
QWidget* kitPage() {
  auto* bar = new QWidget;
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 12, 8);
  barRow->addWidget(new VaultRouteDismissButton);
  auto* title = new QLabel(QStringLiteral("Documents"));
  title->setFont(displayFont(20, 600));
  barRow->addWidget(title);
  barRow->addStretch(1);
  auto* picker = new VaultPickerField<int>(
      1, {{1, QStringLiteral("Newest first")}, {2, QStringLiteral("Oldest first")}}, [](const int&) {});
  barRow->addWidget(picker);
  auto* loading = new VaultPickerField<int>(1, {{1, QStringLiteral("All types")}}, [](const int&) {});
  // The loading state is set directly, next to an idle picker, so both looks are in one picture
  // without work having to run. The share button below does the same with its busy state.
  loading->setLoading(true);
  barRow->addWidget(loading);
  auto* add = new VaultAsyncIconButton(glyphs::add(), QStringLiteral("New document"), QStringLiteral("Failed"));
  // The future is finished before it is returned, so a click on this button would have nothing to
  // wait for.
  add->setAction([](QWidget*) { return engine::makeReadyFuture(); });
  barRow->addWidget(add);
  auto* busy = new VaultAsyncIconButton(glyphs::share(), QStringLiteral("Share"), QStringLiteral("Failed"));
  busy->setBusy(true);
  barRow->addWidget(busy);

  auto* body = new QWidget;
  auto* column = new QHBoxLayout(body);
  column->setContentsMargins(24, 8, 24, 24);
  column->setSpacing(24);
  auto* list = new QWidget;
  auto* listLayout = new QVBoxLayout(list);
  listLayout->setContentsMargins(16, 12, 16, 12);
  for (const char* line : {"Trip notes.md", "Budget 2024.csv", "Recipes.txt", "Passwords export.json"}) {
    auto* row = new QLabel(QString::fromUtf8(line));
    row->setFont(baseFont(15, 500));
    row->setMinimumHeight(40);
    listLayout->addWidget(row);
  }
  auto* panel = new VaultPanel(list);
  panel->setFixedWidth(320);
  // The list keeps its fixed 320 pixels and its natural height at the top. The empty state next to
  // it has a stretch of 1 and takes the remaining width.
  column->addWidget(panel, 0, Qt::AlignTop);
  auto* newButton = new VaultDialogButton(VaultDialogButton::Kind::solid, QStringLiteral("New document"));
  // Padding of 10 makes a button as high as its text plus 20, with a floor of 48, so a one-line
  // label stays at 48. The minimum width counts too: the row that wraps these buttons takes the
  // larger of size hint and minimum size.
  newButton->setVerticalPadding(10);
  newButton->setMinimumWidth(150);
  auto* importButton = new VaultDialogButton(VaultDialogButton::Kind::ghost, QStringLiteral("Import"));
  importButton->setVerticalPadding(10);
  importButton->setMinimumWidth(110);
  // The two flags at the end are muted and isFolder, in that order. Not muted and a folder gives
  // the blue mark instead of the brass one.
  column->addWidget(new VaultEmptyState(glyphs::folder(), QStringLiteral("This folder is empty"),
                                        QStringLiteral("Documents you create or import appear here."),
                                        {newButton, importButton}, false, true),
                    1);

  // The button bar puts its first argument, Save, at the far end and Discard before it. It
  // compares the sum of the wanted widths with its own width to choose between a row and a stack,
  // so these minimum widths take part in that choice.
  auto* cancel = new VaultDialogButton(VaultDialogButton::Kind::ghost, QStringLiteral("Discard"));
  cancel->setMinimumWidth(120);
  auto* save = new VaultDialogButton(VaultDialogButton::Kind::solid, QStringLiteral("Save"));
  save->setMinimumWidth(120);
  return vaultDocumentScaffold(bar, body, [] {},
                               {.bottomBar = vaultDocumentActionBar(vaultDialogButtonBar(save, cancel))});
}

// Maps a scene's name to the function that sets it up. The name is also part of the picture's file
// name and the key for sizeFor(), and the map hands the scenes out in alphabetical order. The
// functions run once per theme, so they must build their widgets anew on each call.
std::map<QString, Scene> scenes() {
  std::map<QString, Scene> all;
  all["kit"] = [](Stage& s) { s.nav->push(engine::fadeThrough(kitPage())); };
  // Like the other dialog scenes, this one opens the dialog and returns without waiting for an
  // answer. The caller settles the stage and takes the picture while the dialog is still open.
  all["confirm-danger"] = [](Stage& s) {
    VaultConfirmOptions o;
    o.cancelLabel = QStringLiteral("Cancel");
    o.danger = true;
    o.summary = QStringLiteral("3 photos, 1 video · 48.6 MB");
    o.detail = QStringLiteral("Items in Recently Deleted are removed for good after 30 days.");
    showVaultConfirm(s.context, QStringLiteral("Delete"), glyphs::trash(),
                     QStringLiteral("They move to Recently Deleted, where you can restore them."),
                     QStringLiteral("Delete 4 items?"), o);
  };
  // No options are passed, so this scene asks for no cancel label. An action row without one gives
  // its whole width to the confirm button.
  all["confirm-notice"] = [](Stage& s) {
    showVaultConfirm(s.context, QStringLiteral("Got it"), glyphs::info(),
                     QStringLiteral("Your vault is synced with the folder you chose. Changes on other devices appear "
                                    "here within a minute."),
                     QStringLiteral("Sync is on"));
  };
  all["confirm-code"] = [](Stage& s) {
    VaultConfirmOptions o;
    o.cancelLabel = QStringLiteral("Later");
    o.warning = true;
    o.verbatim = QStringLiteral("K7Q2-94XD-PL3M");
    showVaultConfirm(s.context, QStringLiteral("I saved it"), glyphs::warning(),
                     QStringLiteral("Write this recovery code down and keep it somewhere safe. It is shown only once."),
                     QStringLiteral("Your recovery code"), o);
  };
  all["confirm-saving"] = [](Stage& s) {
    VaultConfirmOptions o;
    o.cancelLabel = QStringLiteral("Not now");
    o.persistence = pendingSaves(false);
    showVaultConfirm(s.context, QStringLiteral("Allow"), glyphs::lock(),
                     QStringLiteral("Orlimar can keep the display awake while long imports run."),
                     QStringLiteral("Keep the display awake?"), o);
    // The dialog must be the current route and laid out before its button can be looked up and
    // clicked in the middle.
    settle(s);
    press(top(s, "VaultDialogConfirm"));
  };
  all["confirm-failed"] = [](Stage& s) {
    VaultConfirmOptions o;
    o.cancelLabel = QStringLiteral("Not now");
    // With true the save has already failed when the click asks for it, so the settling after the
    // scene is enough to bring the dialog to its failed state.
    o.persistence = pendingSaves(true);
    showVaultConfirm(s.context, QStringLiteral("Allow"), glyphs::lock(),
                     QStringLiteral("Orlimar can keep the display awake while long imports run."),
                     QStringLiteral("Keep the display awake?"), o);
    settle(s);
    press(top(s, "VaultDialogConfirm"));
  };
  // The long labels are the point here. The action row stacks its buttons as soon as one label
  // plus 24 pixels is wider than half the row.
  all["confirm-stacked"] = [](Stage& s) {
    VaultConfirmOptions o;
    o.cancelLabel = QStringLiteral("Keep everything as it is");
    showVaultConfirm(s.context, QStringLiteral("Replace the 12 existing files"), glyphs::copy(),
                     QStringLiteral("12 files with the same names already exist in “Trips”."),
                     QStringLiteral("Replace existing files?"), o);
  };
  // The danger dialog again, with less text, for a window only 380 high. That height comes from
  // sizeFor(), which knows the scene by this name.
  all["confirm-compact"] = [](Stage& s) {
    VaultConfirmOptions o;
    o.cancelLabel = QStringLiteral("Cancel");
    o.danger = true;
    showVaultConfirm(s.context, QStringLiteral("Delete"), glyphs::trash(),
                     QStringLiteral("They move to Recently Deleted, where you can restore them."),
                     QStringLiteral("Delete 4 items?"), o);
  };
  all["input"] = [](Stage& s) {
    VaultInputOptions o;
    o.selectStem = true;
    o.entryName = true;
    o.helperText = QStringLiteral("The extension stays as it is.");
    showVaultInput(s.context, QStringLiteral("Cancel"), QStringLiteral("Rename"), glyphs::edit(),
                   QStringLiteral("IMG_0001.HEIC"), QStringLiteral("Rename"), o);
  };
  all["input-error"] = [](Stage& s) {
    VaultInputOptions o;
    o.entryName = true;
    o.emptyError = QStringLiteral("Name is required");
    o.hint = QStringLiteral("Name");
    showVaultInput(s.context, QStringLiteral("Cancel"), QStringLiteral("Create"), glyphs::folder(), QString(),
                   QStringLiteral("New folder"), o);
    settle(s);
    auto* field = s.nav->currentRoute()->page()->findChild<QLineEdit*>(QStringLiteral("VaultInputField"));
    // The text is typed as key events, so it passes through the field's own key handling as a
    // user's typing would. Return comes last, when the whole name is in the field.
    QTest::keyClicks(field, QStringLiteral("Trips/2024"));
    QTest::keyClick(field, Qt::Key_Return);
  };
  all["input-saving"] = [](Stage& s) {
    auto p = std::make_shared<VaultInputPersistence>();
    p->save = [](const QString&) {
      // Static, so that the promise outlives this call and its future stays pending while the
      // picture is taken, in the light run and in the dark one.
      static engine::Promise<std::optional<bool>> never;
      return never.future();
    };
    p->savingLabel = QStringLiteral("Saving…");
    VaultInputOptions o;
    o.persistence = p;
    showVaultInput(s.context, QStringLiteral("Cancel"), QStringLiteral("Save"), glyphs::edit(),
                   QStringLiteral("Sunset over the bay"), QStringLiteral("Caption"), o);
    settle(s);
    press(top(s, "VaultDialogConfirm"));
  };
  all["newfile"] = [](Stage& s) {
    showNewFileInput(s.context, QStringLiteral("Cancel"), QStringLiteral("Create"), QStringLiteral("Name is required"),
                     QStringLiteral("Name"), QStringLiteral("New document"));
  };
  // The same function under a second name, which sizeFor() answers with a window 330 wide. This
  // must come after the entry it copies: reading a missing key would insert an empty function, and
  // calling that throws.
  all["newfile-narrow"] = all["newfile"];
  all["input-short"] = [](Stage& s) {
    VaultInputOptions o;
    o.hint = QStringLiteral("Page number");
    showVaultInput(s.context, QStringLiteral("Cancel"), QStringLiteral("Go"), glyphs::edit(), QStringLiteral("12"),
                   QStringLiteral("Go to page"), o);
  };
  all["sheet"] = [](Stage& s) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 0, 24, 24);
    auto* heading = new QLabel(QStringLiteral("Sort by"));
    heading->setFont(displayFont(18, 600));
    layout->addWidget(heading);
    for (const char* line : {"Date taken", "Date added", "Name", "Size"}) {
      auto* row = new QLabel(QString::fromUtf8(line));
      row->setFont(baseFont(15));
      row->setMinimumHeight(44);
      layout->addWidget(row);
    }
    showVaultDraggableSheet(s.context, content);
  };
  all["picker-menu"] = [](Stage& s) {
    s.nav->push(engine::fadeThrough(kitPage()));
    settle(s);
    // The page holds two pickers side by side. The search returns the first one added, which is
    // the one with two entries to choose from.
    auto* picker = s.nav->currentRoute()->page()->findChild<VaultPickerFieldBase*>();
    press(picker->button()->control());
  };
  return all;
}

// Scenes not named here get 1000 by 700. The names must match the keys in scenes(), as a misspelt
// one would quietly fall through to that default size.
QSize sizeFor(const QString& scene) {
  if (scene == QLatin1String("confirm-compact")) return {1000, 380};
  if (scene == QLatin1String("newfile-narrow")) return {330, 600};
  if (scene == QLatin1String("input-short")) return {1000, 240};
  return {1000, 700};
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  loadFonts();
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/kit_dialogs");
  // An empty name means no filter. A name that matches no scene leaves the loop with nothing to
  // draw, and the program still returns 0.
  const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  QDir().mkpath(out);
  // Lives until the end of main, so the texts the kit looks up by itself stay English in both
  // themes.
  LocaleScope locale(QStringList{QStringLiteral("en")});
  // Pictures of the settled state: no entrance motion.
  engine::setReduceMotion(true);
  const auto all = scenes();
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    // The theme is set before the stage is built, so the widgets start out with its colours and do
    // not have to change over.
    applyTheme(buildTheme(brightness));
    const QString theme = brightness == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark");
    for (const auto& [name, scene] : all) {
      if (!only.isEmpty() && name != only) continue;
      Stage stage = makeStage(sizeFor(name));
      scene(stage);
      settle(stage);
      // Gives names such as kit-light.png. The three values are filled in by one call, so a
      // percent sign in the folder's path is not taken for a placeholder.
      const QString file = QStringLiteral("%1/%2-%3.png").arg(out, name, theme);
      // grab() draws the window and its child widgets only. A scene's dialog or menu has to live
      // inside the window to be in the picture.
      stage.window->grab().save(file);
      // Whatever is still open goes with the window.
    }
  }
  return 0;
}
