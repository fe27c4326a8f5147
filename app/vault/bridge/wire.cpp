#include "vault/bridge/wire.h"

#include <algorithm>
#include <limits>

#include "engine/ui/secret_text.h"
#include "engine/platform/text_codec.h"
#include "vault/bridge/native_lib_wire.h"
#include "vault/bridge/native_opaque.h"

namespace orlimar::bridge {

WireWriter::WireWriter(const NativeLibWire& wire) : wire_(wire) {
  buffer_ = wire_.bytesNew(8);
  if (!buffer_) throw std::bad_alloc();
  capacity_ = 8;
}

WireWriter::~WireWriter() {
  if (buffer_) {
    engine::wipeBytes(buffer_, static_cast<size_t>(capacity_));
    wire_.bytesResize(buffer_, capacity_, 0);  // frees it
  }
  for (const auto& [kind, pointer] : borrowed_) wire_.decrement[kind](reinterpret_cast<const void*>(pointer));
}

void WireWriter::reserve(size_t n) {
  // Grow when the write would fill or overflow the buffer: to twice its
  // length or to what is needed, whichever is larger.
  const size_t needed = used_ + n;
  if (needed < static_cast<size_t>(capacity_)) return;
  if (needed > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw NativeRangeError(QStringLiteral("request of %1 bytes is too large for the bridge").arg(needed));
  const size_t doubled = std::min<size_t>(size_t(capacity_) * 2, std::numeric_limits<int32_t>::max());
  const auto grown = static_cast<int32_t>(std::max(doubled, needed));
  uint8_t* bigger = wire_.bytesResize(buffer_, capacity_, grown);
  if (!bigger) throw std::bad_alloc();
  buffer_ = bigger;
  capacity_ = grown;
}

void WireWriter::raw(const void* data, size_t size) {
  if (!size) return;
  reserve(size);
  std::memcpy(buffer_ + used_, data, size);
  used_ += size;
}

void WireWriter::count(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw NativeRangeError(QStringLiteral("list of %1 elements is too long for the bridge").arg(n));
  i32(static_cast<int32_t>(n));
}

void WireWriter::string(const QString& s) {
  QByteArray utf8 = s.toUtf8();
  count(static_cast<size_t>(utf8.size()));
  raw(utf8.constData(), static_cast<size_t>(utf8.size()));
  // The text may be a password: do not leave the temporary copy behind.
  engine::wipeSecret(utf8);
}

void WireWriter::bytes(const QByteArray& b) {
  // A large value gets room for itself and the few small fields that follow
  // it at once: it is copied into the request once, not again when the next
  // field would fill the buffer.
  if (b.size() >= kRoomyBytesFrom) reserve(sizeof(int32_t) + static_cast<size_t>(b.size()) + kRoomAfterBytes);
  count(static_cast<size_t>(b.size()));
  raw(b.constData(), static_cast<size_t>(b.size()));
}

void WireWriter::handle(const NativeOpaque& h) {
  const uint64_t pointer = h.cloneForCall();
  borrowed_.emplace_back(h.kind(), pointer);
  u64(pointer);
}

void WireWriter::sinkPort(int64_t port) { string(QString::number(port)); }

void WireWriter::dispatch(int32_t functionId, int64_t replyPort) {
  uint8_t* buffer = std::exchange(buffer_, nullptr);
  borrowed_.clear();  // the native side owns these references now
  wire_.dispatch(functionId, replyPort, buffer, capacity_, static_cast<int32_t>(used_));
}

uint32_t WireReader::count(size_t minElementSize) {
  const qsizetype at = pos_;
  const int32_t n = i32();
  if (n < 0) throw NativeRangeError(QStringLiteral("negative count %1 at offset %2").arg(n).arg(at));
  if (qsizetype(n) * qsizetype(std::max<size_t>(minElementSize, 1)) > remaining())
    throw NativeRangeError(QStringLiteral("count %1 at offset %2 runs past the end of the message").arg(n).arg(at));
  return static_cast<uint32_t>(n);
}

const char* WireReader::take(qsizetype n) {
  if (n < 0 || n > remaining())
    throw NativeRangeError(
        QStringLiteral("value of %1 bytes at offset %2 runs past the end of the message").arg(n).arg(pos_));
  const char* p = data_ + pos_;
  pos_ += n;
  return p;
}

QString WireReader::string() {
  const qsizetype at = pos_;
  const uint32_t n = count(1);
  const char* p = take(n);
  std::optional<QString> text = engine::decodeUtf8(QByteArrayView(p, n));
  if (!text) throw NativeFormatError(QStringLiteral("malformed UTF-8 in the String at offset %1").arg(at));
  return *std::move(text);
}

QByteArray WireReader::bytes() {
  const uint32_t n = count(1);
  const qsizetype start = pos_;
  const char* p = take(n);
  if (owner_ && n > 0 && pos_ == size_ && owner_->isDetached() && owner_->constData() + offset_ == data_) {
    // The rest of a message of our own: its buffer becomes the value (the
    // header before it is dropped in place, without moving the bytes).
    QByteArray out = std::move(*owner_);
    *owner_ = QByteArray();
    out.remove(0, offset_ + start);
    data_ = nullptr;
    size_ = pos_ = 0;
    owner_ = nullptr;
    return out;
  }
  return QByteArray(p, n);  // a deep copy: the message is wiped after decoding
}

}  // namespace orlimar::bridge
