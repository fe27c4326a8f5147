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
#include <vector>

#include "engine/async/future.h"
#include "settings/settings_values.h"

class QAbstractButton;

namespace orlimar {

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

}  // namespace orlimar
