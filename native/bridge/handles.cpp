#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace nla::bridge {

struct HandleRegistry::Impl {
  mutable std::mutex mutex;
  std::unordered_map<uint64_t, detail::ControlBlock*> live;
  // Ids look like aligned addresses and are never reused, so an id that
  // outlived its object can never name a newer one.
  uint64_t nextId = 0x1000;
};

HandleRegistry& HandleRegistry::instance() {
  static HandleRegistry registry;
  return registry;
}

HandleRegistry::Impl& HandleRegistry::impl() const {
  static Impl state;
  return state;
}

namespace {

// Adds one to a count that is still above zero; an object whose count has
// reached zero is on its way out and cannot be revived.
bool incrementIfLive(std::atomic<int64_t>& c) noexcept {
  int64_t v = c.load(std::memory_order_relaxed);
  while (v > 0)
    if (c.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return true;
  return false;
}

}  // namespace

detail::ControlBlock* HandleRegistry::create(HandleKind kind, std::shared_ptr<void> object, const std::type_info& type,
                                             int32_t externalSize) {
  auto* cb = new detail::ControlBlock;
  cb->kind = kind;
  cb->externalSize = externalSize;
  cb->object = std::move(object);
  cb->type = &type;
  auto& s = impl();
  std::lock_guard lock(s.mutex);
  cb->id = s.nextId;
  s.nextId += 0x10;
  s.live.emplace(cb->id, cb);
  return cb;
}

detail::ControlBlock* HandleRegistry::find(HandleKind kind, uint64_t id) {
  auto& s = impl();
  std::lock_guard lock(s.mutex);
  auto it = s.live.find(id);
  if (it == s.live.end() || it->second->kind != kind || it->second->strong.load() <= 0) return nullptr;
  return it->second;
}

bool HandleRegistry::increment(HandleKind kind, uint64_t id) {
  auto& s = impl();
  std::lock_guard lock(s.mutex);
  auto it = s.live.find(id);
  if (it == s.live.end() || it->second->kind != kind) return false;
  return incrementIfLive(it->second->strong);
}

bool HandleRegistry::decrement(HandleKind kind, uint64_t id) {
  detail::ControlBlock* dead = nullptr;
  {
    auto& s = impl();
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(id);
    if (it == s.live.end() || it->second->kind != kind) return false;
    auto& c = it->second->strong;
    int64_t v = c.load(std::memory_order_relaxed);
    do {
      if (v <= 0) return false;
    } while (!c.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel));
    if (v == 1) {
      dead = it->second;
      s.live.erase(it);
    }
  }
  delete dead;  // outside the lock: the object's destructor may take a while
  return true;
}

void HandleRegistry::retain(detail::ControlBlock* cb) noexcept { cb->strong.fetch_add(1, std::memory_order_relaxed); }

void HandleRegistry::release(detail::ControlBlock* cb) noexcept {
  if (cb->strong.fetch_sub(1, std::memory_order_acq_rel) == 1) instance().destroy(cb);
}

void HandleRegistry::destroy(detail::ControlBlock* cb) noexcept {
  {
    auto& s = impl();
    std::lock_guard lock(s.mutex);
    s.live.erase(cb->id);
  }
  delete cb;
}

size_t HandleRegistry::liveCount() const {
  auto& s = impl();
  std::lock_guard lock(s.mutex);
  return s.live.size();
}

}  // namespace nla::bridge
