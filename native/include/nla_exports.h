// C exports of the native vault core. App binds these by name after loading
// libnative_lib_app.so from its own library folder.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NLA_EXPORT __attribute__((visibility("default")))

// What the post function receives: the message bytes (action byte first).
// The receiver copies them before it returns.
typedef struct NlaMessage {
  const uint8_t* data;
  int64_t len;
} NlaMessage;

// Posts a message to a port; false when the port is closed.
typedef bool (*NlaPostFn)(int64_t port, void* msg);

// One request: the library takes ownership of buf (allocated by
// nla_bytes_new/nla_bytes_resize) and answers on reply_port.
NLA_EXPORT void nla_dispatch(int32_t func_id, int64_t reply_port, uint8_t* buf, int32_t buf_len, int32_t used_len);
// The interface file's content hash; App compares it with its own.
NLA_EXPORT int32_t nla_content_hash(void);
// Request buffers. Resizing to a new length of 0 frees the buffer.
NLA_EXPORT uint8_t* nla_bytes_new(int32_t len);
NLA_EXPORT uint8_t* nla_bytes_resize(uint8_t* p, int32_t old_len, int32_t new_len);
NLA_EXPORT void nla_store_post(NlaPostFn post);
NLA_EXPORT intptr_t nla_init_engine_api(void* api_data);
// The function App's runtime calls when its event loop ends.
NLA_EXPORT void (*nla_shutdown_callback(void))(void*);

// Reference counts of the four handle kinds; the argument is the handle's
// pointer value as App received it. Unknown values are ignored.
NLA_EXPORT void nla_inc_AppVault(const void* ptr);
NLA_EXPORT void nla_dec_AppVault(const void* ptr);
NLA_EXPORT void nla_inc_VisualIndex(const void* ptr);
NLA_EXPORT void nla_dec_VisualIndex(const void* ptr);
NLA_EXPORT void nla_inc_QueryTokenizer(const void* ptr);
NLA_EXPORT void nla_dec_QueryTokenizer(const void* ptr);
NLA_EXPORT void nla_inc_PdfCompressionSession(const void* ptr);
NLA_EXPORT void nla_dec_PdfCompressionSession(const void* ptr);

#ifdef __cplusplus
}
#endif
