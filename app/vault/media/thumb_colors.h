#pragma once

// The representative colours of stored thumbnails, painted in gallery tiles
// whose thumbnails are not decoded yet. The native core computes them; this
// table keeps them for the session, fills itself in the background, and
// keeps a copy inside the vault (the named blob "thumb_colors_v1") so the
// next unlock starts with it. It also collects the items whose thumbnail
// came out black, for the gallery to rebuild. UI thread only.

#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/clock.h"
#include "engine/async/debouncer.h"
#include "engine/async/future.h"
#include "engine/async/value_notifier.h"

namespace orlimar {

class AppVault;

inline constexpr char kThumbColorsBlobName[] = "thumb_colors_v1";

// Item id → 24-bit colour (0xRRGGBB), in insertion order. Replacing the
// colour of an id keeps its place.
class ThumbColorMap {
 public:
  void insert(const QString& id, uint32_t colour);
  bool remove(const QString& id);
  std::optional<uint32_t> value(const QString& id) const;
  bool contains(const QString& id) const { return slots_.contains(id); }
  qsizetype size() const { return slots_.size(); }
  bool isEmpty() const { return slots_.isEmpty(); }
  void clear();
  std::vector<std::pair<QString, uint32_t>> entries() const;

  friend bool operator==(const ThumbColorMap& a, const ThumbColorMap& b) { return a.entries() == b.entries(); }

 private:
  struct Slot {
    uint32_t colour;
    uint64_t order;
  };
  QHash<QString, Slot> slots_;
  uint64_t next_ = 0;
};

// One line per entry: id, tab, colour in lower-case hex without leading
// zeros ("0" for black), line feed.
QString encodeThumbColors(const ThumbColorMap& map);
// Skips empty lines, lines without a tab or starting with one, and colours
// that are not hexadecimal; keeps the low 24 bits; a later line for an id
// replaces an earlier one.
ThumbColorMap decodeThumbColors(const QString& text);
// The ids whose colour is black, in map order.
std::vector<QString> blackThumbIds(const ThumbColorMap& map);

class ThumbColorTable {
 public:
  static constexpr int kChunk = 256;
  static constexpr std::chrono::milliseconds kSaveDelay{5000};
  static constexpr std::chrono::milliseconds kImportWait{2000};
  static constexpr std::chrono::milliseconds kChunkPause{16};

  // importing: true while an import runs (backfills wait for it).
  ThumbColorTable(engine::Clock& clock, engine::ValueNotifier<bool>& importing);
  ThumbColorTable(const ThumbColorTable&) = delete;
  ThumbColorTable& operator=(const ThumbColorTable&) = delete;

  // The application's table (the system clock, appImporting).
  static ThumbColorTable& instance();

  std::optional<uint32_t> colorOf(const QString& id) const { return colors_.value(id); }
  const ThumbColorMap& colors() const { return colors_; }
  // Items whose colour is black; the gallery takes ids out once rebuilt.
  QSet<QString>& black() { return black_; }
  const QSet<QString>& misses() const { return misses_; }
  bool isDirty() const { return dirty_; }
  uint64_t generation() const { return generation_; }

  // Reads the stored table once per session; a second call gets the same
  // future. Never fails.
  engine::Future<void> load(std::shared_ptr<AppVault> vault);
  // Asks the core for the colours of the ids it does not know yet, 256 at a
  // time, yielding to imports. Never fails; stops at the first failed request.
  engine::Future<void> backfill(std::shared_ptr<AppVault> vault, std::vector<QString> ids);
  // Stores the table when it changed. Never fails; a failed write is retried
  // by the next save.
  engine::Future<void> save(std::shared_ptr<AppVault> vault);
  // Forgets one colour so the next backfill asks again.
  void forget(const QString& id);
  // Clears everything and drops the work of the previous session.
  void reset();

 private:
  class Work;

  engine::Clock& clock_;
  engine::ValueNotifier<bool>& importing_;
  ThumbColorMap colors_;
  QSet<QString> misses_;
  QSet<QString> black_;
  engine::Debouncer saveDebounce_;
  uint64_t generation_ = 0;
  engine::Future<void> loading_;
  bool dirty_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // coroutines stop once the table is gone
};

// The application's table, by the names the screens use.
std::optional<uint32_t> thumbColorOf(const QString& id);
engine::Future<void> thumbColorLoad(std::shared_ptr<AppVault> vault);
engine::Future<void> thumbColorBackfill(std::shared_ptr<AppVault> vault, std::vector<QString> ids);
engine::Future<void> thumbColorSave(std::shared_ptr<AppVault> vault);
void thumbColorForget(const QString& id);
void thumbColorReset();

}  // namespace orlimar
