/* A library with every bridge export whose content hash differs from App's:
   bring-up must refuse it. Nothing else in it is ever called. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t nla_content_hash(void) { return 0x12345678; }
EXPORT void nla_dispatch(int32_t id, int64_t port, uint8_t* buf, int32_t len, int32_t used) {
  (void)id; (void)port; (void)buf; (void)len; (void)used;
}
EXPORT uint8_t* nla_bytes_new(int32_t len) { (void)len; return NULL; }
EXPORT uint8_t* nla_bytes_resize(uint8_t* p, int32_t o, int32_t n) { (void)p; (void)o; (void)n; return NULL; }
EXPORT void nla_store_post(bool (*post)(int64_t, void*)) { (void)post; }
EXPORT intptr_t nla_init_engine_api(void* data) { (void)data; return 0; }
static void shutdown_hook(void* p) { (void)p; }
EXPORT void (*nla_shutdown_callback(void))(void*) { return &shutdown_hook; }
#define REFCOUNT(Name) \
  EXPORT void nla_inc_##Name(const void* p) { (void)p; } \
  EXPORT void nla_dec_##Name(const void* p) { (void)p; }
REFCOUNT(AppVault)
REFCOUNT(VisualIndex)
REFCOUNT(QueryTokenizer)
REFCOUNT(PdfCompressionSession)
