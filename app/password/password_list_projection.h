#pragma once

// What the password list shows of its loaded entries: the entries the hidden
// visibility lets through, the tags of the filter menu, the entries with a
// weak or reused password, and for a query, tag and issues-only switch the
// ordered rows. Pure and synchronous; the list builds a new projection
// whenever one of its inputs is replaced, so the derived sets are computed
// once per load.

#include "password/password_index.h"
#include "security/hidden_items.h"
#include "vault/bridge/bridge_records.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace orlimar {

using VaultItemRows = std::shared_ptr<const std::vector<VaultItem>>;

class PasswordListProjection {
 public:
  // `entries` in display order; `meta` may lack an entry; `reused` is the
  // fingerprints found in two or more entries.
  PasswordListProjection(std::vector<VaultItem> entries, PasswordMetaView meta, const QStringList& reused,
                         HiddenVisibility hiddenVisibility);

  const VaultItemRows& visibleItems() const { return visible_; }
  // The distinct tags of the visible entries in code-unit order.
  const QStringList& allTags() const { return allTags_; }
  const QSet<QString>& reusedIds() const { return reusedIds_; }
  // Weak or reused, visible or not.
  const QSet<QString>& issueIds() const { return issueIds_; }
  bool hasIssues() const { return hasIssues_; }

  // The rows for a query (trimmed here; ranked by fuzzy score, then by lower-case
  // title), an optional tag (exact) and the issues-only switch. The same
  // arguments as the previous call give the same list object. Without
  // pinyin, Chinese titles match only by their own characters.
  VaultItemRows select(bool issuesOnly, const QString& query, const std::optional<QString>& tag, bool pinyin = true);

 private:
  bool passes(const VaultItem& item, bool issuesOnly, const std::optional<QString>& tag) const;

  PasswordMetaView meta_;
  VaultItemRows visible_;
  QStringList allTags_;
  QSet<QString> reusedIds_;
  QSet<QString> issueIds_;
  bool hasIssues_ = false;

  struct Selection {
    QString query;
    std::optional<QString> tag;
    bool issuesOnly = false;
    bool pinyin = true;
    VaultItemRows rows;
  };
  std::optional<Selection> last_;
};

}  // namespace orlimar
