// Minimal shell of the exports; the dispatcher answers every id with an error
// until the core is wired in.
#include "nla_exports.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<NlaPostFn> gPost{nullptr};

void postError(int64_t port, const char* text) {
  NlaPostFn post = gPost.load();
  if (!post) return;
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  uint8_t reply[1 + 4 + 256];
  reply[0] = 1;
  std::memcpy(reply + 1, &n, 4);
  std::memcpy(reply + 5, text, static_cast<size_t>(n));
  NlaMessage msg{reply, 5 + n};
  post(port, &msg);
}
}  // namespace

extern "C" {

void nla_dispatch(int32_t, int64_t reply_port, uint8_t* buf, int32_t buf_len, int32_t) {
  if (buf) {
    std::memset(buf, 0, static_cast<size_t>(buf_len));
    std::free(buf);
  }
  postError(reply_port, "not implemented");
}

int32_t nla_content_hash(void) { return 0; }

uint8_t* nla_bytes_new(int32_t len) {
  return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(len > 0 ? len : 1), 1));
}

uint8_t* nla_bytes_resize(uint8_t* p, int32_t old_len, int32_t new_len) {
  auto* q = nla_bytes_new(new_len);
  if (p) {
    std::memcpy(q, p, static_cast<size_t>(old_len < new_len ? old_len : new_len));
    std::memset(p, 0, static_cast<size_t>(old_len));
    std::free(p);
  }
  return q;
}

void nla_store_post(NlaPostFn post) { gPost.store(post); }

intptr_t nla_init_engine_api(void*) { return 0; }

static void shutdownHook(void*) {}
void (*nla_shutdown_callback(void))(void*) { return &shutdownHook; }
}
