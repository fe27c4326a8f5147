/*
 * Pins down the wire format of the message and method codecs, and the behaviour of the Value type
 * they carry. Most checks run over tables of named cases, with SCOPED_TRACE putting the case name
 * into a failure. Round trips show that encoder and decoder agree with each other, while the fixed
 * byte strings tie them to the format itself, which a matching mistake on both sides would
 * otherwise hide.
 */
#include "engine/channels/method_codec.h"
#include "engine/channels/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orlimar::engine;

namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

// `depth` counts the lists, the innermost empty one included: nested(1) is an empty list, and
// nested(3) wraps it twice.
Value nested(int depth) {
  Value v = Value::list({});
  for (int i = 0; i < depth - 1; ++i) v = Value::list({v});
  return v;
}

}  // namespace

TEST(StandardMessageCodec, RoundTripsEveryKindOfValue) {
  const QString unicode = QStringLiteral("Zürich – 東京 🙂");
  // The strings of 253, 254, 65535 and 65536 bytes sit on both sides of the points where the size
  // prefix grows. The odd-offset cases make the padding before doubles and number lists vary.
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"null", Value()},
      {"true", true},
      {"false", false},
      {"int32 min", std::numeric_limits<std::int32_t>::min()},
      {"int32 max", std::numeric_limits<std::int32_t>::max()},
      {"int64 above int32", qint64(1) << 40},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"double", 3.25},
      {"negative zero", -0.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"empty string", QString()},
      {"unicode string", unicode},
      {"string of 253 bytes", QString(253, QLatin1Char('x'))},
      {"string of 254 bytes", QString(254, QLatin1Char('x'))},
      {"string of 65535 bytes", QString(65535, QLatin1Char('x'))},
      {"string of 65536 bytes", QString(65536, QLatin1Char('x'))},
      {"empty bytes", QByteArray()},
      {"bytes", QByteArray("\x00\xff\x10", 3)},
      {"int32 list", Value::Int32List{-1, 0, 7}},
      {"int64 list", Value::Int64List{std::numeric_limits<std::int64_t>::max(), -5}},
      {"float32 list", Value::Float32List{1.5f, -2.25f}},
      {"float64 list", Value::Float64List{0.1, 1e300}},
      {"empty list", Value::list({})},
      {"empty map", Value(Value::Map{})},
      {"list of 300", Value(Value::List(300, Value(1)))},
      {"mixed list", Value::list({1, "two", 3.0, Value(), true})},
      {"map with non-string keys", Value::map({{1, "one"}, {Value(), false}, {"k", Value::list({2.5})}})},
      {"doubles after odd offsets",
       Value::list({"a", 1.0, Value::list({"abc", 2.0, Value::Float64List{3.0}}), Value::Int32List{1}})},
      {"nested map",
       Value::map({{"path", "/v/a"}, {"opts", Value::map({{"strict", true}, {"size", qint64(1) << 33}})}})},
      {"deep nesting at the limit", nested(StandardMessageCodec::kMaxDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray bytes = StandardMessageCodec::encode(c.value);
    const Value back = StandardMessageCodec::decode(bytes);
    EXPECT_EQ(back, c.value) << back.debugString().toStdString();
    // Encoding again catches what a comparison of values can miss: 0.0 and -0.0 compare equal as
    // doubles, but their bytes differ.
    EXPECT_EQ(StandardMessageCodec::encode(back), bytes);
  }
}

TEST(StandardMessageCodec, WritesTheStandardBytes) {
  // Numbers are little-endian and padded to their own width, counted from the start of the
  // message. In "double after a string" the list header takes 2 bytes, the string 4 and the
  // double's tag 1, so one zero byte brings the offset from 7 to 8. A lone double has only its tag
  // before it and needs seven.
  const struct {
    const char* name;
    Value value;
    QByteArray bytes;
  } cases[] = {
      {"null", Value(), hex("00")},
      {"bools", Value::list({true, false}), hex("0c020102")},
      {"int32", 1, hex("0301000000")},
      {"int64", qint64(1) << 32, hex("040000000001000000")},
      {"double aligned to 8", 1.0,
       hex("06"
           "00000000000000"
           "000000000000f03f")},
      {"double after a string", Value::list({"ab", 1.0}),
       hex("0c02"
           "07026162"
           "06"
           "00"
           "000000000000f03f")},
      {"string utf-8", "é", hex("0702c3a9")},
      {"bytes", QByteArray("\x01\x02", 2), hex("08020102")},
      {"int32 list aligned to 4", Value::Int32List{1},
       hex("0901"
           "0000"
           "01000000")},
      {"float32 list", Value::Float32List{1.0f},
       hex("0e01"
           "0000"
           "0000803f")},
      {"map", Value::map({{"a", 1}}),
       hex("0d01"
           "070161"
           "0301000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StandardMessageCodec::encode(c.value).toHex(), c.bytes.toHex());
  }

  // The compact size encoding around its boundaries.
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(253, 'x')).left(2).toHex(), "08fd");
  // A size up to 253 is a single byte. The byte fe announces a 16-bit size and ff a 32-bit one, so
  // 254 no longer fits the short form and is written as fe fe 00.
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(254, 'x')).left(4).toHex(), "08fefe00");
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(65535, 'x')).left(4).toHex(), "08feffff");
  EXPECT_EQ(StandardMessageCodec::encode(QByteArray(65536, 'x')).left(6).toHex(), "08ff00000100");
}

TEST(StandardMessageCodec, RejectsMalformedInput) {
  QByteArray tooDeep;
  // The `<=` makes one list more than the limit. Each 0c01 is a list of one item and the final
  // null completes the innermost, so depth is the only thing wrong with these bytes.
  for (int i = 0; i <= StandardMessageCodec::kMaxDepth; ++i) tooDeep.append(hex("0c01"));
  tooDeep.append(hex("00"));

  // Sizes and counts must be checked against the bytes that remain. "int32 list past end" claims
  // 0x40000000 items of 4 bytes, exactly 2^32 bytes, which would wrap to 0 in 32-bit arithmetic
  // and look as if it fitted. In "trailing bytes" the first 00 is a complete null and the second
  // is left over.
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"truncated int32", hex("030100")},
      {"truncated int64", hex("04010000")},
      {"double missing its padding", hex("06000000")},
      {"unknown tag", hex("0f")},
      {"large-int tag", hex("05023132")},
      {"string size past end", hex("0705616263")},
      {"16-bit size past end", hex("08fe0001")},
      {"32-bit size past end", hex("08ffffffffff01")},
      {"truncated size", hex("08fe01")},
      {"int32 list past end", hex("09ff000000400000")},
      {"float64 list past end", hex("0b02"
                                    "000000000000"
                                    "0000000000000000")},
      {"list count past end", hex("0cff00000001")},
      {"map missing a value", hex("0d010301000000")},
      {"invalid utf-8", hex("0702c328")},
      {"trailing bytes", hex("0000")},
      {"nesting too deep", tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(StandardMessageCodec::decode(c.bytes), CodecError);
  }
}

// A large byte value at the end of a message shares the message's buffer:
// the same bytes, still ending in a zero, and a change on either side stays
// on that side. Small values, values before the end and messages over bytes
// they do not own are copied.
TEST(StandardMessageCodec, ALargeByteValueAtTheEndSharesTheMessage) {
  const QByteArray large(StandardMessageCodec::kSharedBytesFrom + 5, 'p');
  const QByteArray small(100, 's');
  const auto within = [](const QByteArray& value, const QByteArray& message) {
    return value.constData() >= message.constData() && value.constData() < message.constData() + message.size();
  };
  // "rgba" has to be the last entry, so that its bytes end the message and qualify for sharing.
  QByteArray reply = StandardMethodCodec::encodeSuccessEnvelope(Value::map({{"width", 4}, {"rgba", large}}));
  const Value decoded = *StandardMethodCodec::decodeEnvelope(reply).value;
  QByteArray rgba = decoded["rgba"].toBytes();
  EXPECT_EQ(rgba, large);
  EXPECT_TRUE(within(rgba, reply));
  EXPECT_EQ(rgba.constData()[rgba.size()], '\0');
  rgba[0] = 'q';  // detaches: the message keeps its bytes
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(reply).value->toMap().at(1).second.toBytes(), large);
  // The encoded message is a temporary that is gone after this statement; the check of `again`
  // below shows that the decoded value keeps the bytes alive by itself.
  const Value again = StandardMessageCodec::decode(StandardMessageCodec::encode(Value::list({small, large})));
  reply.fill('z');  // and the message can change without the values seeing it
  EXPECT_EQ(decoded["rgba"].toBytes(), large);
  EXPECT_EQ(again.toList().at(1).toBytes(), large);

  // In the second case the bytes after the large value are the tag and payload of the int, so a
  // shared view would not end in a zero.
  const struct {
    const char* name;
    Value value;
  } copied[] = {
      {"small at the end", Value::list({large, small})},
      {"large before the end", Value::list({large, 1})},
  };
  for (const auto& c : copied) {
    SCOPED_TRACE(c.name);
    const QByteArray message = StandardMessageCodec::encode(c.value);
    const Value v = StandardMessageCodec::decode(message);
    EXPECT_EQ(v, c.value);
    for (const Value& item : v.toList())
      if (item.isBytes()) EXPECT_FALSE(within(item.toBytes(), message));
  }
  const QByteArray owned = StandardMessageCodec::encode(large);
  Value fromRaw;
  {
    QByteArray raw = owned;  // a buffer of its own, which the raw message below only points into
    raw.detach();
    // fromRawData does not own its bytes, and `raw` is destroyed at the end of this scope. A value
    // that shared them would dangle, which is why the contents are compared again after the scope.
    const QByteArray message = QByteArray::fromRawData(raw.constData(), raw.size());
    fromRaw = StandardMessageCodec::decode(message);
    EXPECT_FALSE(within(fromRaw.toBytes(), raw));
  }
  EXPECT_EQ(fromRaw.toBytes(), large);
}

TEST(StandardMethodCodec, EnvelopesRoundTripAndRejectGarbage) {
  const MethodCall call{QStringLiteral("isDownloaded"), Value::map({{"path", "/a"}})};
  const MethodCall back = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
  EXPECT_EQ(back.method, call.method);
  EXPECT_EQ(back.arguments, call.arguments);

  const QByteArray success = StandardMethodCodec::encodeSuccessEnvelope(2.0);
  EXPECT_EQ(success.toHex(),
            "00"
            "06"
            "000000000000"
            "0000000000000040");  // aligned from the envelope's start
  EXPECT_EQ(*StandardMethodCodec::decodeEnvelope(success).value, Value(2.0));

  const auto error = StandardMethodCodec::decodeEnvelope(
      StandardMethodCodec::encodeErrorEnvelope({QStringLiteral("denied"), QString(), Value(5)}));
  // An assertion, not an expectation, because the lines below dereference the error.
  ASSERT_TRUE(error.error);
  EXPECT_EQ(error.error->code, "denied");
  EXPECT_TRUE(error.error->message.isEmpty());
  EXPECT_EQ(error.error->details, Value(5));

  // Error envelope with a trailing stack trace, as newer peers send.
  EXPECT_TRUE(StandardMethodCodec::decodeEnvelope(hex("01"
                                                      "070178"
                                                      "0701"
                                                      "6d"
                                                      "00"
                                                      "0702"
                                                      "7374"))
                  .error);

  // In order: an unknown envelope kind, an int32 without its payload, an error whose code is an
  // int instead of a string, and a success with a byte left over.
  for (const char* bad : {"02", "0003",
                          "01"
                          "0301000000"
                          "00"
                          "00",
                          "00"
                          "00"
                          "00"})
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(hex(bad)), CodecError) << bad;
  EXPECT_THROW(StandardMethodCodec::decodeMethodCall(hex("0301000000"
                                                         "00")),
               CodecError);
}

TEST(Value, AccessorsAndMapLookup) {
  Value args = Value::map({{"path", "/v"}, {"strict", true}, {"size", qint64(5000000000)}});
  EXPECT_EQ(args["path"].toString(), "/v");
  EXPECT_TRUE(args["strict"].toBool());
  EXPECT_EQ(args["size"].toInt(), 5000000000);
  EXPECT_EQ(args["size"].toDouble(), 5e9);
  EXPECT_THROW(args["size"].toInt32(), ValueTypeError);
  EXPECT_TRUE(args["missing"].isNull());
  // operator[] answers null for a missing key; find() answers nullptr, which tells a missing key
  // from a stored null.
  EXPECT_EQ(args.find("missing"), nullptr);
  try {
    args["path"].toInt();
    FAIL();
  } catch (const ValueTypeError& e) {
    EXPECT_STREQ(e.what(), "expected int, got string");
  }
  EXPECT_THROW(Value(1)["x"], ValueTypeError);

  // Inserting an existing key replaces its value, so the map still has three entries.
  args.insert("strict", false);
  EXPECT_FALSE(args["strict"].toBool());
  EXPECT_EQ(args.toMap().size(), 3u);
  // A null value turns into a map on its first insert.
  Value fresh;
  fresh.insert("k", 1);
  EXPECT_EQ(fresh["k"].toInt(), 1);
  EXPECT_THROW(Value(std::numeric_limits<std::uint64_t>::max()), std::out_of_range);
}
