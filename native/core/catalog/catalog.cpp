// Catalog: entry points for merging and the small state accessors.
#include "catalog/internal.h"

namespace nla::catalog {

Catalog::Catalog() : impl_(std::make_unique<Impl>()) {}
Catalog::~Catalog() = default;
Catalog::Catalog(Catalog&&) noexcept = default;
Catalog& Catalog::operator=(Catalog&&) noexcept = default;

ApplyResult Catalog::apply(std::span<const Op> ops, std::string_view anchor) {
  // Validation is a pass of its own before the first merge, so an invalid op in the middle of the
  // list throws with the state untouched.
  for (const Op& op : ops) {
    if (auto error = validateOp(op)) throw CatalogError("invalid catalog op: " + *error);
  }
  // Sizes the tables once up front: 3 creations, 1 rekey and 10 renames reserve room for 4 more
  // entries.
  size_t creations = 0;
  for (const Op& op : ops)
    creations +=
        (std::holds_alternative<CreateItemOp>(op.body) || std::holds_alternative<RekeyItemOp>(op.body)) ? 1 : 0;
  impl_->reserveNodes(creations);
  impl_->index.reserve(impl_->index.size() + creations);
  ApplyContext ctx;
  for (const Op& op : ops) impl_->mergeOp(op, ctx);
  impl_->finish(ctx, anchor);
  // A member of a local is not moved implicitly on return; without std::move its vectors would be
  // copied.
  return std::move(ctx.result);
}

ApplyResult Catalog::applySnapshot(std::span<const uint8_t> body, std::string_view name) {
  return applySnapshot(body, name, {});
}

ApplyResult Catalog::applySnapshot(std::span<const uint8_t> body, std::string_view name,
                                   const std::function<void()>& decoded) {
  // The pages `decoded` lends are taken by the tables made from here on.
  ReusePages reuse;
  // Decoding fills a separate SnapshotData, so a DecodeError leaves impl_ as it was.
  SnapshotData data = decodeSnapshot(body);
  if (decoded) decoded();
  ApplyContext ctx;
  impl_->mergeSnapshot(data, ctx);
  impl_->finish(ctx, name);
  // Taken out only after the merge, which reads data while it is still whole.
  ctx.result.covered = std::move(data.covered);
  return std::move(ctx.result);
}

void Catalog::reuseWipedPages(void* data, size_t bytes) { largealloc::lend(data, bytes); }

std::vector<uint8_t> Catalog::snapshot() const { return impl_->encodeSnapshot(); }

bool Catalog::isApplied(std::string_view name) const { return impl_->applied.count(name) != 0; }

std::vector<std::string> Catalog::appliedNames() const {
  return std::vector<std::string>(impl_->applied.begin(), impl_->applied.end());
}

void Catalog::forgetApplied(std::span<const std::string> names) {
  for (const auto& name : names) {
    // Names that were not applied are skipped, so a repeated call does no harm.
    if (const auto it = impl_->applied.find(name); it != impl_->applied.end()) impl_->applied.erase(it);
  }
}

RekeyItemOp rekeyedItem(const ItemState& from, ItemCreation item) {
  RekeyItemOp op;
  op.from = from.id();
  op.item = std::move(item);
  // Every register of a created item was written; a stamp missing anyway
  // counts as the creation's.
  const auto kept = [&](auto value) {
    // validateOp refuses a rekey op in which a register stamp has hlc 0, so the gap is filled
    // here. kept takes its argument by value and leaves `from` unchanged.
    if (value.stamp.hlc == 0) value.stamp = from.createdAt;
    return value;
  };
  op.parent = kept(from.parent);
  op.name = kept(from.name);
  op.hidden = kept(from.hiddenMark);
  op.caption = kept(from.caption);
  op.geo = kept(from.geo);
  return op;
}

uint64_t Catalog::maxHlc() const { return impl_->maxHlc; }
uint64_t Catalog::visibilityRevision() const { return impl_->visibilityRevision; }
uint64_t Catalog::changeRevision() const { return impl_->changeRevision; }

}  // namespace nla::catalog
