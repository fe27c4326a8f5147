#pragma once

// How the compression pages (video, PDF) are opened and the quality list
// they both show.
//
// openMediaCompression binds a page to the place that allowed it to open:
// the current vault session, the hidden-items access of that place, the
// caller's own still-current test and the app being in the foreground. The
// builder gets the page's allowed test, which its jobs poll; it turns false
// as soon as one of these fails. When the access lapses or the vault session
// changes the page's content disappears and its route is removed.
//
//   co_await openMediaCompression(context, [&](std::function<bool()> allowed) {
//     return new MyCompressionPage(std::move(allowed), ...);
//   }, stillCurrent);
//
// UI thread only.

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "engine/async/future.h"
#include "settings/settings_values.h"

class QAbstractButton;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace orlimar {

class MediaCompressionQualityPicker;
class VaultDialogButton;

using MediaCompressionPageBuilder = std::function<QWidget*(std::function<bool()> allowed)>;

// Pushes the built page on context's navigator and completes once its route
// has left (after its exit transition), or at once when the opener refuses:
// context's vault source not current, the app not in the foreground, or
// stillCurrent() false.
engine::Future<void> openMediaCompression(QWidget* context, MediaCompressionPageBuilder build,
                                          std::function<bool()> stillCurrent);

// A rounded panel with three rows: "Quality first", "Balanced", "Smaller
// files". The selected row is highlighted and carries a check mark in the
// accent colour. Tapping any row, the selected one included, calls onChanged
// with its quality; without onChanged the rows cannot be tapped.
class MediaCompressionQualityPicker final : public QWidget {
  Q_OBJECT

 public:
  explicit MediaCompressionQualityPicker(PhotoQuality selected, std::function<void(PhotoQuality)> onChanged = {},
                                         QWidget* parent = nullptr);

  PhotoQuality selected() const { return selected_; }
  void setSelected(PhotoQuality quality);
  // The row of quality (tests, focus).
  QAbstractButton* row(PhotoQuality quality) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  PhotoQuality selected_;
  std::function<void(PhotoQuality)> onChanged_;
  std::vector<QAbstractButton*> rows_;
};

// The frame both compression pages share: the title bar whose back button
// and Escape run close, then one scrollable column, centred, at most 560
// wide with 20 of padding: an optional top widget, the notice, the scope
// line (secondary colour), the quality list, the running box (progress bar,
// stage line, Cancel running close), the result line and the main button.
// Object names: <prefix>CompressNotice, ...Scope, ...Progress, ...Stage,
// ...Cancel, ...Result, ...Action, ...Body.
struct MediaCompressionFrame {
  QVBoxLayout* column = nullptr;
  QLabel* notice = nullptr;
  QLabel* scope = nullptr;
  MediaCompressionQualityPicker* picker = nullptr;
  QWidget* runningBox = nullptr;
  QProgressBar* bar = nullptr;
  QLabel* stageLine = nullptr;
  VaultDialogButton* cancel = nullptr;
  QLabel* resultLine = nullptr;
  VaultDialogButton* action = nullptr;

  // Fonts and colours of the texts for the current theme.
  void paint() const;
  // While a run works: the bar (none: indeterminate; else 0..1) and the
  // stage line; the result line and the main button hide, the list is off.
  void showRunning(std::optional<double> progress, const QString& stage) const;
  // Otherwise: the result line (none: hidden; announced when it appears),
  // the main button with its label; the list is enabled unless busy.
  void showIdle(const std::optional<QString>& result, const QString& actionLabel, bool busy) const;
};

// Builds the frame into page (which must not have a layout yet).
MediaCompressionFrame buildMediaCompressionFrame(QWidget* page, const QString& title, const QString& prefix,
                                                 PhotoQuality quality, std::function<void(PhotoQuality)> choose,
                                                 std::function<void()> close, QWidget* top = nullptr);

}  // namespace orlimar
