// Byte buffers of several MiB: catalog snapshots and their ciphertext, read
// and decrypted at every open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nla {

// n zero bytes. From 4 MiB up, the buffer's memory is marked for transparent
// huge pages before it is first touched: filling it then takes one page fault
// per 2 MiB instead of one per 4 KiB, which is most of the cost of a fresh
// buffer on some virtual machines. Elsewhere the marking does nothing. From
// 64 MiB up the pages are also made present on several threads at once.
std::vector<std::uint8_t> makeLargeByteBuffer(std::size_t n);

}  // namespace nla
