// Kept originals of optimised photos.
//
// Optimising a photo writes the optimised bytes as a new content file, which
// becomes the photo's new id, and copies the previous content into a file of
// its own (PvfKind::KeptOriginal) under a fresh file id. The photo's old
// content file is then released by the log like any replaced content. No file
// ever passes from one catalog record to another: a file the log has made
// obsolete on one device can therefore never be wanted again on another.
// Restoring copies the kept original back into a new content file for the
// same reason.
//
// A kept original outlives its optimised photo: once the photo is edited
// (which gives it a new id) or deleted, the original is no longer intact.
// Restoring it then adds it as an item of its own, and discarding it needs no
// backup of an optimised photo that is gone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "storage/crypto.h"
#include "storage/pvf.h"
#include "storage/secure_memory.h"
#include "vault/vault.h"
#include "vault/jobs_internal.h"
#include "vault/vault_keys.h"

namespace nla {

namespace {

std::string objectLabel(std::string_view fileId) { return "objects/" + pvfFileName(fileId); }

Id16 fileIdOrThrow(std::string_view fileId) {
  const auto id = parseIdHex(fileId);
  if (!id) throw DamagedError("catalog entry is damaged");
  return *id;
}

// A content file written before its catalog op is committed.
struct NewFile {
  int dirFd = -1;
  std::string fileId;
  std::uint64_t plainSize = 0;
  std::string sha256;
  std::string extension;  // by the content's first bytes (copyInto only)

  void drop() const noexcept {
    if (fileId.empty()) return;
    try {
      removeFile(dirFd, pvfFileName(fileId));
    } catch (...) {
      // Nothing refers to the file; a leftover only takes space.
    }
  }
};

NewFile writeNew(VaultFiles& files, int dirFd, PvfKind kind, std::span<const std::uint8_t> plain,
                 const SecretBytes& fileMaster, std::uint32_t epoch) {
  const Id16 id = randomId16();
  NewFile file;
  file.dirFd = dirFd;
  file.fileId = toHex(id);
  files.noteWrite(dirFd, file.fileId, epoch);
  const PvfWriter::Result r = writePvf(dirFd, pvfFileName(file.fileId), fileMaster, kind, id, epoch, plain);
  file.plainSize = r.plainSize;
  file.sha256 = r.sha256Hex;
  return file;
}

// The name extension of a photo by its first bytes; "" for other content.
std::string photoExtension(std::span<const std::uint8_t> head) {
  const auto at = [&](std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() &&
           std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
  };
  if (at(0, "\xFF\xD8\xFF")) return ".jpg";
  if (at(0, "\x89PNG")) return ".png";
  if (at(0, "GIF8")) return ".gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return ".webp";
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return ".tif";
  if (at(4, "ftyp")) {
    if (at(8, "avif") || at(8, "avis")) return ".avif";
    for (const std::string_view brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
      if (at(8, brand)) return ".heic";
  }
  return "";
}

// The plain content `reader` yields, written again as a new file of `kind`.
NewFile copyInto(VaultFiles& files, const PvfReader& reader, int dirFd, PvfKind kind, const SecretBytes& fileMaster,
                 std::uint32_t epoch) {
  const Id16 id = randomId16();
  NewFile file;
  file.dirFd = dirFd;
  file.fileId = toHex(id);
  files.noteWrite(dirFd, file.fileId, epoch);
  PvfWriter writer(dirFd, pvfFileName(file.fileId), fileMaster, kind, id, epoch);
  std::array<std::uint8_t, 12> head{};
  std::size_t headSize = 0;
  reader.readRange(0, reader.plainSize(), [&](std::span<const std::uint8_t> piece) {
    const std::size_t n = std::min(piece.size(), head.size() - headSize);
    std::copy_n(piece.begin(), n, head.begin() + static_cast<std::ptrdiff_t>(headSize));
    headSize += n;
    writer.write(piece);
  });
  file.extension = photoExtension(std::span(head.data(), headSize));
  const PvfWriter::Result r = writer.commit();
  file.plainSize = r.plainSize;
  file.sha256 = r.sha256Hex;
  return file;
}

// SHA-256 hex of a file's bytes as they are stored. NotLocalError when the
// file is absent or not of its full length yet.
std::string storedDigest(int dirFd, std::string_view name, std::uint64_t expectedSize, std::string_view label) {
  const std::optional<UniqueFd> fd = openReadNoFollow(dirFd, name);
  if (!fd) throw NotLocalError(label);
  const std::uint64_t size = fileSize(fd->get());
  if (size != expectedSize) throw NotLocalError(label);
  Sha256 hash;
  std::vector<std::uint8_t> buffer(1u << 20);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    preadExact(fd->get(), std::span(buffer.data(), n), offset);
    hash.update(std::span(buffer.data(), n));
    offset += n;
  }
  return hash.finishHex();
}

// The live photo `id` when it may be optimised from content sourceHash.
catalog::ItemState optimisable(const catalog::Catalog& catalog, std::string_view id, std::string_view sourceHash) {
  const std::optional<catalog::ItemState> item = catalog.item(id);
  if (!item) throw Error("item not found");
  if (item->creation.isFolder) throw Error("item is a folder");
  if (item->creation.isMotionPart) throw Error("the motion part of a live photo cannot be optimised");
  if (item->creation.sha256 != sourceHash) throw Error("the photo has changed");
  if (catalog.original(id) != nullptr) throw Error("the photo already has a kept original");
  return *item;
}

// The optimised photo of a kept original while it still has the content it
// got by the optimisation; nullopt otherwise.
std::optional<catalog::ItemState> intactItem(const catalog::Catalog& catalog, const catalog::OriginalRecord& record) {
  const std::optional<catalog::ItemState> item = catalog.item(record.itemId);
  if (!item || item->creation.isFolder) return std::nullopt;
  if (item->creation.sha256 != record.optimizedSha256 || item->creation.size != record.optimizedSize)
    return std::nullopt;
  return item;
}

// The item `from` again under a new content file: same place, name and
// registers; thumbnail and preview are left behind with the old content.
catalog::RekeyItemOp movedItem(const catalog::ItemState& from, const NewFile& file, std::uint32_t epoch) {
  catalog::ItemCreation moved = from.creation;
  moved.id = file.fileId;
  moved.fileId = file.fileId;
  moved.size = file.plainSize;
  moved.sha256 = file.sha256;
  moved.epoch = epoch;
  return catalog::rekeyedItem(from, std::move(moved));
}

// A kept original whose optimised photo is gone or changed, as an item of its
// own at the top level. What the photo's place, name and registers were is
// not known any more, so it is marked hidden: the photo it came from may have
// been hidden.
catalog::CreateItemOp strandedOriginalItem(const catalog::Catalog& catalog, const NewFile& file, std::uint32_t epoch) {
  catalog::CreateItemOp op;
  op.item.id = file.fileId;
  op.item.fileId = file.fileId;
  op.item.size = file.plainSize;
  op.item.sha256 = file.sha256;
  op.item.addedMs = wallMs();
  op.item.epoch = epoch;
  op.name = catalog.uniqueName("", "Original photo" + file.extension, false, "");
  op.hidden = true;
  return op;
}

}  // namespace

std::string Vault::optimizePhotoRecoverable(std::string_view id, std::string_view sourceHash,
                                            std::span<const std::uint8_t> bytes) {
  return writeUnderStableKey([&] {
    const auto keys = keysOrThrow();
    std::string sourceFile;
    std::uint64_t sourceSize = 0;
    {
      // Fail before writing anything when the photo cannot be optimised.
      std::shared_lock lock(cat_.mu);
      if (!cat_.keys) throwClosed();
      const catalog::ItemState& item = optimisable(cat_.catalog, id, sourceHash);
      sourceFile = item.creation.fileId;
      sourceSize = item.creation.size;
    }
    const Id16 sourceId = fileIdOrThrow(sourceFile);

    NewFile optimised;
    NewFile original;
    try {
      optimised = writeNew(files_, files_.objectsFd(), PvfKind::Object, bytes, keys->fileMaster, keys->epoch);
      const PvfReader reader = PvfReader::open(files_.objectsFd(), pvfFileName(sourceFile), objectLabel(sourceFile),
                                               keys->fileMaster, PvfKind::Object, sourceId, sourceSize);
      original = copyInto(files_, reader, files_.objectsFd(), PvfKind::KeptOriginal, keys->fileMaster, keys->epoch);
      if (original.sha256 != sourceHash) throw DamagedError("the photo's content does not match its hash");

      Jobs::step(testing::JobStep::WriteCommit);
      std::lock_guard lock(log_.mutex());
      if (closed_.load() || !cat_.keys) throwClosed();
      if (cat_.keys != keys) throw KeyChangedDuringWrite{};
      // The photo may have changed while the files were written.
      const catalog::ItemState& item = optimisable(cat_.catalog, id, sourceHash);
      if (item.creation.fileId != sourceFile) throw Error("the photo has changed");

      catalog::OriginalRecord record;
      record.itemId = optimised.fileId;
      record.fileId = original.fileId;
      record.originalSize = original.plainSize;
      record.optimizedSize = optimised.plainSize;
      record.originalSha256 = original.sha256;
      record.optimizedSha256 = optimised.sha256;
      record.createdMs = wallMs();
      std::vector<catalog::OpBody> bodies;
      bodies.emplace_back(movedItem(item, optimised, keys->epoch));
      bodies.emplace_back(catalog::OriginalPutOp{optimised.fileId, std::move(record)});
      log_.commitLocked(std::move(bodies), Durability::Sealed);
    } catch (...) {
      optimised.drop();
      original.drop();
      throw;
    }
    return optimised.fileId;
  });
}

std::vector<Vault::PhotoRecovery> Vault::photoRecoveries() {
  std::shared_lock lock(cat_.mu);
  if (!cat_.keys) throwClosed();
  std::vector<PhotoRecovery> out;
  for (const auto& [recoveryId, record] : cat_.catalog.originals()) {
    out.push_back({recoveryId, record.itemId, record.originalSize, record.optimizedSize,
                   intactItem(cat_.catalog, record).has_value()});
  }
  return out;
}

void Vault::discardPhotoOriginal(std::string_view recoveryId, std::string_view backupDigest) {
  const auto discard = [&] {
    std::vector<catalog::OpBody> bodies;
    bodies.emplace_back(catalog::OriginalDeleteOp{std::string(recoveryId)});
    log_.commitLocked(std::move(bodies), Durability::Sealed);
  };
  // The optimised photo's content file while it is intact; "" once it is gone.
  const auto intactFile = [&]() -> std::pair<std::string, std::uint64_t> {
    if (!cat_.keys) throwClosed();
    const catalog::OriginalRecord* record = cat_.catalog.original(recoveryId);
    if (record == nullptr) throw Error("kept original not found");
    const std::optional<catalog::ItemState> item = intactItem(cat_.catalog, *record);
    if (!item) return {};
    return {item->creation.fileId, item->creation.size};
  };

  std::string fileId;
  std::uint64_t plainSize = 0;
  {
    std::shared_lock lock(cat_.mu);
    std::tie(fileId, plainSize) = intactFile();
  }
  if (fileId.empty()) {
    // The optimised photo was edited or deleted: there is no backup of it to
    // prove, and the original is released on request.
    std::lock_guard lock(log_.mutex());
    if (closed_.load()) throwClosed();
    if (!intactFile().first.empty()) throw Error("the optimised photo has changed; its original is kept");
    discard();
    return;
  }

  std::array<std::uint8_t, 32> digestBytes{};
  if (!fromHex(backupDigest, digestBytes)) throw InvalidArgumentError("backup digest must be 64 hex digits");
  // The content file is written once and never changes, so its digest
  // stays valid for as long as the photo keeps this file (checked below).
  if (storedDigest(files_.objectsFd(), pvfFileName(fileId), pvfCiphertextLength(plainSize), objectLabel(fileId)) !=
      toHex(digestBytes))
    throw Error("the backup does not match the optimised photo; its original is kept");

  std::lock_guard lock(log_.mutex());
  if (closed_.load()) throwClosed();
  if (intactFile().first != fileId) throw Error("the optimised photo has changed; its original is kept");
  discard();
}

std::string Vault::restorePhotoOriginal(std::string_view recoveryId) {
  return writeUnderStableKey([&] {
    const auto keys = keysOrThrow();
    catalog::OriginalRecord record;
    {
      std::shared_lock lock(cat_.mu);
      if (!cat_.keys) throwClosed();
      const catalog::OriginalRecord* found = cat_.catalog.original(recoveryId);
      if (found == nullptr) throw Error("kept original not found");
      record = *found;
    }

    NewFile restored;
    try {
      const PvfReader reader =
          PvfReader::open(files_.objectsFd(), pvfFileName(record.fileId), objectLabel(record.fileId), keys->fileMaster,
                          PvfKind::KeptOriginal, fileIdOrThrow(record.fileId), record.originalSize);
      restored = copyInto(files_, reader, files_.objectsFd(), PvfKind::Object, keys->fileMaster, keys->epoch);
      if (restored.sha256 != record.originalSha256) throw DamagedError("the kept original does not match its hash");

      Jobs::step(testing::JobStep::WriteCommit);
      std::lock_guard lock(log_.mutex());
      if (closed_.load() || !cat_.keys) throwClosed();
      if (cat_.keys != keys) throw KeyChangedDuringWrite{};
      const catalog::OriginalRecord* current = cat_.catalog.original(recoveryId);
      if (current == nullptr || current->fileId != record.fileId) throw Error("kept original not found");
      std::vector<catalog::OpBody> bodies;
      // The intact photo gets its original back in its place; otherwise the
      // original comes back beside whatever became of the photo.
      if (const std::optional<catalog::ItemState> item = intactItem(cat_.catalog, *current)) {
        bodies.emplace_back(movedItem(*item, restored, keys->epoch));
      } else {
        bodies.emplace_back(strandedOriginalItem(cat_.catalog, restored, keys->epoch));
      }
      bodies.emplace_back(catalog::OriginalDeleteOp{std::string(recoveryId)});
      log_.commitLocked(std::move(bodies), Durability::Sealed);
    } catch (...) {
      restored.drop();
      throw;
    }
    return restored.fileId;
  });
}

}  // namespace nla
