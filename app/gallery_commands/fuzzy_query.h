#pragma once

// Ranking item names against a typed query, forgiving skipped letters and
// finding Chinese names by their pinyin. The scores come from the vault
// core's own scoring (catalog/name_score.h), so native and App scores share
// one scale and sort together.
//
//   const FuzzyQuery query(text);
//   if (const auto score = query.scoreWithPinyin(item.name)) keep(item, *score);
//
// A null score means no match; any integer (also a negative one) is a match,
// and larger ranks first. UI thread only (the pinyin caches are not shared).

#include "vault/bridge/bridge_records.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orlimar {

// True at the first code point in U+3400..U+9FFF.
bool hasCjk(const QString& text);

class FuzzyQuery {
 public:
  // Lower-cases the query and splits it at runs of white space.
  explicit FuzzyQuery(const QString& query);

  const std::vector<std::u16string>& tokens() const;
  // The query holds no CJK code point: only then may pinyin match.
  bool pinyinEligible() const;

  // Every token must occur in the name or be a subsequence of it; no tokens → 0.
  std::optional<int> directScore(const QString& name) const;
  // The score of a CJK name through its full pinyin and its initials.
  std::optional<int> pinyinScore(const QString& fullKey, const QString& initialsKey) const;
  // directScore, else (for an eligible query and a CJK name) pinyinScore of
  // the name's pinyin keys.
  std::optional<int> scoreWithPinyin(const QString& name) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// One result of a name search.
struct RankedName {
  VaultItem item;
  int score = 0;
};

// The results of the core's name search for `query`: every native match the
// filter keeps with its native score, and (for a query without CJK) every
// candidate the filter keeps that scoreWithPinyin matches. Ordered by score
// (higher first), then by the lower-cased name in UTF-16 code units, then by
// `tieBreak` when given (true: a before b).
std::vector<RankedName> rankNameSearch(
    const FuzzyQuery& query, const VaultNameSearch& answer, const std::function<bool(const VaultItem&)>& keep,
    const std::function<bool(const VaultItem& a, const VaultItem& b)>& tieBreak = {});

}  // namespace orlimar
