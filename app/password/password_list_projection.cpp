/*
 * Turns one loaded listing into what the password list can show. The constructor derives the
 * visible entries, their tags and the issue sets in one pass, and select() then filters or ranks
 * the visible entries. The result of the latest selection is kept, so asking again with equal
 * arguments returns the same shared list. The source entries are not changed afterwards.
 */
#include "password/password_list_projection.h"

#include "gallery_commands/fuzzy_query.h"
#include "password/secret_record.h"

#include <algorithm>

namespace orlimar {

PasswordListProjection::PasswordListProjection(std::vector<VaultItem> entries, PasswordMetaView meta,
                                               const QStringList& reused, HiddenVisibility hiddenVisibility)
    : meta_(meta ? std::move(meta) : std::make_shared<const PasswordMetaMap>()) {
  const QSet<QString> reusedSet(reused.begin(), reused.end());
  auto visible = std::make_shared<std::vector<VaultItem>>();
  QSet<QString> tags;
  for (VaultItem& item : entries) {
    const PasswordMeta* m = meta_->find(item.id);
    bool isReused = false;
    if (m) {
      isReused = std::any_of(m->fingerprints.begin(), m->fingerprints.end(),
                             [&](const QString& fp) { return reusedSet.contains(fp); });
    }
    // The id sets are filled before the visibility check and so include entries that are not
    // shown, while hasIssues_ and the tags below count visible entries only.
    if (isReused) reusedIds_.insert(item.id);
    const bool issue = isReused || (m && m->weak);
    if (issue) issueIds_.insert(item.id);
    if (!hiddenItemMatchesVisibility(item, hiddenVisibility)) continue;
    if (issue) hasIssues_ = true;
    if (m) {
      for (const QString& tag : m->tags) tags.insert(tag);
    }
    // The item is moved from here, so its id and flags must be read earlier in the loop.
    visible->push_back(std::move(item));
  }
  allTags_ = QStringList(tags.begin(), tags.end());
  std::sort(allTags_.begin(), allTags_.end());
  visible_ = std::move(visible);
}

bool PasswordListProjection::passes(const VaultItem& item, bool issuesOnly, const std::optional<QString>& tag) const {
  if (tag) {
    // An entry without metadata fails any tag filter, but passes when no tag is set.
    const PasswordMeta* m = meta_->find(item.id);
    if (!m || !m->tags.contains(*tag)) return false;
  }
  return !issuesOnly || issueIds_.contains(item.id);
}

VaultItemRows PasswordListProjection::select(bool issuesOnly, const QString& query, const std::optional<QString>& tag,
                                             bool pinyin) {
  const QString trimmed = query.trimmed();
  // Folding both values into one lets the comparison below reuse the list when only pinyin differs
  // and the query is empty.
  if (trimmed.isEmpty()) pinyin = true;  // without a query pinyin changes nothing
  if (last_ && last_->query == trimmed && last_->tag == tag && last_->issuesOnly == issuesOnly &&
      last_->pinyin == pinyin)
    return last_->rows;

  VaultItemRows rows;
  if (!trimmed.isEmpty()) {
    const FuzzyQuery fuzzy(trimmed);
    struct Ranked {
      // Points into *visible_, which stays unchanged while ranking; only the rows that match are
      // copied out.
      const VaultItem* item;
      int score;
      QString title;
    };
    std::vector<Ranked> ranked;
    for (const VaultItem& item : *visible_) {
      if (!passes(item, issuesOnly, tag)) continue;
      const QString title = secretTitleOf(item.name);
      const std::optional<int> score = pinyin ? fuzzy.scoreWithPinyin(title) : fuzzy.directScore(title);
      if (!score) continue;
      ranked.push_back({&item, *score, title.toLower()});
    }
    // Higher scores come first, and equal scores go by title: "bank" precedes "bank two". The
    // incoming order, favourites first, has no say in a search.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.title < b.title;
    });
    auto out = std::make_shared<std::vector<VaultItem>>();
    out->reserve(ranked.size());
    for (const Ranked& r : ranked) out->push_back(*r.item);
    rows = std::move(out);
  } else if (tag || issuesOnly) {
    auto out = std::make_shared<std::vector<VaultItem>>();
    for (const VaultItem& item : *visible_) {
      if (passes(item, issuesOnly, tag)) out->push_back(item);
    }
    rows = std::move(out);
  } else {
    // Shares the visible list without copying, so unfiltered rows are the same object as
    // visibleItems().
    rows = visible_;
  }
  last_ = Selection{trimmed, tag, issuesOnly, pinyin, rows};
  return rows;
}

}  // namespace orlimar
