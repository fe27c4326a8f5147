/*
 * Every write call appends straight to one byte buffer. A stack with one flag per open container
 * decides where commas go, and `afterKey_` links a key to the value after it. Begin and end calls
 * must balance, since an end call pops the stack unconditionally.
 */
#include "password/ordered_json.h"

namespace orlimar {

QByteArray jsonStringLiteral(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (const char c : utf8) {
    // Bytes of a multi-byte UTF-8 character are 0x80 or higher, so they pass through unescaped; as
    // signed chars they could be negative and fall below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// A value after a key gets no comma, because the key wrote it: the second member of {"a":1,"b":2}
// is separated before "b".
void OrderedJsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!nonEmpty_.empty()) {
    if (nonEmpty_.back()) out_ += ',';
    nonEmpty_.back() = true;
  }
}

void OrderedJsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  nonEmpty_.push_back(false);
}

void OrderedJsonWriter::endObject() {
  out_ += '}';
  nonEmpty_.pop_back();
}

void OrderedJsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  nonEmpty_.push_back(false);
}

void OrderedJsonWriter::endArray() {
  out_ += ']';
  nonEmpty_.pop_back();
}

void OrderedJsonWriter::key(const QString& name) {
  beforeValue();
  out_ += jsonStringLiteral(name);
  out_ += ':';
  afterKey_ = true;
}

void OrderedJsonWriter::string(const QString& text) {
  beforeValue();
  out_ += jsonStringLiteral(text);
}

void OrderedJsonWriter::number(qint64 value) {
  beforeValue();
  out_ += QByteArray::number(value);
}

void OrderedJsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

QByteArray OrderedJsonWriter::take() { return std::exchange(out_, {}); }

}  // namespace orlimar
