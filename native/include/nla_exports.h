// C exports of the native vault core. The App binds these by name after
// loading libnative_lib_app.so from its own library folder.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NLA_EXPORT __attribute__((visibility("default")))

typedef struct NlaMessage {
  const uint8_t* data;
  int64_t len;
} NlaMessage;

typedef bool (*NlaPostFn)(int64_t port, void* msg);

NLA_EXPORT void nla_dispatch(int32_t func_id, int64_t reply_port, uint8_t* buf, int32_t buf_len, int32_t used_len);
NLA_EXPORT int32_t nla_content_hash(void);
NLA_EXPORT uint8_t* nla_bytes_new(int32_t len);
NLA_EXPORT uint8_t* nla_bytes_resize(uint8_t* p, int32_t old_len, int32_t new_len);
NLA_EXPORT void nla_store_post(NlaPostFn post);
NLA_EXPORT intptr_t nla_init_engine_api(void* api_data);
NLA_EXPORT void (*nla_shutdown_callback(void))(void*);

#ifdef __cplusplus
}
#endif
