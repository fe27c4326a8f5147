#pragma once

// Pure helpers of the library screen: the effective time of an item, its
// extension, the item filters of folder listings and the sort order.

#include "security/hidden_items.h"
#include "settings/settings_values.h"
#include "shell/feedback/app_busy.h"
#include "vault/bridge/bridge_records.h"
#include "vault/paged_catalog.h"

#include <QString>

#include <vector>

namespace orlimar {

// The date an item sorts and groups by: its origin time when the section's
// time-origin setting is on (photo setting for image and video names, file
// setting otherwise) and the origin time is above 0, else its added time.
// Times above the signed 64-bit range clamp to its maximum.
qint64 effectiveTimeMs(const VaultItem& item, bool photoTimeUseOrigin, bool fileTimeUseOrigin);

// The lower-cased text after the last dot of name; empty without a dot.
QString ext(const QString& name);

// Items named as images (their thumbnails live on the image side of the caches).
bool isImageItem(const VaultItem& item);

// The password manager's own files: the ".passwords" folder and "*.pvsecret" files.
bool isPasswordArtefact(const VaultItem& item);

// Folders match both sections; otherwise the Photos section keeps media (a
// live-photo partner, an image or a video name) and the Files section the rest.
bool matchesMode(const VaultItem& item, GalleryMode mode);

// A folder listing as a level shows it: password artefacts dropped, then
// the section's items, then those visible under the hidden visibility.
std::vector<VaultItem> filterListing(const std::vector<VaultItem>& items, GalleryMode mode,
                                     HiddenVisibility visibility);

// A new list in the grid and list order: folders first, then by the field
// (names lower-cased, sizes, extensions, effective times), ties by the
// lower-cased name; descending reverses everything but the folders rule.
std::vector<VaultItem> sortedItems(const std::vector<VaultItem>& items, SortField field, bool ascending,
                                   bool photoTimeUseOrigin, bool fileTimeUseOrigin);

}  // namespace orlimar
