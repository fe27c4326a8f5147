#pragma once

// The options of one import: photos unchanged or optimised at one of three
// qualities, and, when offered, automatic compression of videos. The saved
// settings are the defaults and are never written here.
//
//   const auto asking = chooseImportPolicy(level, /*offerVideos*/ false);
//   const std::optional<ImportPolicy> policy = co_await asking;
//   if (!policy) co_return;  // cancelled, or the situation went away
//
// The dialog closes without an answer when one of the four settings it
// shows changes meanwhile, the vault changes, the privacy lock engages or
// the view goes away. UI thread only.

#include "engine/async/future.h"
#include "import/import_driver.h"

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;

namespace orlimar {

// Whether photos can be optimised on this machine: served by the media
// optimisation through engine::Scope over the screens. None, or available
// empty: they cannot. The options dialog and the import ask it.
struct PhotoOptimizationProbe {
  std::function<engine::Future<bool>()> available;
};

// The rows below the dialog's message.
class ImportOptionsView final : public QWidget {
  Q_OBJECT

 public:
  struct Choice {
    bool optimizePhotos = false;
    PhotoQuality quality = PhotoQuality::balanced;
    bool compressVideos = false;
  };
  // available: photo optimisation works; offerVideos: the video switch shows.
  ImportOptionsView(Choice initial, bool available, bool offerVideos, std::function<bool()> mayChange,
                    QWidget* parent = nullptr);

  const Choice& choice() const { return choice_; }
  // The rows, for keyboard and tests: "importOptionOriginal",
  // "importOptionOptimize", "importOptionQuality<n>", "importOptionVideos".
  QAbstractButton* row(const QString& objectName) const;

 signals:
  void choiceChanged();

 private:
  void rebuild();
  void change(const std::function<void(Choice&)>& edit);

  Choice choice_;
  bool available_;
  bool offerVideos_;
  std::function<bool()> mayChange_;
};

// Asks for the options of one import; none when cancelled or no longer
// allowed. offerVideos offers the video switch, switched on.
engine::Future<std::optional<ImportPolicy>> chooseImportPolicy(QWidget* context, bool offerVideos = false);

}  // namespace orlimar
