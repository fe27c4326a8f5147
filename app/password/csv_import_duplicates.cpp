/*
 * The existing entries become a set of text keys, and every imported row is looked up in that set
 * and added to it when absent. One pass over the rows therefore drops both what the vault holds
 * and what the file repeats.
 */
#include "password/csv_import_duplicates.h"

#include "password/password_strength.h"
#include "password/secret_record.h"

namespace orlimar {

CsvImportDuplicates::CsvImportDuplicates(const std::vector<VaultItem>& existing, const PasswordMetaMap& meta) {
  for (const VaultItem& item : existing) {
    const QString title = secretTitleOf(item.name).toLower();
    const PasswordMeta* m = meta.find(item.id);
    if (m && !m->fingerprints.isEmpty()) {
      for (const QString& fp : m->fingerprints) keys_.insert(title + u'|' + fp);
    } else {
      // Without a fingerprint the key is "mail|", which matches a row titled Mail that has no
      // password.
      keys_.insert(title + u'|');
    }
  }
}

bool CsvImportDuplicates::checkAndAdd(const CsvImportRow& row) {
  const QString key = row.title.toLower() + u'|' + passwordFingerprint(row.password);
  if (keys_.contains(key)) return true;
  keys_.insert(key);
  return false;
}

std::vector<CsvImportRow> newCsvImportRows(const std::vector<VaultItem>& existing, const PasswordMetaMap& meta,
                                           const std::vector<CsvImportRow>& rows) {
  CsvImportDuplicates duplicates(existing, meta);
  std::vector<CsvImportRow> out;
  for (const CsvImportRow& row : rows) {
    if (!duplicates.checkAndAdd(row)) out.push_back(row);
  }
  return out;
}

}  // namespace orlimar
