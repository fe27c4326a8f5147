#pragma once

// The layout of every settings-like page: the page scaffold (an app bar with
// the back button and the title, a body that takes the keyboard focus, Escape
// going back while the page's source is current) and the grouped list that
// lays rows out in rounded cards, one card per group, with hairline dividers
// between the rows of a card and headers, footers, notes and collapsible
// explanations between the cards.
//
//   auto* list = settingsGrouped({
//       rowA, rowB,                       // first card
//       settingsHeader(texts().timeSortSection()),
//       rowC, rowD,                       // second card
//       settingsGroupBreak(),
//       rowE,                             // third card
//   });
//   installSettingsScaffold(this, texts().general(), list);
//
// The kit holds no settings logic. UI thread only.

#include "engine/async/subscription.h"
#include "shell/kit/kit_glyphs.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace orlimar {

class KitText;

// ---- Markers and captions between the cards ----

// Ends the current card of a grouped list; shows nothing.
class SettingsGroupBreak final : public QWidget {
 public:
  SettingsGroupBreak();
};
QWidget* settingsGroupBreak();

// A small (12) semibold, slightly spaced caption in the secondary colour,
// lined up with the cards' contents.
class SettingsSectionHeader final : public QWidget {
 public:
  explicit SettingsSectionHeader(const QString& text, QWidget* parent = nullptr);
  QString text() const;

 private:
  KitText* text_;
  engine::Subscription themeSub_;
};
SettingsSectionHeader* settingsHeader(const QString& text);

// A small (12) explanatory paragraph (line height 1.5, secondary colour).
class SettingsSectionFooter final : public QWidget {
 public:
  explicit SettingsSectionFooter(const QString& text, QWidget* parent = nullptr);
  QString text() const;

 private:
  KitText* text_;
  engine::Subscription themeSub_;
};
SettingsSectionFooter* settingsFooter(const QString& text);

// The icon (21, accent) in a badge tinted with the accent at 9 %, then the
// text in the body style (line height 1.5), top-aligned.
class SettingsNote final : public QWidget {
 public:
  SettingsNote(VaultGlyph icon, const QString& text, QWidget* parent = nullptr);
  QString text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VaultGlyph icon_;
  KitText* text_;
  engine::Subscription themeSub_;
};

// A collapsible row titled "How it works" with an information glyph; opened
// it shows the text (small, line height 1.55, secondary colour). No borders;
// no animation.
class SettingsDetails final : public QWidget {
 public:
  explicit SettingsDetails(const QString& text, QWidget* parent = nullptr);
  bool isExpanded() const;
  void setExpanded(bool expanded);
  QWidget* toggle() const { return toggle_; }

 private:
  QWidget* toggle_;
  KitText* text_;
  engine::Subscription themeSub_;
};

// ---- The rows of one card ----

// A column of rows stacked without gaps. Hairline dividers (the theme's
// divider colour, 0.6 thick) are painted over the top edge of every row but
// the first one that has a height, from 56 after the leading edge to the
// trailing edge (mirrored right to left); hidden rows and rows of zero
// height get none and do not count. No dividers on a card 56 wide or less.
// The dividers take no space and no clicks.
class VaultSettingsRows final : public QWidget {
 public:
  explicit VaultSettingsRows(const std::vector<QWidget*>& rows, QWidget* parent = nullptr);

  void addRow(QWidget* row);
  // The y of each divider drawn now (for tests and the painter).
  std::vector<int> dividerPositions() const;
  QColor dividerColor() const { return dividerColor_; }
  double dividerThickness() const { return dividerThickness_; }
  void setDividerColor(const QColor& color);
  void setDividerThickness(double thickness);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class SettingsDividerOverlay;
  void readTheme();

  QVBoxLayout* column_;
  QWidget* overlay_ = nullptr;
  QColor dividerColor_;
  double dividerThickness_ = 0.6;
  engine::Subscription themeSub_;
};

// ---- The grouped list ----

struct SettingsGroupedOptions {
  QWidget* header = nullptr;  // before everything (then a 6 gap)
  QWidget* footer = nullptr;  // after everything
};

// The scrollable body of a settings page: children in display order, runs of
// rows gathered into cards (a VaultSettingsRows in a VaultPanel, 16 in from
// both sides, 20 below); a header or footer caption ends the run before it
// and stands between the cards; a group break ends the run and is dropped;
// no empty cards. The content is at most 800 wide, centred at the top.
// Objectnames: "settingsList" for the scroll area, "settingsCard" for cards.
QScrollArea* settingsGrouped(const std::vector<QWidget*>& children, SettingsGroupedOptions options = {});

// The cards of a grouped list in order (for tests and pages that look into
// their own list).
std::vector<VaultSettingsRows*> settingsCards(QScrollArea* list);

// ---- The page scaffold ----

// The app bar of a settings page: the route's back button and the title
// (objectName "settingsTitle"), and an optional trailing widget.
QWidget* settingsAppBar(const QString& title, QWidget* trailing = nullptr);

struct SettingsScaffoldOptions {
  QWidget* bottomBar = nullptr;
  QString key{};  // objectName of the scaffold
};

// The scaffold of a settings page (vaultDocumentScaffold): the app bar, the
// body (which takes the keyboard focus when the page comes up without being
// a stop of the focus chain) and the optional bottom bar. Escape anywhere on
// it asks context's navigator for a polite pop of context's route, only
// while context's source is current.
QWidget* settingsScaffold(QWidget* context, QWidget* appBar, QWidget* body, SettingsScaffoldOptions options = {});

// Fills page (a fresh widget without layout) with settingsScaffold of
// settingsAppBar(title) and body, and names the page objectName when given.
void installSettingsScaffold(QWidget* page, const QString& title, QWidget* body, SettingsScaffoldOptions options = {});

// Whether Escape on context would pop its page now.
bool settingsPageMayPop(const QWidget* context);

}  // namespace orlimar
