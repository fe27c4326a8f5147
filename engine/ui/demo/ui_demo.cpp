// A manual look at the navigator and overlay: renders a page with a dialog,
// a popup and a bottom sheet, and the same window under a cover, to PNG files
// in the folder given as the first argument (default /tmp).
//
//   QT_QPA_PLATFORM=offscreen orlimar_ui_demo /tmp

#include "engine/ui/navigator.h"
#include "engine/ui/overlay.h"
#include "engine/ui/routes.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

using namespace orlimar::engine;

namespace {

QWidget* makePage() {
  auto* page = new QWidget;
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, QColor(0xF4, 0xF1, 0xEA));
  page->setPalette(pal);
  // The palette's window colour is painted only with this on; a child widget otherwise lets its
  // parent show through.
  page->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(page);
  auto* title = new QLabel("Gallery");
  QFont f = title->font();
  f.setPointSize(22);
  f.setBold(true);
  title->setFont(f);
  layout->addWidget(title);
  auto* grid = new QWidget;
  auto* gridLayout = new QGridLayout(grid);
  for (int i = 0; i < 12; ++i) {
    auto* tile = new QLabel(QString("Photo %1").arg(i + 1));
    tile->setAlignment(Qt::AlignCenter);
    tile->setMinimumSize(150, 100);
    // The hue moves on by 30 degrees a tile, from 0 to 330, so no two of the twelve tiles share a
    // colour.
    tile->setStyleSheet(QString("background: hsl(%1, 45%, 60%); border-radius: 8px; color: white;").arg(i * 30));
    // Fills four columns row by row: i = 5 lands in row 1, column 1, and the last tile in row 2,
    // column 3.
    gridLayout->addWidget(tile, i / 4, i % 4);
  }
  layout->addWidget(grid);
  // Takes up the spare height, so the title and the grid stay together at the top.
  layout->addStretch();
  return page;
}

class Card : public QWidget {
 public:
  Card() {
    // paintEvent() leaves the corners outside the rounded shape unpainted, and this lets what lies
    // behind the card show there.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel("Delete 3 photos?");
    QFont f = title->font();
    f.setPointSize(15);
    f.setBold(true);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* msg = new QLabel("They move to Recently Deleted for 30 days.");
    msg->setAlignment(Qt::AlignCenter);
    layout->addWidget(msg);
    auto* field = new QLineEdit;
    field->setPlaceholderText("Type DELETE to confirm");
    layout->addWidget(field);
    auto* row = new QHBoxLayout;
    row->addWidget(new QPushButton("Cancel"));
    row->addWidget(new QPushButton("Delete"));
    layout->addLayout(row);
    field->setFocus();
    // Only the width is fixed; the height still follows from the layout.
    setFixedWidth(360);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0, 0, 0, 30));
    p.setBrush(Qt::white);
    // The outline of a 360 wide rectangle would run at x = 360, past the last pixel column 359.
    // Taking one off the width and height keeps the right and bottom edges visible.
    p.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 18, 18);
  }
};

QWidget* makeMenu() {
  auto* menu = new QWidget;
  menu->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(menu);
  for (const char* entry : {"Share", "Rename", "Move to Album", "Delete"}) layout->addWidget(new QLabel(entry));
  // The sheet has no selector, so its rules reach the entry labels too and each of them gets a
  // border of its own.
  menu->setStyleSheet("background: #ffffff; border: 1px solid #d0d0d0;");
  return menu;
}

QWidget* makeCover() {
  auto* cover = new QWidget;
  QPalette pal = cover->palette();
  pal.setColor(QPalette::Window, QColor(0x1B, 0x22, 0x2C));
  // The label inherits this from the cover's palette; dark default text would hardly show on the
  // dark ground.
  pal.setColor(QPalette::WindowText, Qt::white);
  cover->setPalette(pal);
  cover->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(cover);
  auto* label = new QLabel("Orlimar is locked");
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return cover;
}

}  // namespace

// Takes five pictures in turn. Each scene builds on the routes the one before left on the
// navigator, so moving a push or pop changes the later pictures as well.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp"));

  // Declared after the QApplication and so destroyed before it, as Qt requires of widgets. The
  // overlay is its child and goes with it.
  QWidget window;
  window.resize(900, 640);
  auto* overlay = new Overlay(&window);
  // No layout manages the overlay, so it gets the window's size by hand.
  overlay->setGeometry(window.rect());
  auto* nav = new Navigator;
  overlay->setContent(nav);
  window.show();

  nav->push(fadeThrough(makePage()));
  nav->push(makeDialogRoute(new Card));
  // Halfway through the opening transition (real time; this is a demo).
  QElapsedTimer clock;
  // The transition advances only while events are processed, so the loop below pumps them for 100
  // ms; a plain sleep would leave it where it started. The exact frame caught depends on the
  // machine's speed.
  clock.start();
  while (clock.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  window.grab().save(out.filePath("orlimar_ui_dialog_opening.png"));
  // Jumps to the end of the transition, so that the second picture shows the dialog at rest.
  nav->finishAnimations();
  window.grab().save(out.filePath("orlimar_ui_dialog.png"));

  // A page sliding in over the first one.
  nav->pop();
  nav->finishAnimations();
  nav->push(fadeThrough(makePage()));
  // Starts again from zero, so the 90 ms count from this push.
  clock.restart();
  while (clock.elapsed() < 90) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  window.grab().save(out.filePath("orlimar_ui_page_sliding.png"));
  nav->finishAnimations();

  // Removes the second page, which leaves the first one under the popup and the sheet.
  nav->pop();
  nav->push(makePopupRoute(makeMenu(), {.anchor = QRect(700, 60, 120, 30), .minWidth = 200}));
  // Pushed without popping the popup, so that both are on the stack for one picture.
  nav->push(makeBottomSheetRoute(new QLabel("  Sheet content"), {.showDragHandle = true}));
  nav->finishAnimations();
  window.grab().save(out.filePath("orlimar_ui_popup_sheet.png"));

  // Takes off the sheet alone; the popup stays on the stack beneath the dialog pushed next.
  nav->pop();
  nav->finishAnimations();
  nav->push(makeDialogRoute(new Card));
  nav->finishAnimations();
  // Goes into the overlay directly and not through the navigator, whose routes stay as they are.
  // As a local declared after the window, the entry is destroyed before the window and its
  // overlay.
  OverlayEntry cover(makeCover(), OverlayLayer::Covers);
  overlay->insert(&cover);
  window.grab().save(out.filePath("orlimar_ui_cover.png"));
  return 0;
}
