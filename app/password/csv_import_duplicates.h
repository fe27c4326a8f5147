#pragma once

// Which imported CSV rows are already present. A row's key is its title in
// lower case, "|" and the fingerprint of its password (empty for none); an
// existing entry gives one key per fingerprint of its index metadata, or its
// title and "|" alone when it has none. A row repeated within one file is a
// duplicate too.

#include "password/password_csv.h"
#include "password/password_index.h"
#include "vault/bridge/bridge_records.h"

#include <QSet>
#include <QString>

#include <vector>

namespace orlimar {

class CsvImportDuplicates {
 public:
  CsvImportDuplicates(const std::vector<VaultItem>& existing, const PasswordMetaMap& meta);

  // True when the row is already present; otherwise the row is remembered
  // and false is returned.
  bool checkAndAdd(const CsvImportRow& row);

 private:
  QSet<QString> keys_;
};

// The rows of `rows` that are neither listed already nor repeated, in order.
std::vector<CsvImportRow> newCsvImportRows(const std::vector<VaultItem>& existing, const PasswordMetaMap& meta,
                                           const std::vector<CsvImportRow>& rows);

}  // namespace orlimar
