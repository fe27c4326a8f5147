// The message the native library hands to the post function (the same
// layout as NlaMessage of the library's export header).
#pragma once

#include <cstdint>

namespace orlimar::bridge {

struct NlaPostedMessage {
  const uint8_t* data;
  int64_t len;
};

}  // namespace orlimar::bridge
