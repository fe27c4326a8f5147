/*
 * Remembers which source each optimised copy came from, and separately counts what an optimisation
 * run did. The index pairs a list, oldest first, with a hash of iterators into it. Loading fills
 * both from one vault blob, remembering waits for that load before it adds, and saves are chained
 * so that each encodes the state left by the one before. A change of import generation empties
 * this state, and steps that resume after an await compare the generation again before they touch
 * it. The report half holds plain sums that go to and from JSON and into localised text.
 */
#include "optimization/optimized_import_index.h"

#include "import/import_driver.h"
#include "l10n/app_localizations.h"
#include "shell/kit/human_format.h"
#include "vault/bridge/native_handles.h"

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace orlimar {
namespace {

using Json = nlohmann::json;

// The parser stores non-negative integers as unsigned, so they are capped at the qint64 maximum
// before decodeOptimizedSources reads them as qint64. A float such as 5.5 fails both tests.
bool positiveInteger(const Json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() > 0 &&
           value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max());
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

bool digestText(const Json& value) {
  return value.is_string() && isPhotoDigest(QString::fromStdString(value.get<std::string>()));
}

}  // namespace

const QString OptimizedSourceIndex::kBlobName = QStringLiteral("optimized_import_sources_v1");

// Members are written one by one, in index order (a JSON library's object
// would sort them, or keep order at a quadratic cost).
QByteArray encodeOptimizedSources(const OptimizedSourceEntries& entries) {
  std::string out = "{";
  for (const auto& [id, entry] : entries) {
    // The size is 1 while only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    // The replace handler substitutes invalid UTF-8, where the default handler would throw in the
    // middle of a save.
    out += Json(id.toStdString()).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ':';
    out += Json::array(
               {entry.sourceSize, entry.sourceHash.toStdString(), entry.storedSize, entry.storedHash.toStdString()})
               .dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += '}';
  return QByteArray::fromStdString(out);
}

// Only a blob that is unusable as a whole gives none; a malformed member is skipped and the others
// are kept. Order matters because the first entry is the first to be evicted later.
std::optional<OptimizedSourceEntries> decodeOptimizedSources(const QByteArray& blob) {
  // The member names in the order they come, noted while parsing.
  std::vector<std::string> order;
  const Json::parser_callback_t noteOrder = [&order](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is the outermost object; keys of objects nested inside a member are deeper and must
    // not count as item ids.
    if (depth == 1 && event == Json::parse_event_t::key) order.push_back(parsed.get<std::string>());
    return true;
  };
  // The final false turns off exceptions: broken text gives a discarded value, which fails the
  // is_object test below.
  const Json value = Json::parse(blob.constData(), blob.constData() + blob.size(), noteOrder, false);
  if (!value.is_object() || value.size() > std::size_t(OptimizedSourceIndex::kMaxEntries)) return std::nullopt;
  OptimizedSourceEntries out;
  std::unordered_set<std::string> seen;
  for (const std::string& name : order) {
    // A repeated name is in order twice but has one value in the parsed object, so it yields one
    // entry, at its first place.
    if (!seen.insert(name).second) continue;
    const Json& member = value.at(name);
    if (!member.is_array() || member.size() != 4) continue;
    if (!positiveInteger(member[0]) || !digestText(member[1]) || !positiveInteger(member[2]) || !digestText(member[3]))
      continue;
    // The blob puts each size before its hash, while the struct starts with the hash, hence the
    // crossed indices: [7, h, 6, h] becomes {h, 7, h, 6}.
    out.emplace_back(
        QString::fromStdString(name),
        OptimizedSourceEntry{QString::fromStdString(member[1].get<std::string>()), member[0].get<qint64>(),
                             QString::fromStdString(member[3].get<std::string>()), member[2].get<qint64>()});
  }
  return out;
}

// ---- The index -------------------------------------------------------------------------------

OptimizedSourceIndex::OptimizedSourceIndex(std::function<quint64()> generation)
    : generation_(std::move(generation)), stateGeneration_(generation_()), saving_(engine::makeReadyFuture()) {}

OptimizedSourceIndex::~OptimizedSourceIndex() = default;

// The state belongs to one generation; the first use after it moved on
// starts afresh, as a reset would.
void OptimizedSourceIndex::followGeneration() {
  const quint64 current = generation_();
  if (current != stateGeneration_) {
    reset();
    stateGeneration_ = current;
  }
}

// Clearing load_ makes the next load read the vault again, and the fresh saving_ means that later
// saves do not wait for the old chain. stateGeneration_ is left to followGeneration.
void OptimizedSourceIndex::reset() {
  order_.clear();
  positions_.clear();
  load_.reset();
  saving_ = engine::makeReadyFuture();
  dirty_ = false;
}

// A known id keeps its place in the list, so replacing its entry does not make it newer for
// eviction. List iterators stay valid while other entries come and go, which is what lets
// positions_ store them.
void OptimizedSourceIndex::set(const QString& id, OptimizedSourceEntry entry) {
  if (auto found = positions_.find(id); found != positions_.end()) {
    found.value()->second = std::move(entry);
    return;
  }
  order_.emplace_back(id, std::move(entry));
  positions_.insert(id, std::prev(order_.end()));
}

namespace {

QCoro::Task<> loadStored(std::function<quint64()> generation, std::shared_ptr<AppVault> vault,
                         std::function<void(OptimizedSourceEntries)> apply) {
  // Taken before the await, so that a blob arriving after the generation has moved on is dropped
  // instead of filling the new state.
  const quint64 g = generation();
  try {
    const std::optional<QByteArray> blob = co_await vault->getNamedBlob(OptimizedSourceIndex::kBlobName);
    if (generation() != g || !blob || blob->size() > OptimizedSourceIndex::kMaxBlobBytes) co_return;
    std::optional<OptimizedSourceEntries> entries = decodeOptimizedSources(*blob);
    if (entries) apply(std::move(*entries));
  } catch (...) {
    // A vault that cannot be read leaves the index as it is.
  }
}

}  // namespace

engine::Future<void> OptimizedSourceIndex::load(std::shared_ptr<AppVault> vault) {
  followGeneration();
  // The future is kept even when the read failed, so within one generation the vault is asked once
  // until a reset.
  if (load_) return *load_;
  const quint64 g = stateGeneration_;
  // Captures this, so the index must outlive a running load.
  auto apply = [this, g](OptimizedSourceEntries entries) {
    if (generation_() != g) return;
    for (auto& [id, entry] : entries) set(id, std::move(entry));
  };
  load_ = engine::toFuture(loadStored(generation_, std::move(vault), std::move(apply)));
  return *load_;
}

namespace {

QCoro::Task<> rememberTask(std::function<quint64()> generation, engine::Future<void> loaded, quint64 g,
                           std::function<void()> apply) {
  // Waiting first puts the stored entries in the list before the new one. Otherwise the load could
  // overwrite a newer entry with the older stored one, and the new item would not be last in age.
  co_await loaded;
  // The generation may have moved during the wait; the entry then belongs to a vault state that is
  // gone.
  if (generation() != g) co_return;
  apply();
}

QCoro::Task<> saveStep(engine::Future<void> previous, std::function<std::optional<QByteArray>()> take,
                       std::shared_ptr<AppVault> vault, std::function<void()> failed) {
  try {
    co_await previous;
  } catch (...) {}  // the previous save reported its own failure
  // Runs only after the previous save has ended, so a failure there has already set the dirty flag
  // again and this step writes the change.
  std::optional<QByteArray> blob = take();
  if (!blob) co_return;
  try {
    co_await vault->putNamedBlob(OptimizedSourceIndex::kBlobName, *blob);
  } catch (...) {
    failed();
  }
}

}  // namespace

// Changes memory only; a later save writes it. A stale generation returns a finished future
// without starting a load.
engine::Future<void> OptimizedSourceIndex::remember(std::shared_ptr<AppVault> vault, QString itemId,
                                                    OptimizedSourceEntry entry, quint64 generation) {
  followGeneration();
  if (generation != generation_()) return engine::makeReadyFuture();
  engine::Future<void> loaded = load(std::move(vault));
  auto apply = [this, itemId = std::move(itemId), entry = std::move(entry)]() mutable {
    set(itemId, std::move(entry));
    // A load brings at most kMaxEntries and each call adds at most one, so dropping one is enough:
    // 50000 entries plus a new id make 50001, and the front goes. The hash entry is removed first
    // because its key is read from that front node.
    if (order_.size() > std::size_t(kMaxEntries)) {
      positions_.remove(order_.front().first);
      order_.pop_front();
    }
    dirty_ = true;
  };
  return engine::toFuture(rememberTask(generation_, std::move(loaded), generation, std::move(apply)));
}

engine::Future<void> OptimizedSourceIndex::save(std::shared_ptr<AppVault> vault, quint64 generation) {
  followGeneration();
  // The blob is encoded when the step runs, so it holds everything
  // remembered before it.
  auto take = [this, generation]() -> std::optional<QByteArray> {
    // Checked when the step runs, not when save is called, since the generation can change while
    // earlier saves finish.
    if (generation != generation_() || !dirty_) return std::nullopt;
    // Cleared before the write starts, so an entry remembered during the write sets it again and
    // reaches the next save.
    dirty_ = false;
    return encodeOptimizedSources(entries());
  };
  auto failed = [this, generation] {
    // Puts the flag back for a retry, but not once the generation has changed, as the flag then
    // describes other entries.
    if (generation == generation_()) dirty_ = true;
  };
  saving_ = engine::toFuture(saveStep(saving_, std::move(take), std::move(vault), std::move(failed)));
  return saving_;
}

// Does not start a load: before one has finished, items known only to the blob are reported as
// absent.
std::optional<OptimizedSourceEntry> OptimizedSourceIndex::find(const QString& itemId) {
  followGeneration();
  const auto found = positions_.constFind(itemId);
  if (found == positions_.constEnd()) return std::nullopt;
  return found.value()->second;
}

OptimizedSourceEntries OptimizedSourceIndex::entries() {
  followGeneration();
  return {order_.begin(), order_.end()};
}

OptimizedSourceIndex& optimizedSources() {
  // Created on first use and never deleted, so pending steps that captured its pointer stay valid
  // until the process ends.
  static auto* index = new OptimizedSourceIndex(&currentImportGeneration);
  return *index;
}

// ---- The report ------------------------------------------------------------------------------

void PhotoOptimizationReport::keep(PhotoOptimizationReason reason) {
  for (auto& [kept, count] : kept) {
    if (kept == reason) {
      ++count;
      return;
    }
  }
  kept.emplace_back(reason, 1);
}

// Throws before any sum changes, so a rejected pair leaves the report as it was. Sizes 3000 and
// 2000 add 1000 to savedBytes.
void PhotoOptimizationReport::recordOptimized(qint64 originalSize, qint64 optimizedSize) {
  if (optimizedSize <= 0 || optimizedSize >= originalSize) throw std::invalid_argument("Invalid optimization sizes");
  ++optimized;
  ++sizedCount;
  savedBytes += originalSize - optimizedSize;
  originalBytes += originalSize;
  optimizedBytes += optimizedSize;
}

qint64 PhotoOptimizationReport::keptCount() const {
  qint64 total = 0;
  for (const auto& [reason, count] : kept) total += count;
  return total;
}

// The counts differ after fromJson has dropped sums that did not agree: optimized is then set
// while sizedCount stays 0.
bool PhotoOptimizationReport::sizesConsistent() const {
  return optimized > 0 && optimized == sizedCount && originalBytes - optimizedBytes == savedBytes;
}

QJsonObject PhotoOptimizationReport::toJson() const {
  QJsonObject object{{QStringLiteral("optimized"), optimized}, {QStringLiteral("savedBytes"), savedBytes}};
  if (sizesConsistent()) {
    object.insert(QStringLiteral("originalBytes"), originalBytes);
    object.insert(QStringLiteral("optimizedBytes"), optimizedBytes);
  }
  // Written even when empty, because fromJson refuses a report without a kept object.
  QJsonObject keptObject;
  for (const auto& [reason, count] : kept) keptObject.insert(photoOptimizationReasonName(reason), count);
  object.insert(QStringLiteral("kept"), keptObject);
  return object;
}

namespace {

// A JSON number that is a whole number within 2^53 (exact in a double).
std::optional<qint64> jsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  constexpr double kExact = 9007199254740992.0;
  // The range test comes before the cast, since converting a double outside the qint64 range is
  // undefined. For 1.5 the floor is 1, so it is refused.
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > kExact) return std::nullopt;
  return qint64(number);
}

}  // namespace

std::optional<PhotoOptimizationReport> PhotoOptimizationReport::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject object = value.toObject();
  const std::optional<qint64> optimized = jsonInteger(object.value(QStringLiteral("optimized")));
  const std::optional<qint64> saved = jsonInteger(object.value(QStringLiteral("savedBytes")));
  const QJsonValue kept = object.value(QStringLiteral("kept"));
  if (!optimized || *optimized < 0 || !saved || *saved < 0 || !kept.isObject()) return std::nullopt;

  PhotoOptimizationReport report;
  report.optimized = *optimized;
  report.savedBytes = *saved;
  const std::optional<qint64> original = jsonInteger(object.value(QStringLiteral("originalBytes")));
  const std::optional<qint64> smaller = jsonInteger(object.value(QStringLiteral("optimizedBytes")));
  // The size sums are optional. With 5000, 4000 and a saving of 1000 they are taken; with a saving
  // of 999 they stay 0 and the rest of the report is still used.
  if (*optimized > 0 && original && smaller && 0 < *smaller && *smaller < *original && *original - *smaller == *saved) {
    report.originalBytes = *original;
    report.optimizedBytes = *smaller;
    report.sizedCount = *optimized;
  }
  const QJsonObject keptObject = kept.toObject();
  // Walks the known reasons rather than the JSON members, so unknown names are ignored and the
  // result follows the order of this list, not the order first kept.
  for (PhotoOptimizationReason reason : kPhotoOptimizationReasons) {
    if (reason == PhotoOptimizationReason::optimized) continue;
    const std::optional<qint64> count = jsonInteger(keptObject.value(photoOptimizationReasonName(reason)));
    if (count && *count > 0) report.kept.emplace_back(reason, *count);
  }
  return report;
}

// ---- Texts -----------------------------------------------------------------------------------

QString photoOptimizationSummary(const PhotoOptimizationReport& report, const AppLocalizations& texts) {
  // Clamped before the unsigned cast, which would turn -1 into a huge size.
  return texts.photoOptimizationSummary(report.optimized, report.keptCount(),
                                        humanSize(quint64(std::max<qint64>(report.savedBytes, 0))));
}

QString photoOptimizationSizes(const PhotoOptimizationReport& report, const AppLocalizations& texts) {
  return texts.photoOptimizationSizes(humanSize(quint64(std::max<qint64>(report.originalBytes, 0))),
                                      humanSize(quint64(std::max<qint64>(report.optimizedBytes, 0))));
}

QString photoKeepReason(PhotoOptimizationReason reason, const AppLocalizations& texts) {
  switch (reason) {
    case PhotoOptimizationReason::unsupported:
      return texts.photoKeepUnsupported();
    case PhotoOptimizationReason::limits:
      return texts.photoKeepLimits();
    case PhotoOptimizationReason::protectedItem:
      return texts.photoKeepProtected();
    case PhotoOptimizationReason::livePhoto:
      return texts.photoKeepLivePhoto();
    case PhotoOptimizationReason::pixelFormat:
      return texts.photoKeepPixelFormat();
    case PhotoOptimizationReason::portrait:
      return texts.photoKeepPortrait();
    case PhotoOptimizationReason::unknownResources:
      return texts.photoKeepUnknownResources();
    case PhotoOptimizationReason::hdr:
      return texts.photoKeepHdr();
    case PhotoOptimizationReason::alreadyOptimized:
      return texts.photoKeepAlreadyOptimized();
    case PhotoOptimizationReason::unavailable:
      return texts.photoKeepUnavailable();
    case PhotoOptimizationReason::sourceChanged:
      return texts.photoKeepSourceChanged();
    case PhotoOptimizationReason::noSavings:
      return texts.photoKeepNoSavings();
    case PhotoOptimizationReason::metadata:
      return texts.photoKeepMetadata();
    case PhotoOptimizationReason::quality:
      return texts.photoKeepQuality();
    case PhotoOptimizationReason::optimized:
    case PhotoOptimizationReason::failed:
      return texts.photoKeepFailed();
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return texts.photoKeepFailed();
}

}  // namespace orlimar
