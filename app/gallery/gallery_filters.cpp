/*
 * Decides which items of a folder listing a level shows and in which order. filterListing() copies
 * the items that pass three tests and sortedItems() orders a copy, so neither changes its input.
 */
#include "gallery/gallery_filters.h"

#include "vault/media_kinds.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace orlimar {

namespace {

qint64 clampTime(uint64_t ms) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<qint64>::max());
  // The minimum is taken while still unsigned: 2^63 cast directly would turn negative and sort
  // before every real date.
  return static_cast<qint64>(std::min(ms, kMax));
}

}  // namespace

qint64 effectiveTimeMs(const VaultItem& item, bool photoTimeUseOrigin, bool fileTimeUseOrigin) {
  const bool media = isImageFileName(item.name) || isVideoFileName(item.name);
  const bool useOrigin = media ? photoTimeUseOrigin : fileTimeUseOrigin;
  return clampTime(useOrigin && item.originMs > 0 ? item.originMs : item.addedMs);
}

QString ext(const QString& name) { return fileNameExtension(name); }

bool isImageItem(const VaultItem& item) { return isImageFileName(item.name); }

bool isPasswordArtefact(const VaultItem& item) {
  // The folder name must match exactly, while the file suffix is compared in lower case, so
  // "a.PVSECRET" counts too.
  if (item.isFolder) return item.name == QLatin1String(".passwords");
  return item.name.toLower().endsWith(QLatin1String(".pvsecret"));
}

bool matchesMode(const VaultItem& item, GalleryMode mode) {
  if (item.isFolder) return true;
  const bool media = item.livePartnerId.has_value() || isImageFileName(item.name) || isVideoFileName(item.name);
  return mode == GalleryMode::media ? media : !media;
}

std::vector<VaultItem> filterListing(const std::vector<VaultItem>& items, GalleryMode mode,
                                     HiddenVisibility visibility) {
  std::vector<VaultItem> out;
  out.reserve(items.size());
  for (const VaultItem& item : items) {
    if (isPasswordArtefact(item) || !matchesMode(item, mode) || !hiddenItemMatchesVisibility(item, visibility))
      continue;
    out.push_back(item);
  }
  return out;
}

std::vector<VaultItem> sortedItems(const std::vector<VaultItem>& items, SortField field, bool ascending,
                                   bool photoTimeUseOrigin, bool fileTimeUseOrigin) {
  std::vector<VaultItem> out = items;
  // Times are worked out once per item, as the comparator runs many times. They are keyed by id,
  // so items sharing an id would share the last one's time.
  QHash<QString, qint64> times;
  if (field == SortField::time) {
    times.reserve(qsizetype(items.size()));
    for (const VaultItem& item : items)
      times.insert(item.id, effectiveTimeMs(item, photoTimeUseOrigin, fileTimeUseOrigin));
  }
  const auto byField = [&](const VaultItem& a, const VaultItem& b) -> int {
    const auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (field) {
      case SortField::name:
        // Reports a tie, which hands the decision to the name comparison below.
        return 0;
      case SortField::size:
        return three(a.size, b.size);
      case SortField::type:
        return three(ext(a.name), ext(b.name));
      case SortField::time:
        return three(times.value(a.id), times.value(b.id));
    }
    return 0;
  };
  std::stable_sort(out.begin(), out.end(), [&](const VaultItem& a, const VaultItem& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    int c = byField(a, b);
    if (c == 0) {
      const QString an = a.name.toLower();
      const QString bn = b.name.toLower();
      c = an < bn ? -1 : (bn < an ? 1 : 0);
    }
    // Full ties answer false in both directions, so the stable sort keeps their input order even
    // when descending.
    return ascending ? c < 0 : c > 0;
  });
  return out;
}

}  // namespace orlimar
