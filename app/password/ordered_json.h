#pragma once

// Compact JSON written member by member, in the order the caller writes them
// (QJsonDocument always sorts object keys, which stored records must not do).
// Text outside ASCII is written as UTF-8, never as \u escapes; only the quote,
// the backslash and the control characters below U+0020 are escaped.
//
//   OrderedJsonWriter w;
//   w.beginObject();
//   w.key("v"); w.number(5);
//   w.key("url"); w.string(url);
//   w.endObject();
//   QByteArray bytes = w.take();

#include <QByteArray>
#include <QString>

#include <vector>

namespace orlimar {

class OrderedJsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // A member name inside an object; the value follows with one of the calls
  // below (or beginObject / beginArray).
  void key(const QString& name);
  void string(const QString& text);
  void number(qint64 value);
  void boolean(bool value);

  QByteArray take();

 private:
  void beforeValue();

  QByteArray out_;
  // One flag per open object or array: true once it holds a member.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

// `text` as a JSON string literal, quotes included.
QByteArray jsonStringLiteral(const QString& text);

}  // namespace orlimar
