/*
 * Keeps a session table of thumbnail colours and moves them between the native core, memory and a
 * text blob in the vault. Loading decodes the blob into the map; backfilling asks the core for
 * unknown ids and schedules a delayed save; saving encodes the map again. The work runs in
 * coroutines that hold a raw pointer to the table, so after a suspension they check a liveness
 * token and a generation number before they use it. A reset raises the generation, which makes
 * answers still on their way fall away.
 */
#include "vault/media/thumb_colors.h"

#include <QCoro/QCoroTask>

#include <algorithm>
#include <stdexcept>

#include "engine/async/combinators.h"
#include "engine/platform/text_codec.h"
#include "vault/bridge/native_handles.h"

namespace orlimar {

// ---------------------------------------------------------------- the map

void ThumbColorMap::insert(const QString& id, uint32_t colour) {
  // An id already present keeps its order number, so a new colour does not move it. An id that was
  // removed and comes back takes a fresh number and goes to the end.
  auto it = slots_.find(id);
  if (it != slots_.end()) {
    it->colour = colour;
    return;
  }
  slots_.insert(id, Slot{colour, next_++});
}

bool ThumbColorMap::remove(const QString& id) { return slots_.remove(id) > 0; }

std::optional<uint32_t> ThumbColorMap::value(const QString& id) const {
  const auto it = slots_.constFind(id);
  if (it == slots_.constEnd()) return std::nullopt;
  return it->colour;
}

void ThumbColorMap::clear() {
  slots_.clear();
  next_ = 0;
}

// QHash iterates in no useful order, so the slots are gathered with their order numbers and sorted
// by them. A number is handed out once between clears, so no two entries tie.
std::vector<std::pair<QString, uint32_t>> ThumbColorMap::entries() const {
  std::vector<std::pair<uint64_t, std::pair<QString, uint32_t>>> ordered;
  ordered.reserve(size_t(slots_.size()));
  for (auto it = slots_.constBegin(); it != slots_.constEnd(); ++it)
    ordered.push_back({it->order, {it.key(), it->colour}});
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<QString, uint32_t>> out;
  out.reserve(ordered.size());
  for (auto& entry : ordered) out.push_back(std::move(entry.second));
  return out;
}

// The format has no escaping, so ids must not contain tabs or line feeds. Id "7" with colour
// 0x010203 becomes 7, a tab and 10203.
QString encodeThumbColors(const ThumbColorMap& map) {
  QString out;
  for (const auto& [id, colour] : map.entries()) {
    out += id;
    out += QLatin1Char('\t');
    out += QString::number(colour, 16);
    out += QLatin1Char('\n');
  }
  return out;
}

ThumbColorMap decodeThumbColors(const QString& text) {
  ThumbColorMap out;
  for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
    const qsizetype tab = line.indexOf(QLatin1Char('\t'));
    if (tab <= 0) continue;
    const QStringView hex = line.mid(tab + 1);
    bool ok = false;
    // A second tab in the line lands in the hex text and makes the conversion fail, which drops
    // the line. Of ff123456 the mask below keeps 123456.
    const qulonglong value = hex.toULongLong(&ok, 16);
    if (hex.isEmpty() || !ok) continue;
    out.insert(line.left(tab).toString(), uint32_t(value & 0xFFFFFFu));
  }
  return out;
}

// The map stores colours as given, without masking, so the mask here makes 0xff000000 count as
// black too.
std::vector<QString> blackThumbIds(const ThumbColorMap& map) {
  std::vector<QString> out;
  for (const auto& [id, colour] : map.entries())
    if ((colour & 0xFFFFFFu) == 0) out.push_back(id);
  return out;
}

// ---------------------------------------------------------------- the table

class ThumbColorTable::Work {
 public:
  static QCoro::Task<> load(ThumbColorTable* table, std::shared_ptr<AppVault> vault) {
    const std::weak_ptr<bool> alive = table->alive_;
    const uint64_t generation = table->generation_;
    try {
      const std::optional<QByteArray> blob = co_await vault->getNamedBlob(QString::fromLatin1(kThumbColorsBlobName));
      // The liveness test comes first because the generation can be read only while the table
      // exists.
      if (alive.expired() || !blob || table->generation_ != generation) co_return;
      const std::optional<QString> text = engine::decodeUtf8(*blob);
      if (!text) co_return;  // not ours: leave the table without stored colours
      const ThumbColorMap stored = decodeThumbColors(*text);
      for (const auto& [id, colour] : stored.entries()) {
        // dirty_ stays as it is: these colours came from the blob and need no writing back.
        table->colors_.insert(id, colour);
        if (colour == 0) table->black_.insert(id);
      }
    } catch (...) {
      // A failed load counts as done until the next reset.
    }
  }

  static QCoro::Task<> backfill(ThumbColorTable* table, std::shared_ptr<AppVault> vault, std::vector<QString> ids) {
    const std::weak_ptr<bool> alive = table->alive_;
    const uint64_t generation = table->generation_;
    const auto current = [&] { return !alive.expired() && table->generation_ == generation; };
    std::vector<QString> wanted;
    for (QString& id : ids)
      if (!table->colors_.contains(id) && !table->misses_.contains(id)) wanted.push_back(std::move(id));

    // 600 unknown ids make chunks starting at 0, 256 and 512, with 256, 256 and 88 ids. The
    // condition runs again after the pause at the loop's end, before the table is used.
    for (size_t start = 0; start < wanted.size() && current(); start += kChunk) {
      while (table->importing_.value()) {
        co_await engine::delay(kImportWait, table->clock_);
        if (!current()) co_return;
      }
      const std::vector<QString> chunk(wanted.begin() + qsizetype(start),
                                       wanted.begin() + qsizetype(std::min(wanted.size(), start + kChunk)));
      std::vector<std::optional<uint32_t>> answer;
      try {
        answer = co_await vault->thumbColors(chunk);
      } catch (...) {
        // Colours stay unknown for now; a later backfill asks again.
        co_return;
      }
      if (!current()) co_return;
      // Answers belong to ids by position. Ids beyond a short answer become neither colours nor
      // misses, so a later backfill asks for them again.
      for (size_t k = 0; k < chunk.size() && k < answer.size(); ++k) {
        if (!answer[k]) {
          table->misses_.insert(chunk[k]);
          continue;
        }
        const uint32_t colour = *answer[k] & 0xFFFFFFu;
        table->colors_.insert(chunk[k], colour);
        table->dirty_ = true;
        if (colour == 0) table->black_.insert(chunk[k]);
      }
      // The pending save holds the vault weakly, so it does not keep alive a vault that its other
      // owners have released.
      table->saveDebounce_.run([table, alive, weakVault = std::weak_ptr<AppVault>(vault)] {
        if (alive.expired()) return;
        if (const auto v = weakVault.lock()) table->save(v);
      });
      co_await engine::delay(kChunkPause, table->clock_);
    }
  }

  static QCoro::Task<> save(ThumbColorTable* table, std::shared_ptr<AppVault> vault) {
    if (!table->dirty_) co_return;
    const std::weak_ptr<bool> alive = table->alive_;
    // Cleared before the write, so that a colour arriving while the write runs sets it again and
    // goes out with the next save.
    table->dirty_ = false;
    const uint64_t generation = table->generation_;
    try {
      const QByteArray bytes = encodeThumbColors(table->colors_).toUtf8();
      co_await vault->putNamedBlob(QString::fromLatin1(kThumbColorsBlobName), bytes);
    } catch (...) {
      // Retried by the next save, unless the table has since been reset.
      if (!alive.expired() && table->generation_ == generation) table->dirty_ = true;
    }
  }
};

// The clock and the import flag are kept by reference and must outlive the table.
ThumbColorTable::ThumbColorTable(engine::Clock& clock, engine::ValueNotifier<bool>& importing)
    : clock_(clock), importing_(importing), saveDebounce_(kSaveDelay, clock) {}

// The first call's vault is the one that is read. Later calls ignore their argument until reset()
// puts an invalid future back.
engine::Future<void> ThumbColorTable::load(std::shared_ptr<AppVault> vault) {
  if (!loading_.isValid()) loading_ = engine::toFuture(Work::load(this, std::move(vault)));
  return loading_;
}

engine::Future<void> ThumbColorTable::backfill(std::shared_ptr<AppVault> vault, std::vector<QString> ids) {
  return engine::toFuture(Work::backfill(this, std::move(vault), std::move(ids)));
}

engine::Future<void> ThumbColorTable::save(std::shared_ptr<AppVault> vault) {
  return engine::toFuture(Work::save(this, std::move(vault)));
}

// Misses are not part of the stored text, so dropping one needs no save.
void ThumbColorTable::forget(const QString& id) {
  if (colors_.remove(id)) dirty_ = true;
  misses_.remove(id);
}

void ThumbColorTable::reset() {
  ++generation_;
  colors_.clear();
  misses_.clear();
  black_.clear();
  loading_ = {};
  dirty_ = false;
  // Otherwise the save armed for the old vault could fire during the next session.
  saveDebounce_.cancel();
}

std::optional<uint32_t> thumbColorOf(const QString& id) { return ThumbColorTable::instance().colorOf(id); }
engine::Future<void> thumbColorLoad(std::shared_ptr<AppVault> vault) {
  return ThumbColorTable::instance().load(std::move(vault));
}
engine::Future<void> thumbColorBackfill(std::shared_ptr<AppVault> vault, std::vector<QString> ids) {
  return ThumbColorTable::instance().backfill(std::move(vault), std::move(ids));
}
engine::Future<void> thumbColorSave(std::shared_ptr<AppVault> vault) {
  return ThumbColorTable::instance().save(std::move(vault));
}
void thumbColorForget(const QString& id) { ThumbColorTable::instance().forget(id); }
void thumbColorReset() { ThumbColorTable::instance().reset(); }

}  // namespace orlimar
