// Helpers shared by the catalog tests: readable ids and op builders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace nla::catalog::test {

// Deterministic 32-hex id from a number and a tag (items, files, thumbs …).
inline std::string hexId(uint64_t n, char tag = 'a') {
  // Room for 32 digits and the terminating null.
  char buf[33];
  // The tag, 15 zeros and n as 16 hex digits: hexId(5, 'f') is "f", 30 zeros and "5". The id stays
  // hex only while the tag is itself a hex digit.
  std::snprintf(buf, sizeof buf, "%c%015llx%016llx", tag, 0ULL, static_cast<unsigned long long>(n));
  return std::string(buf, 32);
}
// Parses the last 16 digits back into the number and tags it 'f', so the item's own tag is lost:
// ids that differ only in their tag share a file id. An id shorter than 16 characters throws.
inline std::string fileOf(const std::string& id) { return hexId(std::stoull(id.substr(16), nullptr, 16), 'f'); }

inline Stamp at(uint64_t hlc, uint64_t device = 1) { return Stamp{hlc, device}; }

inline Op folder(const std::string& id, const std::string& parent, const std::string& name, Stamp s) {
  CreateItemOp c;
  c.item.id = id;
  c.item.isFolder = true;
  c.item.addedMs = 1000;
  c.parent = parent;
  c.name = name;
  return Op{s, c};
}

// The file id follows from the item id, so tests can work it out with fileOf instead of passing it
// in.
inline Op file(const std::string& id, const std::string& parent, const std::string& name, Stamp s,
               uint64_t addedMs = 1000, uint64_t originMs = 0) {
  CreateItemOp c;
  c.item.id = id;
  c.item.size = 10;
  c.item.addedMs = addedMs;
  c.item.originMs = originMs;
  c.item.originKind = 2;
  c.item.fileId = fileOf(id);
  c.parent = parent;
  c.name = name;
  return Op{s, c};
}

inline Op move(const std::string& id, const std::string& parent, Stamp s) { return Op{s, SetParentOp{id, parent}}; }
inline Op rename(const std::string& id, const std::string& name, Stamp s) { return Op{s, SetNameOp{id, name}}; }
inline Op hide(const std::string& id, bool hidden, Stamp s) { return Op{s, SetHiddenOp{id, hidden}}; }
inline Op tomb(const std::string& id, Stamp s) { return Op{s, TombstoneOp{id}}; }

// Keeps the order of the items, so tests can compare listings with their sort order.
inline std::vector<std::string> idsOf(const std::vector<VaultItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}
inline std::vector<std::string> namesOf(const std::vector<VaultItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

}  // namespace nla::catalog::test
