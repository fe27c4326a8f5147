// The library's C surface: everything App can reach goes through here.
#include "nla_exports.h"

#include "install_handlers.h"
#include "nla_bridge_gen.h"
#include "proxy/media_proxy.h"

#ifdef NLA_TEST_SEAMS
#include "nla_bridge_test_gen.h"
#include "test_hooks.h"
#endif

namespace {

// Fills the handler tables when the library is loaded, before App can send
// the first request.
const bool gInstalled = [] {
  nla::installHandlers(nla::bridge::handlers());
#ifdef NLA_TEST_SEAMS
  nla::bridge::installTestHooks(nla::bridge::testHandlers());
  nla::bridge::setTestInvoker(&nla::bridge::invokeTestFunction);
#endif
  return true;
}();

// The end of App's event loop: no call runs after the pool has stopped,
// then the media proxy stops serving.
void shutdownHook(void*) {
  nla::bridge::Runtime::shutdown();
  nla::MediaProxy::instance().shutdown();
}

}  // namespace

extern "C" {

void nla_dispatch(int32_t func_id, int64_t reply_port, uint8_t* buf, int32_t buf_len, int32_t used_len) {
  nla::bridge::dispatchRequest(func_id, reply_port, buf, buf_len, used_len);
}

int32_t nla_content_hash(void) { return nla::bridge::kContentHash; }

uint8_t* nla_bytes_new(int32_t len) { return nla::bridge::allocateBuffer(len); }

uint8_t* nla_bytes_resize(uint8_t* p, int32_t old_len, int32_t new_len) {
  return nla::bridge::resizeBuffer(p, old_len, new_len);
}

void nla_store_post(NlaPostFn post) { nla::bridge::Runtime::setPost(post); }

intptr_t nla_init_engine_api(void*) {
  // Our post function needs no engine data; start the pool early.
  nla::bridge::Runtime::start();
  return 0;
}

void (*nla_shutdown_callback(void))(void*) { return &shutdownHook; }

#define NLA_REFCOUNT_EXPORTS(Name, Kind)                                                       \
  void nla_inc_##Name(const void* ptr) {                                                       \
    nla::bridge::HandleRegistry::instance().increment(Kind, reinterpret_cast<uintptr_t>(ptr)); \
  }                                                                                            \
  void nla_dec_##Name(const void* ptr) {                                                       \
    nla::bridge::HandleRegistry::instance().decrement(Kind, reinterpret_cast<uintptr_t>(ptr)); \
  }
NLA_BRIDGE_FOR_EACH_HANDLE(NLA_REFCOUNT_EXPORTS)
#undef NLA_REFCOUNT_EXPORTS
}
