#pragma once

// The folder path bar below the title of a folder level (and at the top of
// the folder picker): a home button for the root, the folders on the way
// down as buttons and the current folder as a chip, between chevrons. When
// the width does not suffice, the nearest ancestors stay and the farther
// ones collapse into an overflow button whose menu lists them; names that do
// not fit are shortened in the middle. While ancestors move into and out of
// the overflow as the bar is resized, the keyboard focus follows them.
//
//   auto* bar = new GalleryPathBar(parent);
//   bar->setPath(path, texts.tabPhotos(), [this](int depth) { goToDepth(depth); });
//
// A path lists the folders from the first level below the root down to the
// current folder; entry i is the folder at depth i + 1. Without a navigation
// callback every control is disabled.

#include <QAbstractButton>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace orlimar {

struct GalleryFolderEntry;

// Widths of one name: measured and given.
struct PathSegmentWidth {
  double full = 0;
  double used = 0;
  bool truncated() const { return used < full; }
  bool operator==(const PathSegmentWidth&) const = default;
};

// Where the bar puts its parts for one width.
struct PathBarLayout {
  static constexpr double kHome = 32;
  static constexpr double kChevron = 11;
  static constexpr double kOverflow = 32;
  static constexpr double kPrefix = 16;  // the plain ellipsis above the minimum depth
  static constexpr double kCurrentCap = 0.42;

  int hidden = 0;                           // ancestors 0 … hidden − 1 sit in the overflow
  double overflowWidth = 0;                 // with its chevron; 0 when nothing is hidden
  bool plainPrefix = false;                 // the hidden ones are above the minimum depth: no menu
  std::vector<PathSegmentWidth> ancestors;  // for ancestors hidden … last − 1, in path order
  PathSegmentWidth current;
  bool menuEnabled = false;
};

// Lays out a bar `width` wide. ancestorFull holds the measured widths of the
// ancestors' names (path order), currentFull that of the current folder;
// each measure is already at most the width.
PathBarLayout layOutPathBar(double width, const std::vector<double>& ancestorFull, double currentFull, int minimumDepth,
                            bool canNavigate);

// The root title and the names of the first n entries, joined by " › ".
QString pathBarParentPath(const QString& rootTitle, const std::vector<GalleryFolderEntry>& path, int n);

class GalleryPathBar final : public QWidget {
  Q_OBJECT

 public:
  explicit GalleryPathBar(QWidget* parent = nullptr);
  ~GalleryPathBar() override;

  void setPath(std::vector<GalleryFolderEntry> path, QString rootTitle, std::function<void(int depth)> onNavigate,
               int minimumDepth = 0);
  const std::vector<GalleryFolderEntry>& path() const;
  const PathBarLayout& layoutNow() const { return layout_; }

  // The controls (tests and focus upkeep).
  QAbstractButton* homeButton() const;
  QAbstractButton* overflowButton() const;
  QAbstractButton* ancestorButton(const QString& id) const;
  // The overflow menu's entries: for each hidden ancestor its name and, when
  // the name is not unique among them, its parent path.
  std::vector<std::pair<QString, QString>> overflowEntries() const;
  // Runs entry i of the overflow menu (checks that the path did not change under it).
  void chooseOverflowEntry(int index, const QString& idWhenBuilt);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Button;
  void relayout();
  void adaptFocus(int previousHidden, QWidget* focused);
  void handoff(QWidget* from, QWidget* to);
  Button* ancestorFor(const QString& id);
  void showOverflowMenu();
  double measure(const QString& name, bool current) const;

  std::vector<GalleryFolderEntry> path_;
  QString rootTitle_;
  std::function<void(int)> onNavigate_;
  int minimumDepth_ = 0;
  PathBarLayout layout_;
  Button* home_ = nullptr;
  Button* overflow_ = nullptr;
  QHash<QString, Button*> ancestors_;
  QString handoffId_;
  int handoffGen_ = 0;
};

}  // namespace orlimar
