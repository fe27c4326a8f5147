#pragma once

// How the sync settings show the state of sync: the one-line status with
// its icon, the telemetry of a remote mirror (the round's progress, the
// throughput, the file in transfer and the cloud usage), and the display
// name of a channel. The views only read the notifiers of the mirror, the
// folder/iCloud controller and the network policy, and rebuild when those
// change.

#include "engine/async/subscription.h"
#include "shell/kit/kit_text.h"
#include "shell/kit/kit_glyphs.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

class QVBoxLayout;

namespace orlimar {

class RemoteMirror;
class SyncController;
class SyncNetwork;

// The display name of a channel (its SyncChannel label): "Local only" for
// the local channel and any unknown text.
QString syncLabel(const QString& channel);

// The local time as "HH:mm".
QString syncHhmm(const QDateTime& time);

// The state the status line shows when the network does not pause it.
enum class SyncState { syncing, failed, never, synced };

// A view that drops its content and builds it again whenever one of the
// notifiers it follows changes.
class SyncRebuildingView : public QWidget {
 public:
  explicit SyncRebuildingView(QWidget* parent = nullptr);
  ~SyncRebuildingView() override;

 protected:
  // Builds the content into the (emptied) column.
  virtual void build(QVBoxLayout* column) = 0;
  void rebuild();
  void follow(engine::Subscription subscription);

 private:
  QVBoxLayout* outer_;
  QWidget* content_ = nullptr;
  std::vector<engine::Subscription> subscriptions_;
};

// The status line; controller and mirror may be null.
class SyncStatusText final : public SyncRebuildingView {
 public:
  // network: the shared policy unless a test gives its own.
  SyncStatusText(std::shared_ptr<SyncController> controller, std::shared_ptr<RemoteMirror> mirror,
                 QWidget* parent = nullptr, SyncNetwork* network = nullptr);
  ~SyncStatusText() override;

  // The state shown by the last build; none while the network line stands in
  // its place.
  std::optional<SyncState> state() const { return state_; }

 protected:
  void build(QVBoxLayout* column) override;

 private:
  std::shared_ptr<SyncController> controller_;
  std::shared_ptr<RemoteMirror> mirror_;
  SyncNetwork& network_;
  std::optional<SyncState> state_;
};

// The telemetry block; without a mirror it shows the cloud usage as
// unavailable. showSystemStatsHint: for the channels the system syncs.
class SyncTelemetry final : public SyncRebuildingView {
 public:
  SyncTelemetry(std::shared_ptr<RemoteMirror> mirror, bool showSystemStatsHint, QWidget* parent = nullptr);
  ~SyncTelemetry() override;

 protected:
  void build(QVBoxLayout* column) override;

 private:
  std::shared_ptr<RemoteMirror> mirror_;
  bool showSystemStatsHint_;
};

// A text that wraps inside a settings card: the card sizes its rows by
// their minimum height, so the text asks for the height of its lines at
// the width it is given.
class SyncWrapText final : public KitText {
 public:
  explicit SyncWrapText(const QString& text = QString(), QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A small icon drawn in a colour.
class SyncGlyphView final : public QWidget {
 public:
  SyncGlyphView(VaultGlyph glyph, QColor colour, int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  VaultGlyph glyph_;
  QColor colour_;
};

// The round's progress bar: value in 0..1, none for an indeterminate bar.
class SyncProgressBar final : public QWidget {
 public:
  SyncProgressBar(std::optional<double> value, QColor colour, QWidget* parent = nullptr);
  ~SyncProgressBar() override;

  std::optional<double> value() const { return value_; }
  QSize sizeHint() const override { return {120, 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<double> value_;
  QColor colour_;
  double phase_ = 0;
};

}  // namespace orlimar
