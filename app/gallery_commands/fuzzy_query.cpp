/*
 * Adapts the core's UTF-16 name scorer to QString and merges its matches with pinyin matches into
 * one ranked list. Scoring tries the name itself first and turns to pinyin keys only when that
 * fails.
 */
#include "gallery_commands/fuzzy_query.h"

#include "gallery_commands/pinyin_index.h"

#include "catalog/name_score.h"

#include <algorithm>
#include <string_view>

namespace orlimar {
namespace {

// Borrows the string's buffer without copying, so the view must not outlive the text or a change
// to it.
std::u16string_view view(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size())};
}

}  // namespace

struct FuzzyQuery::Impl {
  nla::namescore::FuzzyQuery query;
};

bool hasCjk(const QString& text) { return nla::namescore::hasCjk(view(text)); }

FuzzyQuery::FuzzyQuery(const QString& query)
    : impl_(std::make_shared<Impl>(Impl{nla::namescore::FuzzyQuery(view(query))})) {}

const std::vector<std::u16string>& FuzzyQuery::tokens() const { return impl_->query.tokens(); }

bool FuzzyQuery::pinyinEligible() const { return impl_->query.pinyinEligible(); }

std::optional<int> FuzzyQuery::directScore(const QString& name) const { return impl_->query.directScore(view(name)); }

std::optional<int> FuzzyQuery::pinyinScore(const QString& fullKey, const QString& initialsKey) const {
  return impl_->query.pinyinScore(view(fullKey), view(initialsKey));
}

std::optional<int> FuzzyQuery::scoreWithPinyin(const QString& name) const {
  // Tests for a value, not for a non-zero score: 0 is a match too.
  if (const auto direct = directScore(name)) return direct;
  if (!pinyinEligible() || !hasCjk(name)) return std::nullopt;
  const PinyinKeys keys = pinyinKeysOf(name);
  return pinyinScore(keys.full, keys.initials);
}

std::vector<RankedName> rankNameSearch(const FuzzyQuery& query, const VaultNameSearch& answer,
                                       const std::function<bool(const VaultItem&)>& keep,
                                       const std::function<bool(const VaultItem& a, const VaultItem& b)>& tieBreak) {
  // Points into the answer, which must stay unchanged until the items are copied out below. The
  // lower-cased name is kept so that sorting does not convert it at each comparison.
  struct Candidate {
    const VaultItem* item;
    int score;
    QString lowered;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(answer.matches.size());
  for (const VaultNameMatch& match : answer.matches)
    if (!keep || keep(match.item)) candidates.push_back({&match.item, match.score, match.item.name.toLower()});
  // This gate does more than save time: scoreWithPinyin could still match a CJK query directly,
  // but such a query takes native matches only.
  if (query.pinyinEligible()) {
    for (const VaultItem& item : answer.candidates) {
      if (keep && !keep(item)) continue;
      if (const auto score = query.scoreWithPinyin(item.name))
        candidates.push_back({&item, *score, item.name.toLower()});
    }
  }
  // std::sort is not stable, so entries equal in score and name have no fixed order without
  // tieBreak, which must itself be a strict ordering.
  std::sort(candidates.begin(), candidates.end(), [&tieBreak](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (const int order = QStringView(a.lowered).compare(QStringView(b.lowered)); order != 0) return order < 0;
    return tieBreak && tieBreak(*a.item, *b.item);
  });
  std::vector<RankedName> ranked;
  ranked.reserve(candidates.size());
  for (const Candidate& c : candidates) ranked.push_back({*c.item, c.score});
  return ranked;
}

}  // namespace orlimar
