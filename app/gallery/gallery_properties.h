#pragma once

// The properties sheet of one library item: a card with its stored name,
// type, size (for a folder the total of everything below it, summed when
// the sheet opens), capture and added times, origin and caption.
//
//   showItemProperties(level, item);    // from the item menu or Ctrl+I
//
// The sheet checks the item again when it opens and closes itself once the
// item is no longer visible under the level's hidden mode; while hidden
// access is not granted it shows the privacy cover. A folder's walk stops
// before its next listing once the sheet is gone, the vault is locked or
// hidden access lapses. UI thread only.

#include "engine/async/future.h"
#include "vault/bridge/bridge_records.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orlimar {

class AppLocalizations;
class AppVault;
class GalleryScreen;
class VaultFeedbackCard;

// ---- Pure parts --------------------------------------------------------------------------------

// a + b, or the largest byte count when the sum does not fit.
std::uint64_t saturatingSizeSum(std::uint64_t a, std::uint64_t b);

// The type line: Folder, Image, Video, Password, Text, else the extension
// in upper case (empty without one).
QString propertiesTypeText(const VaultItem& item, const AppLocalizations& texts);

// The label of an origin kind 1 to 6; none otherwise.
std::optional<QString> originLabel(const AppLocalizations& texts, std::uint8_t originKind);

// A time within the last week (or later) as "Today · 09:05", "Yesterday ·
// 09:05", "Tuesday · 09:05" or, for a later day, its medium date; an older
// one as "2025-02-03 · Monday · 09:05". Empty below 1. Local time of now's zone.
QString humanTimeWeek(qint64 msSinceEpoch, const QDateTime& now, const AppLocalizations& texts);

// One line of the sheet: what it shows, in order.
struct PropertiesLine {
  enum class Kind { name, type, size, folderSize, captured, added, source, caption, map };
  Kind kind;
  QString value;  // empty for folderSize and map
};
std::vector<PropertiesLine> propertiesLines(const VaultItem& item, const QDateTime& now, const AppLocalizations& texts);

// The map card of a located item in the sheet (the map room installs it); empty: the place is left out.
using PropertiesMapCard =
    std::function<QWidget*(std::shared_ptr<AppVault> vault, const VaultItem& item, int hiddenMode, QWidget* parent)>;
PropertiesMapCard& propertiesMapCard();

// ---- The folder size -------------------------------------------------------------------------

// The state error of a walk stopped by its test.
inline constexpr const char* kFolderQueryEnded = "Folder query ended";

// The total size of the files below folderId visible under hiddenMode,
// depth first, each folder listed once and each file counted once, summed
// without overflow (saturating). Asks stillCurrent before and after every
// listing and fails with kFolderQueryEnded once it answers false; a
// listing's failure fails it.
engine::Future<std::uint64_t> folderContentSize(std::shared_ptr<AppVault> vault, QString folderId,
                                                std::function<bool()> stillCurrent, std::uint8_t hiddenMode);

// The size line of a folder: "Calculating…" while the walk runs, the size
// once known, or the failure card with Try again.
class FolderSizeRow : public QWidget {
  Q_OBJECT

 public:
  using Load = std::function<engine::Future<std::uint64_t>(std::function<bool()> mounted)>;
  using RowBuilder = std::function<QWidget*(const QString& value)>;

  FolderSizeRow(Load walk, RowBuilder rowBuilder, QWidget* parent = nullptr);
  ~FolderSizeRow() override;

  bool isCalculating() const { return calculating_; }
  bool hasFailed() const { return failed_; }
  std::optional<std::uint64_t> size() const { return size_; }
  // The value shown now ("" while the failure card shows).
  QString shownValue() const;
  VaultFeedbackCard* failureCard() const { return card_; }

  // Starts a walk unless one runs (Try again runs it).
  void load();

 signals:
  void stateChanged();

 private:
  void rebuild();

  Load load_;
  RowBuilder rowBuilder_;
  bool calculating_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> size_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QWidget* shown_ = nullptr;
  VaultFeedbackCard* card_ = nullptr;
  QString value_;
};

// ---- The sheet -----------------------------------------------------------------------------------

// Opens the sheet for item with vault and hiddenMode (0 exclude, 1 include,
// 2 only); completes when it closes.
engine::Future<void> showVaultItemProperties(QWidget* context, std::shared_ptr<AppVault> vault, VaultItem item,
                                             std::uint8_t hiddenMode);

// The level's entry point: the sheet for item with the level's vault and
// hidden visibility; returns at once.
void showItemProperties(GalleryScreen* level, const VaultItem& item);

}  // namespace orlimar
