// A look at the feedback kit: renders each piece over a busy page, in light
// and dark, to PNG files in the folder given as the first argument (default
// /tmp). Not a test; built with the tests.
//
//   QT_QPA_PLATFORM=offscreen kit_feedback_demo /tmp/kit

#include "engine/async/frame_scheduler.h"
#include "engine/ui/motion.h"
#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"
#include "shell/feedback/action_feedback.h"
#include "shell/feedback/action_sheet.h"
#include "shell/feedback/coach_hints.h"
#include "shell/feedback/frosted_menu.h"
#include "shell/feedback/item_context_menu.h"
#include "shell/feedback/snack_bar.h"
#include "shell/kit/theme.h"
#include "shell/feedback/undo_bar.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

using namespace orlimar;

namespace {

// Registers every .ttf in the source tree's .deps/fonts folder with the application. If the folder
// is missing, the list is empty and text falls back to the fonts already installed.
// ORLIMAR_SOURCE_DIR has to be a string literal, because it is joined to the path at compile time.
void loadFonts() {
  for (const QString& root : {QStringLiteral(ORLIMAR_SOURCE_DIR "/.deps/fonts")}) {
    const QDir dir(root);
    for (const QString& name : dir.entryList({QStringLiteral("*.ttf")}))
      QFontDatabase::addApplicationFont(dir.filePath(name));
  }
}

// A gallery-like page: a title and a grid of coloured tiles with captions.
class BusyPage : public QWidget {
 public:
  BusyPage() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    auto* title = new QLabel(QStringLiteral("Photos"));
    title->setFont(displayFont(26, 700));
    layout->addWidget(title);
    button = new QPushButton(QStringLiteral("⋯"));
    button->setFixedSize(44, 36);
    auto* row = new QHBoxLayout;
    row->addWidget(title);
    row->addStretch();
    row->addWidget(button);
    layout->addLayout(row);
    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    // Six columns make four rows of the 24 tiles: tile 13 lands in row 2, column 1. Stepping the
    // hue by 37 degrees keeps neighbours apart and wraps at 360, so tile 10 gets 370 % 360 = 10.
    for (int i = 0; i < 24; ++i) {
      auto* tile = new QLabel(QStringLiteral("IMG_%1.heic").arg(4200 + i));
      tile->setAlignment(Qt::AlignBottom | Qt::AlignLeft);
      tile->setMinimumSize(130, 96);
      tile->setStyleSheet(
          QStringLiteral("background: hsl(%1, 55%, 52%); color: white; padding: 6px; border-radius: 6px;")
              .arg((i * 37) % 360));
      grid->addWidget(tile, i / 6, i % 6);
    }
    layout->addLayout(grid);
    layout->addStretch();
  }
  // Anchor for the frosted menu and the coach hint in shoot.
  QPushButton* button = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), P::ink());
  }
};

// Builds a sheet or menu entry whose tap does nothing, as the demo only takes pictures and never
// chooses an entry.
VaultSheetAction action(const QString& label, VaultGlyph icon, bool danger = false) {
  VaultSheetAction a;
  a.label = label;
  a.icon = std::move(icon);
  a.danger = danger;
  a.onTap = [] {};
  return a;
}

// One window with an overlay, a navigator and the busy page, on which the pieces are shown in
// turn. The window is a member by value and the overlay is its child, so the widgets under it are
// deleted with the stage.
struct Stage {
  QWidget window;
  engine::Overlay* overlay = nullptr;
  engine::Navigator* nav = nullptr;
  BusyPage* page = nullptr;

  Stage() {
    window.resize(900, 640);
    overlay = new engine::Overlay(&window);
    // The window has no layout to size the overlay, so it takes the window's rectangle by hand,
    // after the resize above.
    overlay->setGeometry(window.rect());
    nav = new engine::Navigator;
    overlay->setContent(nav);
    page = new BusyPage;
    nav->push(engine::fadeThrough(page));
    window.show();
    settle();
  }
  // Brings the window to rest before a picture. Each round delivers pending events, jumps
  // animations to their end and runs one frame; several rounds are needed because a frame can post
  // events or start work that only the next round handles.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::processEvents();
      nav->finishAnimations();
      engine::FrameScheduler::instance().pumpFrame();
    }
  }
  // Settles first, so callers need no settle of their own before a picture. A file of the same
  // name is overwritten.
  void save(const QDir& out, const QString& name) {
    settle();
    window.grab().save(out.filePath(name));
  }
  // Returns to the bare page, so that a menu, sheet or snack bar from one picture does not show in
  // the next. The first page stays, since the loop stops when nothing more can be popped.
  void reset() {
    while (nav->canPop()) nav->pop();
    if (SnackMessenger* m = SnackMessenger::of(page)) {
      m->clear();
      m->removeCurrent();
    }
    settle();
  }
};

// Takes all pictures for one theme on a fresh stage, with the theme's name as file suffix. The
// theme must be applied before the call. Pieces follow one another on the same page, so each has
// to be cleared before the next is shown.
void shoot(const QDir& out, const QString& theme) {
  Stage stage;
  QWidget* page = stage.page;

  // The frosted menu with a title, a header, shortcuts and a danger entry.
  std::vector<VaultSheetAction> menu;
  menu.push_back(VaultSheetAction::header(QStringLiteral("Item")));
  auto copy = action(QStringLiteral("Copy"), glyphs::copy());
  copy.shortcut = macCopyShortcut();
  menu.push_back(copy);
  auto info = action(QStringLiteral("Properties"), glyphs::info());
  info.shortcut = macInfoShortcut();
  menu.push_back(info);
  auto rename = action(QStringLiteral("Rename"), glyphs::edit());
  rename.subtitle = QStringLiteral("Change the name shown in the vault");
  menu.push_back(rename);
  menu.push_back(VaultSheetAction::separator());
  auto del = action(QStringLiteral("Delete"), glyphs::trash(), true);
  del.shortcut = macDeleteShortcut();
  menu.push_back(del);
  showFrostedMenuFor(stage.page->button, menu, true, 200, QStringLiteral("IMG_4201.heic"));
  stage.settle();
  // The menu has to be on screen before it can be found, hence the settle above. If none is found,
  // the picture is simply taken without a focused entry.
  if (auto* m = stage.window.findChild<FrostedMenu*>()) m->focusEntry(2, false);
  stage.save(out, QStringLiteral("menu_%1.png").arg(theme));
  stage.reset();

  // A choice list without shortcuts, opened at a point.
  std::vector<VaultSheetAction> speeds;
  for (const char* s : {"0.5×", "1×", "1.5×", "2×"}) {
    auto a =
        action(QString::fromUtf8(s), QString::fromUtf8(s) == QStringLiteral("1×") ? glyphs::check() : VaultGlyph());
    // The same test picks the check glyph and the selected state, so just the 1× entry carries
    // both. The literals go through fromUtf8 because × is not ASCII.
    a.selected = QString::fromUtf8(s) == QStringLiteral("1×");
    speeds.push_back(a);
  }
  showFrostedMenuAt(page, page->mapToGlobal(QPoint(220, 180)), speeds);
  stage.save(out, QStringLiteral("menu_choice_%1.png").arg(theme));
  stage.reset();

  // The action sheet.
  std::vector<VaultSheetAction> sheet = {
      action(QStringLiteral("Share"), glyphs::share()), action(QStringLiteral("Move"), glyphs::folder()),
      VaultSheetAction::separator(), action(QStringLiteral("Delete"), glyphs::trash(), true)};
  // Index 1 is Move; the separator counts as an element of the list too.
  sheet[1].subtitle = QStringLiteral("To another folder");
  showVaultActionSheet(
      page, sheet,
      {.message = QStringLiteral("These actions apply to 3 selected items."), .title = QStringLiteral("3 items")});
  stage.save(out, QStringLiteral("sheet_%1.png").arg(theme));
  stage.reset();

  // Snack bars: frosted neutral, frosted error, solid info.
  showVaultSnack(page, QStringLiteral("Saved to Photos"));
  stage.save(out, QStringLiteral("snack_neutral_%1.png").arg(theme));
  stage.reset();
  showVaultSnack(page, QStringLiteral("Couldn't open this file. It may have been moved or deleted."),
                 {.action = std::nullopt, .bottomInset = 0, .tone = VaultFeedbackTone::error});
  stage.save(out, QStringLiteral("snack_error_%1.png").arg(theme));
  stage.reset();
  // The style is a global switch, not a property of this snack bar. It is turned back on after the
  // picture, or the remaining pieces and the next theme's pass would be drawn solid too.
  P::setFrostedStyle(false);
  showVaultSnack(
      page, QStringLiteral("Indexing photos"),
      {.action = SnackAction{QStringLiteral("Details"), [] {}}, .bottomInset = 0, .tone = VaultFeedbackTone::info});
  stage.save(out, QStringLiteral("snack_solid_%1.png").arg(theme));
  stage.reset();
  P::setFrostedStyle(true);

  // The undo bar with a status line.
  showVaultUndoBar(
      SnackMessenger::of(page), QStringLiteral("Undo"), [] {}, QStringLiteral("3 items moved to Trash"));
  // Lets the undo bar come up before the status line is requested, so the picture shows how the
  // two share the page.
  stage.settle();
  showVaultStatus(page, QStringLiteral("Thumbnails rebuilt"));
  stage.save(out, QStringLiteral("undo_%1.png").arg(theme));
  // There is no reset before this, so the failure is reported on the page as the undo bar and
  // status line left it.
  VaultActionFeedback failure;
  failure.report(page, QStringLiteral("Couldn't save the change. Try again."));
  stage.save(out, QStringLiteral("undo_error_%1.png").arg(theme));
  stage.reset();

  // The item context menu over a dimmed backdrop, and the feedback card.
  auto* host = new QWidget;
  host->setAttribute(Qt::WA_TranslucentBackground);
  auto* dim = new QWidget(host);
  // Asks Qt to paint the style sheet's background on this plain widget. An alpha of 150 out of 255
  // darkens the page by about 59% and leaves it visible behind the menu.
  dim->setAttribute(Qt::WA_StyledBackground);
  dim->setStyleSheet(QStringLiteral("background: rgba(0,0,0,150);"));
  auto* preview = new QLabel(QStringLiteral("preview"));
  preview->setAlignment(Qt::AlignCenter);
  preview->setStyleSheet(QStringLiteral("background: hsl(200, 50%, 45%); color: white; border-radius: 12px;"));
  preview->setFixedSize(QSize(260, 200));
  VaultItem item;
  item.name = QStringLiteral("IMG_4201.heic");
  item.hiddenMark = false;
  // Every command set here is an empty callback, as no entry is chosen while the picture is taken.
  ItemMenuCommands commands;
  commands.share = [] {};
  commands.move = [] {};
  commands.remove = [] {};
  commands.copy = [] {};
  commands.duplicate = [] {};
  commands.rename = [] {};
  commands.properties = [] {};
  commands.hideToggle = [] {};
  auto* itemMenu = new ItemContextMenu(item, item.name, preview, commands, host);
  engine::OverlayEntry entry(host, engine::OverlayLayer::Menus);
  stage.overlay->insert(&entry);
  dim->setGeometry(host->rect());
  itemMenu->setGeometry(host->rect());
  stage.settle();
  // The host has no layout, so its children do not follow when its size changes. They are sized
  // again in case settling gave the host a new rectangle after it was put in the overlay.
  dim->setGeometry(host->rect());
  itemMenu->setGeometry(host->rect());
  stage.save(out, QStringLiteral("item_menu_%1.png").arg(theme));
  // The entry is a local variable and covers the page, so it is taken out before the cards are
  // shown.
  entry.remove();

  auto* cardPage = new QWidget;
  auto* cardLayout = new QVBoxLayout(cardPage);
  cardLayout->setContentsMargins(40, 40, 40, 40);
  cardLayout->addWidget(new VaultFeedbackCard(
      {.message = QStringLiteral("The vault could not be checked. Connect the drive and try again."),
       .actionLabel = QStringLiteral("Try again"),
       .onAction = [] {},
       .busy = false,
       .tone = VaultFeedbackTone::error,
       .reveal = false}));
  cardLayout->addWidget(new VaultFeedbackCard({.message = QStringLiteral("Saved. Your changes are in the vault."),
                                               .actionLabel = QStringLiteral("Retry"),
                                               .onAction = {},
                                               .busy = true,
                                               .tone = VaultFeedbackTone::success,
                                               .reveal = false}));
  cardLayout->addStretch();
  // A plain QWidget does not fill its own background by default; the palette colour with auto-fill
  // keeps the page beneath from showing around the cards.
  QPalette pal = cardPage->palette();
  pal.setColor(QPalette::Window, P::ink());
  cardPage->setPalette(pal);
  cardPage->setAutoFillBackground(true);
  stage.nav->push(engine::fadeThrough(cardPage));
  stage.save(out, QStringLiteral("card_%1.png").arg(theme));
  stage.nav->pop();
  stage.settle();

  // A coach hint at the page's button.
  showCoachHint(stage.page->button, false, QStringLiteral("Long-press to choose a timer"), [] {});
  stage.save(out, QStringLiteral("coach_%1.png").arg(theme));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  loadFonts();
  // Set before any stage exists, so every piece is created with reduced motion.
  engine::setReduceMotion(true);
  const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp"));
  // Creates the folder with any missing parents; an existing one is left as it is.
  QDir().mkpath(out.path());
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    // The theme goes first, because the page takes its title font while it is being built inside
    // shoot.
    applyTheme(buildTheme(b));
    shoot(out, b == Brightness::light ? QStringLiteral("light") : QStringLiteral("dark"));
  }
  return 0;
}
