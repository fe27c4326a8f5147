#include "services/redact_service.h"

#include <QFile>
#include <QSet>
#include <QFileInfo>
#include <QThreadPool>
#include <QtEndian>

#include <exiv2/exiv2.hpp>

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <mutex>
#include <vector>

#include "engine/async/run_on.h"
#include "engine/channels/channel_errors.h"
#include "services/heif_items.h"
#include "vault/media/jpeg_segments.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace orlimar {

namespace {

const QString kNoExportSession = QStringLiteral("no export session");

void initExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XMP's parser needs one set-up before threads use it; warnings go nowhere.
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

// What a field says decides which flags remove it. Its meaning is a set of
// the flags' bits: where (gps), which device and whose (device: the camera
// and lens, their serial numbers and unique ids, and with them the owner,
// artist and copyright holder, so a copy without the device says nothing of
// whose it is), when (time), with what program (software), the maker's own
// notes (maker). Free text (descriptions, titles, keywords, comments) can
// say where, when, whose and with what, and an embedded preview shows the
// picture as it was before any edit: both go with any flag but maker alone.
// A field or block this does not know goes with every flag, as do the
// families that mix everything and carry vendor data (XMP in every
// namespace, IPTC and Photoshop's resource blocks, vendor segments, chunks
// and items). Pixel layout, colour, orientation and exposure facts stay.
constexpr int kPlace = 1;
constexpr int kDevice = 2;
constexpr int kTime = 4;
constexpr int kSoftware = 8;
constexpr int kMaker = 16;
constexpr int kFreeText = kPlace | kDevice | kTime | kSoftware;
constexpr int kPreview = kFreeText;
constexpr int kUnknown = kFreeText | kMaker;

int bitsOf(RedactFlags f) {
  return (f.gps ? kPlace : 0) | (f.device ? kDevice : 0) | (f.time ? kTime : 0) | (f.software ? kSoftware : 0) |
         (f.maker ? kMaker : 0);
}

bool goes(int meaning, RedactFlags f) { return (meaning & bitsOf(f)) != 0; }

// Exif fields that describe the picture and nothing else.
bool pictureFact(const std::string& group, const std::string& name) {
  static const std::set<std::string> image{"NewSubfileType",
                                           "SubfileType",
                                           "ImageWidth",
                                           "ImageLength",
                                           "BitsPerSample",
                                           "Compression",
                                           "PhotometricInterpretation",
                                           "Thresholding",
                                           "CellWidth",
                                           "CellLength",
                                           "FillOrder",
                                           "StripOffsets",
                                           "Orientation",
                                           "SamplesPerPixel",
                                           "RowsPerStrip",
                                           "StripByteCounts",
                                           "XResolution",
                                           "YResolution",
                                           "PlanarConfiguration",
                                           "GrayResponseUnit",
                                           "GrayResponseCurve",
                                           "T4Options",
                                           "T6Options",
                                           "ResolutionUnit",
                                           "TransferFunction",
                                           "Predictor",
                                           "WhitePoint",
                                           "PrimaryChromaticities",
                                           "ColorMap",
                                           "HalftoneHints",
                                           "TileWidth",
                                           "TileLength",
                                           "TileOffsets",
                                           "TileByteCounts",
                                           "ExtraSamples",
                                           "SampleFormat",
                                           "SMinSampleValue",
                                           "SMaxSampleValue",
                                           "TransferRange",
                                           "JPEGTables",
                                           "JPEGProc",
                                           "JPEGInterchangeFormat",
                                           "JPEGInterchangeFormatLength",
                                           "YCbCrCoefficients",
                                           "YCbCrSubSampling",
                                           "YCbCrPositioning",
                                           "ReferenceBlackWhite",
                                           "InterColorProfile",
                                           "ExifTag",
                                           "Rating",
                                           "RatingPercent",
                                           "PageNumber"};
  static const std::set<std::string> photo{"ExposureTime",
                                           "FNumber",
                                           "ExposureProgram",
                                           "SpectralSensitivity",
                                           "ISOSpeedRatings",
                                           "OECF",
                                           "SensitivityType",
                                           "StandardOutputSensitivity",
                                           "RecommendedExposureIndex",
                                           "ISOSpeed",
                                           "ISOSpeedLatitudeyyy",
                                           "ISOSpeedLatitudezzz",
                                           "ExifVersion",
                                           "ComponentsConfiguration",
                                           "CompressedBitsPerPixel",
                                           "ShutterSpeedValue",
                                           "ApertureValue",
                                           "BrightnessValue",
                                           "ExposureBiasValue",
                                           "MaxApertureValue",
                                           "SubjectDistance",
                                           "MeteringMode",
                                           "LightSource",
                                           "Flash",
                                           "FocalLength",
                                           "SubjectArea",
                                           "FlashpixVersion",
                                           "ColorSpace",
                                           "PixelXDimension",
                                           "PixelYDimension",
                                           "InteroperabilityTag",
                                           "FlashEnergy",
                                           "SpatialFrequencyResponse",
                                           "FocalPlaneXResolution",
                                           "FocalPlaneYResolution",
                                           "FocalPlaneResolutionUnit",
                                           "SubjectLocation",
                                           "ExposureIndex",
                                           "SensingMethod",
                                           "FileSource",
                                           "SceneType",
                                           "CFAPattern",
                                           "CustomRendered",
                                           "ExposureMode",
                                           "WhiteBalance",
                                           "DigitalZoomRatio",
                                           "FocalLengthIn35mmFilm",
                                           "SceneCaptureType",
                                           "GainControl",
                                           "Contrast",
                                           "Saturation",
                                           "Sharpness",
                                           "SubjectDistanceRange",
                                           "CompositeImage",
                                           "SourceImageNumberOfCompositeImage",
                                           "SourceExposureTimesOfCompositeImage",
                                           "Gamma",
                                           "CameraElevationAngle"};
  static const std::set<std::string> interop{"InteroperabilityIndex", "InteroperabilityVersion",
                                             "RelatedImageFileFormat", "RelatedImageWidth", "RelatedImageLength"};
  if (group == "Image") return image.count(name) > 0;
  if (group == "Photo") return photo.count(name) > 0;
  if (group == "Iop") return interop.count(name) > 0;
  return false;
}

int exifMeaning(const std::string& group, const std::string& name, uint16_t tag) {
  static const std::set<std::string> device{"Make",
                                            "Model",
                                            "UniqueCameraModel",
                                            "LocalizedCameraModel",
                                            "CameraSerialNumber",
                                            "BodySerialNumber",
                                            "LensMake",
                                            "LensModel",
                                            "LensSpecification",
                                            "LensInfo",
                                            "LensSerialNumber",
                                            "ImageUniqueID",
                                            "RawDataUniqueID",
                                            "HostComputer",
                                            "CameraLabel",
                                            "ImageNumber",
                                            "DeviceSettingDescription",
                                            "CameraOwnerName",
                                            "Artist",
                                            "Copyright",
                                            "XPAuthor",
                                            "ProfileCopyright"};
  static const std::set<std::string> freeText{"ImageDescription", "DocumentName",        "PageName",  "XPTitle",
                                              "XPComment",        "XPKeywords",          "XPSubject", "UserComment",
                                              "ImageHistory",     "OriginalRawFileName", "ReelName",  "TargetPrinter"};
  if (group == "MakerNote" || Exiv2::ExifTags::isMakerGroup(group) || name == "MakerNote" || name == "DNGPrivateData" ||
      name == "MakerNoteSafety")
    return kMaker;
  if (group == "GPSInfo" || name == "GPSTag")
    return kPlace | (name == "GPSDateStamp" || name == "GPSTimeStamp" ? kTime : 0);
  // IFD1 and its JPEG, and the previews and reduced copies of raw files.
  if (group == "Thumbnail" || group.rfind("SubImage", 0) == 0 || group.rfind("SubThumb", 0) == 0 ||
      (group.rfind("Image", 0) == 0 && group != "Image"))
    return kPreview;
  if (group != "Image" && group != "Photo" && group != "Iop") return kUnknown;
  if (name.find("DateTime") != std::string::npos || name.rfind("OffsetTime", 0) == 0 ||
      name.rfind("SubSecTime", 0) == 0 || name == "TimeZoneOffset" || name == "TimeCodes")
    return kTime;
  // Photoshop's raw-converter tags: owner name, serial number, lens.
  if (device.count(name) || (group == "Photo" && tag >= 0xFDE8 && tag <= 0xFDEA)) return kDevice;
  if (name == "Software" || name == "ProcessingSoftware" || name.rfind("PreviewApplication", 0) == 0) return kSoftware;
  // Where the camera was: the air and water around it.
  if (name == "Pressure" || name == "WaterDepth") return kPlace;
  if (freeText.count(name)) return kFreeText;
  return pictureFact(group, name) ? 0 : kUnknown;
}

int exifMeaning(const Exiv2::Exifdatum& d) { return exifMeaning(d.groupName(), d.tagName(), d.tag()); }

void eraseExif(Exiv2::ExifData& exif, RedactFlags flags) {
  for (auto it = exif.begin(); it != exif.end();) it = goes(exifMeaning(*it), flags) ? exif.erase(it) : std::next(it);
}

void applyFlags(Exiv2::Image& image, RedactFlags flags) {
  eraseExif(image.exifData(), flags);
  // IPTC lives among Photoshop's resources, XMP mixes every family and
  // every vendor's namespaces: neither is kept by any removal.
  image.clearIptcData();
  image.clearXmpData();
  image.clearXmpPacket();
  image.writeXmpFromPacket(false);
  if (goes(kFreeText, flags)) image.clearComment();
}

// The text values of the metadata that the flags remove, for the search of
// the finished copy: each as UTF-8 and as UTF-16.
struct Needle {
  QByteArray utf8;
  QByteArray utf16;
  bool device = false;  // a device's name: its make, model or lens
};

void addNeedle(std::vector<Needle>& needles, QString value, bool device = false) {
  value.replace(QChar(0), QChar(u' '));
  const QString text = value.trimmed();
  // Short values (a reference letter, a small number) are no evidence.
  if (text.size() < 5) return;
  bool letters = false;
  for (const QChar c : text) letters = letters || c.isLetter();
  if (!letters && text.size() < 8) return;
  needles.push_back({text.toUtf8(), QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2), device});
}

bool textual(Exiv2::TypeId type) {
  return type == Exiv2::asciiString || type == Exiv2::string || type == Exiv2::comment || type == Exiv2::undefined ||
         type == Exiv2::xmpText || type == Exiv2::langAlt || type == Exiv2::xmpBag || type == Exiv2::xmpSeq ||
         type == Exiv2::date || type == Exiv2::time || type == Exiv2::unsignedByte;
}

// An Exif field's value as text (Windows' UCS-2 fields decoded).
QString exifText(const Exiv2::Exifdatum& d) {
  if (d.tagName().rfind("XP", 0) == 0) {
    std::string raw(d.size(), '\0');
    d.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data()), qsizetype(raw.size() / 2));
  }
  return QString::fromStdString(d.toString());
}

void exifNeedles(const Exiv2::ExifData& exif, RedactFlags flags, std::vector<Needle>& needles) {
  for (const Exiv2::Exifdatum& d : exif)
    if (goes(exifMeaning(d), flags) && textual(d.typeId()) && d.size() <= 4096)
      addNeedle(needles, exifText(d), exifMeaning(d) == kDevice && d.tagName().find("Serial") == std::string::npos);
}

std::vector<Needle> exiv2Needles(Exiv2::Image& image, RedactFlags flags) {
  std::vector<Needle> needles;
  exifNeedles(image.exifData(), flags, needles);
  for (const Exiv2::Iptcdatum& d : image.iptcData()) addNeedle(needles, QString::fromStdString(d.toString()));
  for (const Exiv2::Xmpdatum& d : image.xmpData()) addNeedle(needles, QString::fromStdString(d.toString()));
  if (goes(kFreeText, flags)) addNeedle(needles, QString::fromStdString(image.comment()));
  return needles;
}

// ICC profiles: the header's device maker and model and the device
// descriptions ("dmnd", "dmdd") name the camera or screen the profile was
// made for; the profile's own name may too. With the device they go: the
// header fields and the profile id are zeroed and the texts emptied, every
// colour tag kept as it is. Names are the device's own values read from
// the image (make, model, lens).
struct IccTag {
  QByteArray signature;
  qsizetype offset = 0;
  qsizetype size = 0;
};

std::optional<std::vector<IccTag>> iccTags(const QByteArray& icc) {
  if (icc.size() < 132 || icc.mid(36, 4) != "acsp") return std::nullopt;
  const quint32 count = qFromBigEndian<quint32>(icc.constData() + 128);
  if (count > quint32((icc.size() - 132) / 12)) return std::nullopt;
  std::vector<IccTag> tags;
  for (quint32 i = 0; i < count; ++i) {
    const char* entry = icc.constData() + 132 + 12 * i;
    const quint32 offset = qFromBigEndian<quint32>(entry + 4);
    const quint32 size = qFromBigEndian<quint32>(entry + 8);
    if (offset > quint32(icc.size()) || size > quint32(icc.size()) - offset || size < 8) return std::nullopt;
    tags.push_back({QByteArray(entry, 4), qsizetype(offset), qsizetype(size)});
  }
  return tags;
}

// The device names among the needles, also as UTF-16 big-endian (ICC's multi-language text).
std::vector<Needle> deviceNames(const std::vector<Needle>& needles) {
  std::vector<Needle> names;
  for (const Needle& n : needles) {
    if (!n.device) continue;
    names.push_back(n);
    QByteArray swapped = n.utf16;
    for (qsizetype j = 0; j + 1 < swapped.size(); j += 2) std::swap(swapped[j], swapped[j + 1]);
    names.push_back({n.utf8, swapped, true});
  }
  return names;
}

bool namesDevice(const QByteArray& icc, const IccTag& tag, const std::vector<Needle>& names) {
  const QByteArray text = icc.mid(tag.offset + 8, tag.size - 8);
  return std::any_of(names.begin(), names.end(),
                     [&](const Needle& n) { return text.contains(n.utf8) || text.contains(n.utf16); });
}

bool iccTagGoes(const QByteArray& icc, const IccTag& tag, const std::vector<Needle>& names) {
  return tag.signature == "dmnd" || tag.signature == "dmdd" ||
         (tag.signature == "desc" && namesDevice(icc, tag, names));
}

// The profile without what names the device; none when it does not read.
std::optional<QByteArray> deviceFreeIcc(QByteArray icc, const std::vector<Needle>& names) {
  const auto tags = iccTags(icc);
  if (!tags) return std::nullopt;
  std::memset(icc.data() + 48, 0, 8);   // device manufacturer and model
  std::memset(icc.data() + 84, 0, 16);  // the profile id, a digest of what changed
  for (const IccTag& tag : *tags) {
    if (!iccTagGoes(icc, tag, names)) continue;
    // The tag's type stays, its text is empty: no characters, or no records of 12 bytes.
    std::memset(icc.data() + tag.offset + 4, 0, size_t(tag.size - 4));
    if (icc.mid(tag.offset, 4) == "mluc" && tag.size >= 16) qToBigEndian(quint32(12), icc.data() + tag.offset + 12);
  }
  return icc;
}

// The check: no device in the header, no device description, no profile name naming the device.
bool iccDeviceClean(const QByteArray& icc, const std::vector<Needle>& names) {
  const auto tags = iccTags(icc);
  if (!tags || icc.mid(48, 8) != QByteArray(8, '\0')) return false;
  return std::none_of(tags->begin(), tags->end(), [&](const IccTag& tag) {
    if (tag.signature == "desc") return namesDevice(icc, tag, names);
    if (tag.signature != "dmnd" && tag.signature != "dmdd") return false;
    if (icc.mid(tag.offset, 4) == "mluc")
      return tag.size < 12 || qFromBigEndian<quint32>(icc.constData() + tag.offset + 8) != 0;
    const QByteArray text = icc.mid(tag.offset + 8, tag.size - 8);
    return std::any_of(text.begin(), text.end(), [](char c) { return c != 0; });
  });
}

// PNG: a chunk's CRC (ISO 3309, as zlib's).
quint32 crc32Of(const char* data, qsizetype size) {
  static const auto table = [] {
    std::array<quint32, 256> t{};
    for (quint32 n = 0; n < 256; ++n) {
      quint32 c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  quint32 c = 0xFFFFFFFFu;
  for (qsizetype i = 0; i < size; ++i) c = table[(c ^ quint8(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
  QByteArray out(4, '\0');
  qToBigEndian(quint32(data.size()), out.data());
  out += type + data;
  QByteArray crc(4, '\0');
  qToBigEndian(crc32Of(out.constData() + 4, out.size() - 4), crc.data());
  return out + crc;
}

struct Chunk {
  QByteArray type;
  qsizetype start = 0;  // of the whole chunk
  qsizetype end = 0;
  QByteArray data;
};

// The PNG's chunks; none when they do not read or it does not end with IEND.
std::optional<std::vector<Chunk>> pngChunks(const QByteArray& png) {
  if (!png.startsWith("\x89PNG\r\n\x1A\n")) return std::nullopt;
  std::vector<Chunk> chunks;
  const qsizetype n = png.size();
  for (qsizetype p = 8; p < n;) {
    if (n - p < 12) return std::nullopt;
    const qint64 length = qFromBigEndian<quint32>(png.constData() + p);
    if (length > n - p - 12) return std::nullopt;
    const qsizetype end = p + 12 + qsizetype(length);
    chunks.push_back({png.mid(p + 4, 4), p, end, png.mid(p + 8, qsizetype(length))});
    p = end;
    if (chunks.back().type == "IEND") return chunks;
  }
  return std::nullopt;
}

// The text of a PNG text chunk, inflated when it is compressed; empty for other chunks.
QByteArray chunkText(const Chunk& c) {
  if (c.type != "tEXt" && c.type != "zTXt" && c.type != "iTXt") return {};
  const qsizetype keyEnd = c.data.indexOf('\0');
  if (keyEnd < 0) return {};
  if (c.type == "tEXt") return c.data.mid(keyEnd + 1);
  qsizetype z = -1;
  if (c.type == "zTXt") z = keyEnd + 2;
  if (c.type == "iTXt") {
    // Past the compression bytes, the language tag and the translated keyword.
    const qsizetype language = c.data.indexOf('\0', keyEnd + 3);
    const qsizetype translated = language < 0 ? -1 : c.data.indexOf('\0', language + 1);
    if (translated < 0) return {};
    if (c.data.size() <= keyEnd + 1 || c.data[keyEnd + 1] != 1) return c.data.mid(translated + 1);
    z = translated + 1;
  }
  if (z < 0 || z > c.data.size()) return {};
  QByteArray packed(4, '\0');
  qToBigEndian(quint32(std::min<qsizetype>(c.data.size() * 8, 64 * 1024 * 1024)), packed.data());
  return qUncompress(packed + c.data.mid(z));
}

// The picture's own chunks: pixels, palette, transparency, colour,
// physical size, animation.
bool pngPictureChunk(const QByteArray& type) {
  static const QSet<QByteArray> picture{"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "cHRM", "gAMA", "iCCP", "sBIT", "sRGB",
                                        "cICP", "mDCv", "cLLi", "bKGD", "hIST", "pHYs", "sPLT", "acTL", "fcTL", "fdAT"};
  return picture.contains(type);
}

// What a PNG text chunk says by its keyword: the keywords of the PNG
// specification and those exiftool writes are free text (they name
// authors, devices, times and programs, and describe at will); any other
// (ImageMagick's copies of other families' fields, "exif:Make",
// "icc:description", "unknown", and its raw profiles of Photoshop's
// resources, IPTC and XMP) is unknown.
int pngTextMeaning(const QByteArray& keyword) {
  static const QSet<QByteArray> known{
      "Title",   "Author",   "Description", "Copyright", "Creation Time", "Software",    "Disclaimer",
      "Warning", "Source",   "Comment",     "comment",   "Artist",        "Make",        "Model",
      "Label",   "Document", "Collection",  "URL",       "create-date",   "modify-date", "Keywords"};
  return known.contains(keyword) ? kFreeText : kUnknown;
}

// The Exif exiv2 writes into a PNG text chunk.
bool exiv2ExifText(const QByteArray& keyword) {
  return keyword == "Raw profile type exif" || keyword == "Raw profile type APP1";
}

// A TIFF structure (Exif without its "Exif\0\0" prefix) without what the
// flags remove, in its byte order; empty when nothing is left.
QByteArray redactedTiff(const QByteArray& tiff, RedactFlags flags) {
  Exiv2::ExifData exif;
  const Exiv2::ByteOrder order =
      Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.constData()), uint32_t(tiff.size()));
  if (exif.empty() && !tiff.isEmpty() && order == Exiv2::invalidByteOrder) throw std::runtime_error("bad Exif");
  eraseExif(exif, flags);
  if (exif.empty()) return {};
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, nullptr, 0, order == Exiv2::invalidByteOrder ? Exiv2::bigEndian : order, exif);
  return QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()));
}

std::vector<Needle> tiffNeedles(const QByteArray& tiff, RedactFlags flags) {
  Exiv2::ExifData exif;
  Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.constData()), uint32_t(tiff.size()));
  std::vector<Needle> needles;
  exifNeedles(exif, flags, needles);
  return needles;
}

// The PNG exiv2 wrote without the chunks the flags remove: text other than
// exiv2's own Exif is free text (Photoshop's resources, IPTC and XMP in
// ImageMagick's raw profiles are not Exif and go with every flag), the
// change time goes with the time, an eXIf chunk is cleaned like any Exif,
// and chunks that are not the picture's go. None when its chunks do not
// read or a critical chunk is unknown.
std::optional<QByteArray> redactedPng(const QByteArray& png, RedactFlags flags, std::vector<Needle>& needles) {
  const auto chunks = pngChunks(png);
  if (!chunks) return std::nullopt;
  QByteArray out = png.left(8);
  for (const Chunk& c : *chunks) {
    bool keep = pngPictureChunk(c.type);
    if (c.type == "eXIf") {
      for (Needle& n : tiffNeedles(c.data, flags)) needles.push_back(std::move(n));
      const QByteArray tiff = redactedTiff(c.data, flags);
      if (!tiff.isEmpty()) out += pngChunk("eXIf", tiff);
      continue;
    }
    if (c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt") {
      const QByteArray keyword = c.data.left(c.data.indexOf('\0'));
      keep = exiv2ExifText(keyword) || !goes(pngTextMeaning(keyword), flags);
    } else if (c.type == "tIME") {
      keep = !goes(kTime, flags);
    } else if (!keep && !(quint8(c.type[0]) & 0x20)) {
      return std::nullopt;  // a critical chunk this does not know
    }
    if (keep)
      out.append(png.constData() + c.start, c.end - c.start);
    else if (c.type != "tIME" && !c.data.startsWith("Raw profile type "))
      addNeedle(needles, QString::fromUtf8(chunkText(c)));
  }
  return out;
}

// WebP: RIFF chunks, little-endian sizes, each padded to an even length.
std::optional<std::vector<Chunk>> webpChunks(const QByteArray& webp) {
  if (webp.size() < 12 || !webp.startsWith("RIFF") || webp.mid(8, 4) != "WEBP") return std::nullopt;
  const quint32 riff = qFromLittleEndian<quint32>(webp.constData() + 4);
  if (qint64(riff) + 8 != webp.size() && qint64(riff) + 9 != webp.size()) return std::nullopt;
  std::vector<Chunk> chunks;
  const qsizetype n = qsizetype(riff) + 8;
  for (qsizetype p = 12; p < n;) {
    if (n - p < 8) return std::nullopt;
    const qint64 size = qFromLittleEndian<quint32>(webp.constData() + p + 4);
    if (size > n - p - 8) return std::nullopt;
    const qsizetype end = std::min<qsizetype>(n, p + 8 + qsizetype(size) + qsizetype(size & 1));
    chunks.push_back({webp.mid(p, 4), p, end, webp.mid(p + 8, qsizetype(size))});
    p = end;
  }
  return chunks;
}

QByteArray webpChunk(const QByteArray& type, const QByteArray& data) {
  QByteArray out = type + QByteArray(4, '\0');
  qToLittleEndian(quint32(data.size()), out.data() + 4);
  out += data;
  if (data.size() & 1) out += '\0';
  return out;
}

bool webpPictureChunk(const QByteArray& type) {
  return type == "VP8X" || type == "VP8 " || type == "VP8L" || type == "ALPH" || type == "ANIM" || type == "ANMF" ||
         type == "ICCP";
}

// The Exif of a WebP EXIF chunk: TIFF data, which some writers put after "Exif\0\0".
QByteArray webpTiff(const QByteArray& data) { return data.startsWith(QByteArray("Exif\0\0", 6)) ? data.mid(6) : data; }

// The WebP without XMP and vendor chunks, its Exif cleaned, the feature
// flags of its extended header telling what is left.
std::optional<QByteArray> redactedWebp(const QByteArray& webp, RedactFlags flags, std::vector<Needle>& needles) {
  const auto chunks = webpChunks(webp);
  if (!chunks || chunks->empty()) return std::nullopt;
  QByteArray body = "WEBP";
  qsizetype header = -1;
  bool exif = false;
  for (const Chunk& c : *chunks) {
    if (c.type == "EXIF") {
      const QByteArray tiff = webpTiff(c.data);
      for (Needle& n : tiffNeedles(tiff, flags)) needles.push_back(std::move(n));
      const QByteArray left = redactedTiff(tiff, flags);
      if (!left.isEmpty()) {
        body += webpChunk("EXIF", left);
        exif = true;
      }
      continue;
    }
    if (!webpPictureChunk(c.type)) continue;
    if (c.type == "ICCP" && flags.device) {
      const std::optional<QByteArray> icc = deviceFreeIcc(c.data, deviceNames(needles));
      if (!icc) return std::nullopt;
      body += webpChunk(c.type, *icc);
      continue;
    }
    if (c.type == "VP8X") {
      if (c.data.size() < 10) return std::nullopt;
      header = body.size();
    }
    body += webpChunk(c.type, c.data);
  }
  if (header >= 0) {
    // Flags: ICC 0x20, alpha 0x10, Exif 0x08, XMP 0x04, animation 0x02.
    char& features = body[header + 8];
    features = char((quint8(features) & ~0x0C) | (exif ? 0x08 : 0));
  } else if (exif) {
    return std::nullopt;  // a simple WebP cannot carry Exif
  }
  QByteArray out = "RIFF" + QByteArray(4, '\0') + body;
  qToLittleEndian(quint32(out.size() - 8), out.data() + 4);
  return out;
}

// A GIF's blocks in order: each extension with its label and, for an
// application extension, its identifier; none when they do not read or
// there is no trailer. Anything after the trailer is not a block.
struct GifBlock {
  qsizetype start = 0;
  qsizetype end = 0;
  quint8 label = 0;  // 0 for an image, 0x3B for the trailer
  QByteArray application;
};

std::optional<std::vector<GifBlock>> gifBlocks(const QByteArray& gif, qsizetype& headerEnd) {
  const qsizetype n = gif.size();
  const auto byte = [&](qsizetype i) { return quint8(gif[i]); };
  if (n < 13 || !(gif.startsWith("GIF87a") || gif.startsWith("GIF89a"))) return std::nullopt;
  const auto table = [&](quint8 packed) { return (packed & 0x80) ? 3 * (qsizetype(2) << (packed & 7)) : 0; };
  qsizetype p = 13 + table(byte(10));
  if (p > n) return std::nullopt;
  headerEnd = p;
  // The end of the data sub-blocks starting at q; -1 when they overrun.
  const auto subBlocksEnd = [&](qsizetype q) -> qsizetype {
    while (q < n && byte(q) != 0) q += 1 + byte(q);
    return q < n ? q + 1 : -1;
  };
  std::vector<GifBlock> blocks;
  while (p < n) {
    const quint8 introducer = byte(p);
    if (introducer == 0x3B) {
      blocks.push_back({p, p + 1, 0x3B, {}});
      return blocks;
    }
    if (introducer == 0x2C) {
      if (n - p < 10) return std::nullopt;
      const qsizetype data = p + 10 + table(byte(p + 9)) + 1;  // past the LZW code size
      const qsizetype end = data <= n ? subBlocksEnd(data) : -1;
      if (end < 0) return std::nullopt;
      blocks.push_back({p, end, 0, {}});
      p = end;
      continue;
    }
    if (introducer != 0x21 || n - p < 3) return std::nullopt;
    const quint8 label = byte(p + 1);
    const qsizetype end = subBlocksEnd(p + 2);
    if (end < 0) return std::nullopt;
    const QByteArray id = label == 0xFF && byte(p + 2) == 11 && n - p >= 14 ? gif.mid(p + 3, 11) : QByteArray();
    blocks.push_back({p, end, label, id});
    p = end;
  }
  return std::nullopt;
}

// What a GIF block says: frames, their timing and plain text are the
// picture, so are the loop count and the colour profile; a comment is free
// text; any other application block (XMP, vendors') or extension is unknown.
int gifMeaning(const GifBlock& b) {
  if (b.label == 0 || b.label == 0x3B || b.label == 0xF9 || b.label == 0x01) return 0;
  if (b.label == 0xFE) return kFreeText;
  if (b.label == 0xFF &&
      (b.application == "NETSCAPE2.0" || b.application == "ANIMEXTS1.0" || b.application == "ICCRGBG1012"))
    return 0;
  return kUnknown;
}

// The data of an application block after its identifier, its sub-blocks joined.
QByteArray gifBlockData(const QByteArray& gif, const GifBlock& b) {
  QByteArray data;
  for (qsizetype q = b.start + 14; q < b.end && quint8(gif[q]) != 0; q += 1 + quint8(gif[q]))
    data += gif.mid(q + 1, quint8(gif[q]));
  return data;
}

QByteArray gifIcc(const QByteArray& gif) {
  qsizetype header = 0;
  if (const auto blocks = gifBlocks(gif, header))
    for (const GifBlock& b : *blocks)
      if (b.application == "ICCRGBG1012") return gifBlockData(gif, b);
  return {};
}

std::optional<QByteArray> filteredGif(const QByteArray& gif, RedactFlags flags, std::vector<Needle>& needles) {
  qsizetype header = 0;
  const auto blocks = gifBlocks(gif, header);
  if (!blocks) return std::nullopt;
  QByteArray out = gif.left(header);
  for (const GifBlock& b : *blocks) {
    if (b.application == "ICCRGBG1012" && flags.device) {
      // The profile, across its sub-blocks, without the device; of the same size, so cut the same way.
      std::optional<QByteArray> icc = deviceFreeIcc(gifBlockData(gif, b), deviceNames(needles));
      if (!icc) return std::nullopt;
      out.append(gif.constData() + b.start, 14);
      for (qsizetype q = b.start + 14, taken = 0; q < b.end && quint8(gif[q]) != 0; q += 1 + quint8(gif[q])) {
        const qsizetype n = quint8(gif[q]);
        out += gif[q] + icc->mid(taken, n);
        taken += n;
      }
      out += '\0';
    } else if (!goes(gifMeaning(b), flags)) {
      out.append(gif.constData() + b.start, b.end - b.start);
    } else if (b.label == 0xFE) {
      // The comment's text, without its sub-block lengths.
      QByteArray text;
      for (qsizetype q = b.start + 2; q < b.end && quint8(gif[q]) != 0; q += 1 + quint8(gif[q]))
        text += gif.mid(q + 1, quint8(gif[q]));
      addNeedle(needles, QString::fromLatin1(text));
    }
  }
  return out;
}

// The Exif of a HEIF Exif item (a 4-byte offset to the TIFF header, then
// the data) and where its TIFF header starts; none when the offset points
// outside the item.
std::optional<QByteArray> tiffOfItem(const QByteArray& item, qsizetype& tiff) {
  if (item.size() < 4) return std::nullopt;
  const quint32 skip = qFromBigEndian<quint32>(item.constData());
  if (skip > quint32(item.size() - 4)) return std::nullopt;
  tiff = 4 + qsizetype(skip);
  return item.mid(tiff);
}

bool isHeif(const QByteArray& bytes) {
  if (bytes.size() < 12 || bytes.mid(4, 4) != "ftyp") return false;
  const quint32 size = qFromBigEndian<quint32>(bytes.constData());
  const QByteArray brands = bytes.mid(8, qsizetype(std::min<quint32>(size, 64)) - 8);
  for (const char* brand : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"})
    for (qsizetype i = 0; i + 4 <= brands.size(); i += 4)
      if (brands.mid(i, 4) == brand) return true;
  return false;
}

// The HEIF with its Exif item cleaned (dropped when nothing is left) and
// every other metadata item (XMP, vendors') dropped.
std::optional<QByteArray> redactedHeif(const QByteArray& bytes, RedactFlags flags, std::vector<Needle>& needles) {
  return rewriteHeifMetadata(bytes, [&](const HeifMetadataItem& item) -> std::optional<QByteArray> {
    if (item.type != "Exif") return std::nullopt;
    qsizetype tiff = 0;
    const auto data = tiffOfItem(item.data, tiff);
    if (!data) throw std::runtime_error("bad Exif item");
    for (Needle& n : tiffNeedles(*data, flags)) needles.push_back(std::move(n));
    const QByteArray left = redactedTiff(*data, flags);
    if (left.isEmpty()) return std::nullopt;
    return item.data.left(tiff) + left;
  });
}

// ---- The check of a finished copy. It reads the copy afresh with the
// format's own readers (exiv2; libheif for HEIF; the chunk and block
// structure for PNG, WebP and GIF), and refuses it when any field left is
// one the flags remove or one the check cannot place, when a family that
// no removal keeps is present, or when the text of anything the removal
// took out is still found anywhere in the bytes (also inside compressed
// PNG text).

// An Exif field may stay when it is a picture fact, or when its meaning is
// known and none of it is to go.
bool exifMayStay(const Exiv2::Exifdatum& d, RedactFlags flags) {
  const int meaning = exifMeaning(d);
  return !goes(meaning, flags) && (meaning != kUnknown || pictureFact(d.groupName(), d.tagName()));
}

bool exifClean(const Exiv2::ExifData& exif, RedactFlags flags) {
  return std::all_of(exif.begin(), exif.end(), [&](const Exiv2::Exifdatum& d) { return exifMayStay(d, flags); });
}

bool tiffClean(const QByteArray& tiff, RedactFlags flags) {
  Exiv2::ExifData exif;
  const Exiv2::ByteOrder order =
      Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.constData()), uint32_t(tiff.size()));
  return order != Exiv2::invalidByteOrder && exifClean(exif, flags);
}

bool hasXmpText(const QByteArray& bytes) {
  return bytes.contains("adobe:ns:meta") || bytes.contains("<x:xmpmeta") || bytes.contains("<rdf:RDF") ||
         bytes.contains("http://ns.adobe.com/xap/1.0/") || bytes.contains("XMP DataXMP");
}

// The copy's bytes with its compressed PNG text inflated, for the search.
QByteArray searchable(const QByteArray& out) {
  QByteArray all = out;
  if (const auto chunks = pngChunks(out))
    for (const Chunk& c : *chunks)
      if (c.type != "tEXt") all += chunkText(c);
  return all;
}

bool noNeedleLeft(const QByteArray& out, const std::vector<Needle>& needles, const QByteArray& keptText) {
  const QByteArray all = searchable(out);
  return std::none_of(needles.begin(), needles.end(), [&](const Needle& needle) {
    // A value that is also a part of a kept one (the date of a kept
    // capture time in a removed GPS date) is not a leak.
    return (all.contains(needle.utf8) || all.contains(needle.utf16)) && !keptText.contains(needle.utf8);
  });
}

// The text of the Exif fields left in the copy.
QByteArray keptExifText(const Exiv2::ExifData& exif) {
  QByteArray text;
  for (const Exiv2::Exifdatum& d : exif)
    if (textual(d.typeId()) && d.size() <= 4096) {
      // And its bytes as they are, for text in undefined fields (an area's name after its code).
      QByteArray raw(qsizetype(d.size()), '\0');
      d.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
      text += exifText(d).toUtf8() + '\n' + raw + '\n';
    }
  return text;
}

bool pngStructureClean(const QByteArray& out, RedactFlags flags, QByteArray& keptText) {
  const auto chunks = pngChunks(out);
  if (!chunks) return false;
  for (const Chunk& c : *chunks) {
    keptText += chunkText(c);
    if (c.type == "eXIf") {
      if (!tiffClean(c.data, flags)) return false;
    } else if (c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt") {
      const QByteArray keyword = c.data.left(c.data.indexOf('\0'));
      // exiv2's own Exif text is checked through exiv2's reading.
      if (!exiv2ExifText(keyword) && goes(pngTextMeaning(keyword), flags)) return false;
    } else if (c.type == "tIME") {
      if (goes(kTime, flags)) return false;
    } else if (!pngPictureChunk(c.type)) {
      return false;
    }
  }
  return true;
}

bool webpStructureClean(const QByteArray& out, RedactFlags flags, QByteArray& keptText) {
  const auto chunks = webpChunks(out);
  if (!chunks) return false;
  for (const Chunk& c : *chunks) {
    if (c.type == "ICCP") keptText += c.data;
    if (c.type == "EXIF") {
      const QByteArray tiff = webpTiff(c.data);
      if (!tiffClean(tiff, flags)) return false;
      Exiv2::ExifData exif;
      Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff.constData()), uint32_t(tiff.size()));
      keptText += keptExifText(exif);
    } else if (!webpPictureChunk(c.type)) {
      return false;
    }
  }
  return true;
}

bool gifStructureClean(const QByteArray& out, RedactFlags flags) {
  qsizetype header = 0;
  const auto blocks = gifBlocks(out, header);
  if (!blocks || blocks->empty() || blocks->back().end != out.size()) return false;
  return std::none_of(blocks->begin(), blocks->end(), [&](const GifBlock& b) {
    if (b.label == 0xFE) return goes(kFreeText, flags);
    if (b.label == 0xFF)
      return b.application != "NETSCAPE2.0" && b.application != "ANIMEXTS1.0" && b.application != "ICCRGBG1012";
    return b.label != 0 && b.label != 0x3B && b.label != 0xF9 && b.label != 0x01;
  });
}

// libheif's view of the copy: the primary picture reads, and every
// metadata block of every top-level picture is Exif that may stay.
bool heifClean(const QByteArray& out, RedactFlags flags, QByteArray& keptText) {
  const auto items = heifMetadataItems(out);
  if (!items) return false;
  heif_context* context = heif_context_alloc();
  bool clean = heif_context_read_from_memory_without_copy(context, out.constData(), size_t(out.size()), nullptr).code ==
               heif_error_Ok;
  heif_image_handle* primary = nullptr;
  clean = clean && heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok;
  if (primary) {
    QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(primary)), '\0');
    if (!icc.isEmpty() && heif_image_handle_get_raw_color_profile(primary, icc.data()).code == heif_error_Ok)
      keptText += icc;
    heif_image_handle_release(primary);
  }
  const int count = clean ? heif_context_get_number_of_top_level_images(context) : 0;
  std::vector<heif_item_id> ids(size_t(std::max(count, 0)));
  if (count > 0) heif_context_get_list_of_top_level_image_IDs(context, ids.data(), count);
  for (const heif_item_id id : ids) {
    heif_image_handle* handle = nullptr;
    if (!clean || heif_context_get_image_handle(context, id, &handle).code != heif_error_Ok) {
      clean = false;
      break;
    }
    const int blocks = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> blockIds(size_t(std::max(blocks, 0)));
    if (blocks > 0) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, blockIds.data(), blocks);
    for (const heif_item_id block : blockIds) {
      const char* type = heif_image_handle_get_metadata_type(handle, block);
      if (!type || std::strcmp(type, "Exif") != 0) {
        clean = false;
        break;
      }
      QByteArray data(qsizetype(heif_image_handle_get_metadata_size(handle, block)), '\0');
      qsizetype tiff = 0;
      const std::optional<QByteArray> exif =
          heif_image_handle_get_metadata(handle, block, data.data()).code == heif_error_Ok ? tiffOfItem(data, tiff)
                                                                                           : std::nullopt;
      if (!exif || !tiffClean(*exif, flags)) {
        clean = false;
        break;
      }
      Exiv2::ExifData read;
      Exiv2::ExifParser::decode(read, reinterpret_cast<const Exiv2::byte*>(exif->constData()), uint32_t(exif->size()));
      keptText += keptExifText(read);
    }
    heif_image_handle_release(handle);
  }
  heif_context_free(context);
  // Nor anything libheif does not tie to a picture.
  return clean && std::all_of(items->begin(), items->end(), [](const HeifMetadataItem& i) { return i.type == "Exif"; });
}

// exiv2's reading of the copy; the text of what it keeps is added to keptText.
bool exiv2Clean(const QByteArray& out, RedactFlags flags, QByteArray& keptText) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(out.constData()), long(out.size()));
  if (!image.get()) return false;
  image->readMetadata();
  if (!exifClean(image->exifData(), flags) || !image->iptcData().empty() || !image->xmpData().empty() ||
      !image->xmpPacket().empty())
    return false;
  if (goes(kFreeText, flags) && !image->comment().empty()) return false;
  keptText += keptExifText(image->exifData()) + QByteArray::fromStdString(image->comment());
  return true;
}

// The JPEG's segments may only be the picture's: JFIF, Exif, the colour
// profile and Adobe's (and, when free text stays, comments).
bool jpegStructureClean(const QByteArray& out, RedactFlags flags, QByteArray& keptText) {
  const auto payloads = readJpegPayloads(out, false);
  if (!payloads) return false;
  return std::all_of(payloads->begin(), payloads->end(), [&](const JpegPayload& s) {
    const QByteArray& p = s.payload;
    if (s.marker == 0xFE) return !goes(kFreeText, flags);
    const bool picture = (s.marker == 0xE0 && p.startsWith("JFIF")) || (s.marker == 0xEE && p.startsWith("Adobe"));
    if (picture) keptText += p + '\n';
    return picture || (s.marker == 0xE1 && p.startsWith(QByteArray("Exif\0", 5))) ||
           (s.marker == 0xE2 && p.startsWith("ICC_PROFILE"));
  });
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c && c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

QString ffmpegError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return QString::fromUtf8(text);
}

// The check of a copied movie, read afresh: FFmpeg finds no metadata in it
// but the file type's and the tracks' language and handler, and no box of
// the movie or its tracks carries metadata (user data other than an empty
// item list, which FFmpeg's writer always adds, meta items and keys, the
// QuickTime "\xA9xyz" tags, vendor uuid boxes, place and copyright boxes).
bool movieBoxesClean(QFile& file, qint64 start, qint64 end, const QByteArray& parent, int depth) {
  static const QSet<QByteArray> containers{"moov", "trak", "mdia", "minf", "stbl", "edts",
                                           "dinf", "mvex", "moof", "traf", "udta", "meta"};
  static const QSet<QByteArray> telling{"keys", "uuid", "loci", "xyz ", "XMP_", "cprt", "auth", "titl", "dscp",
                                        "gnre", "perf", "albm", "yrrc", "kywd", "rtng", "clsf", "name", "hnti"};
  for (qint64 p = start; p + 8 <= end;) {
    if (!file.seek(p)) return false;
    const QByteArray header = file.read(16);
    if (header.size() < 8) return false;
    qint64 size = qFromBigEndian<quint32>(header.constData());
    qsizetype body = 8;
    if (size == 1) {
      if (header.size() < 16) return false;
      size = qint64(qFromBigEndian<quint64>(header.constData() + 8));
      body = 16;
    } else if (size == 0) {
      size = end - p;
    }
    if (size < body || size > end - p) return false;
    const QByteArray type = header.mid(4, 4);
    if (telling.contains(type) || quint8(type[0]) == 0xA9) return false;
    // User data holds nothing but a meta box, and that only its handler and no items.
    if (parent == "udta" && type != "meta") return false;
    if (parent == "meta" && type != "hdlr" && !(type == "ilst" && size == body)) return false;
    if (type == "meta") {
      // A full box in MPEG-4 files, a plain one in QuickTime files.
      const QByteArray next = header.mid(12, 4);
      if (next != "hdlr" && next != "ilst") body += 4;
    }
    if (containers.contains(type) && (depth > 8 || !movieBoxesClean(file, p + body, p + size, type, depth + 1)))
      return false;
    p += size;
  }
  return true;
}

// A local movie file opened for reading (nothing but the file protocol); none when it does not open.
std::unique_ptr<AVFormatContext, InputCloser> openMovie(const QString& path) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const QByteArray name = path.toUtf8();
  const int opened = avformat_open_input(&raw, name.constData(), nullptr, &options);
  av_dict_free(&options);
  return std::unique_ptr<AVFormatContext, InputCloser>(opened < 0 ? nullptr : raw);
}

bool movieClean(const QString& path) {
  const auto input = openMovie(path);
  if (!input) return false;
  const auto onlyKeys = [](const AVDictionary* tags, std::initializer_list<const char*> allowed) {
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(tags, "", e, AV_DICT_IGNORE_SUFFIX)))
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* k) { return std::strcmp(k, e->key) == 0; }))
        return false;
    return true;
  };
  if (!onlyKeys(input->metadata, {"major_brand", "minor_version", "compatible_brands"}) || input->nb_chapters)
    return false;
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (!onlyKeys(input->streams[i]->metadata, {"language", "handler_name", "vendor_id"})) return false;
  QFile file(path);
  return file.open(QIODevice::ReadOnly) && movieBoxesClean(file, 0, file.size(), QByteArray(), 0);
}

bool isMappedStream(const AVStream* s, const AVOutputFormat* muxer) {
  const AVMediaType type = s->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return false;
  if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) return false;
  return avformat_query_codec(muxer, s->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

// Each flag is set unless it is given as the boolean false.
RedactFlags flagsOf(const engine::Value& args) {
  const auto flag = [&](QStringView key) {
    const engine::Value& v = args[key];
    return !(v.isBool() && !v.toBool());
  };
  namespace key = redact_channel::key;
  return {flag(key::gps), flag(key::device), flag(key::time), flag(key::software), flag(key::maker)};
}

}  // namespace

namespace {

// The image exiv2 rewrote, and what it read before; none when exiv2
// cannot open it.
std::optional<QByteArray> redactWithExiv2(const QByteArray& bytes, RedactFlags flags, std::string& type,
                                          std::vector<Needle>& needles) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.constData()), long(bytes.size()));
  if (!image.get()) return std::nullopt;
  image->readMetadata();
  type = image->mimeType();
  needles = exiv2Needles(*image, flags);
  applyFlags(*image, flags);
  if (flags.device && image->iccProfileDefined()) {
    const Exiv2::DataBuf* profile = image->iccProfile();
    const std::optional<QByteArray> icc = deviceFreeIcc(
        QByteArray(reinterpret_cast<const char*>(profile->pData_), qsizetype(profile->size_)), deviceNames(needles));
    if (!icc) return std::nullopt;
    Exiv2::DataBuf clean(reinterpret_cast<const Exiv2::byte*>(icc->constData()), long(icc->size()));
    image->setIccProfile(clean, false);
  }
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  if (io.open() != 0) return std::nullopt;
  const long size = io.size();
  Exiv2::DataBuf written = io.read(size);
  io.close();
  if (written.size_ != size || size <= 0) return std::nullopt;
  QByteArray out(reinterpret_cast<const char*>(written.pData_), qsizetype(written.size_));
  if (type == "image/png") return redactedPng(out, flags, needles);
  // exiv2 leaves what follows a JPEG's image alone, and the segments it
  // does not model: the secondary images (each with metadata of its own)
  // go here, and every segment but JFIF, Exif, the colour profile and
  // Adobe's (vendors' segments, Photoshop's resources, extended XMP,
  // comments).
  if (type == "image/jpeg") return jpegPrimaryImage(out, false);
  if (type == "image/tiff") return out;
  return std::nullopt;  // a format whose families this does not check
}

// The colour profile of an image exiv2 reads, which may name what a removed field named.
QByteArray iccOf(const QByteArray& out) {
  Exiv2::Image::AutoPtr image =
      Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(out.constData()), long(out.size()));
  if (!image.get()) return {};
  image->readMetadata();
  if (!image->iccProfileDefined()) return {};
  const Exiv2::DataBuf* icc = image->iccProfile();
  return QByteArray(reinterpret_cast<const char*>(icc->pData_), qsizetype(icc->size_));
}

// The colour profile of a WebP's ICCP chunk, of a HEIF's primary picture.
QByteArray webpIcc(const QByteArray& out) {
  const auto chunks = webpChunks(out);
  if (chunks)
    for (const Chunk& c : *chunks)
      if (c.type == "ICCP") return c.data;
  return {};
}

QByteArray heifIcc(const QByteArray& out) {
  QByteArray icc;
  heif_context* context = heif_context_alloc();
  heif_image_handle* primary = nullptr;
  if (heif_context_read_from_memory_without_copy(context, out.constData(), size_t(out.size()), nullptr).code ==
          heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok) {
    icc.resize(qsizetype(heif_image_handle_get_raw_color_profile_size(primary)));
    if (!icc.isEmpty() && heif_image_handle_get_raw_color_profile(primary, icc.data()).code != heif_error_Ok)
      icc = QByteArray("unreadable");
  }
  if (primary) heif_image_handle_release(primary);
  heif_context_free(context);
  return icc;
}

}  // namespace

std::optional<QByteArray> redactImage(const QByteArray& bytes, RedactFlags flags) {
  if (bytes.isEmpty()) return std::nullopt;
  initExiv2();
  try {
    // Nothing to remove: the image as it came, every group and secondary image intact.
    if (!bitsOf(flags)) return bytes;
    // exiv2 reads HEIF but does not write it, nor GIF; WebP's chunks are
    // rewritten here, so that any writer's layout is understood.
    enum class Kind { heif, gif, webp, exiv2 } kind = Kind::exiv2;
    if (isHeif(bytes))
      kind = Kind::heif;
    else if (bytes.startsWith("GIF8"))
      kind = Kind::gif;
    else if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
      kind = Kind::webp;
    std::vector<Needle> needles;
    std::string type;
    std::optional<QByteArray> out;
    switch (kind) {
      case Kind::heif:
        out = redactedHeif(bytes, flags, needles);
        break;
      case Kind::gif:
        out = filteredGif(bytes, flags, needles);
        break;
      case Kind::webp:
        out = redactedWebp(bytes, flags, needles);
        break;
      case Kind::exiv2:
        out = redactWithExiv2(bytes, flags, type, needles);
        break;
    }
    if (!out) return std::nullopt;

    // Never answer a copy that still holds what was to go.
    if (hasXmpText(*out)) return std::nullopt;
    QByteArray kept;
    bool clean = false;
    switch (kind) {
      case Kind::heif:
        clean = heifClean(*out, flags, kept);
        break;
      case Kind::gif:
        clean = gifStructureClean(*out, flags);
        break;
      case Kind::webp:
        clean = webpStructureClean(*out, flags, kept) && exiv2Clean(*out, flags, kept);
        break;
      case Kind::exiv2:
        clean = exiv2Clean(*out, flags, kept) && (type != "image/png" || pngStructureClean(*out, flags, kept)) &&
                (type != "image/jpeg" || jpegStructureClean(*out, flags, kept));
        kept += iccOf(*out);
        break;
    }
    if (!clean || !noNeedleLeft(*out, needles, kept)) return std::nullopt;
    if (flags.device) {
      const QByteArray icc = kind == Kind::heif   ? heifIcc(*out)
                             : kind == Kind::webp ? webpIcc(*out)
                             : kind == Kind::gif  ? gifIcc(*out)
                                                  : iccOf(*out);
      if (!icc.isEmpty() && !iccDeviceClean(icc, deviceNames(needles))) return std::nullopt;
    }
    return out;
  } catch (...) {
    // exiv2 throws for data it cannot read and formats it cannot write.
    return std::nullopt;
  }
}

std::optional<QString> redactVideo(const QString& srcPath, const QString& dstPath) {
  const QFileInfo source(srcPath);
  if (!source.isFile() || QFileInfo(dstPath).absoluteFilePath() == source.absoluteFilePath() ||
      (QFileInfo::exists(dstPath) && QFileInfo(dstPath).canonicalFilePath() == source.canonicalFilePath()))
    return kNoExportSession;

  const auto input = openMovie(srcPath);
  if (!input) return kNoExportSession;
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return kNoExportSession;

  const bool quickTime = srcPath.toLower().endsWith(u".mov");
  const QByteArray dst = dstPath.toUtf8();
  AVFormatContext* rawOutput = nullptr;
  if (avformat_alloc_output_context2(&rawOutput, nullptr, quickTime ? "mov" : "mp4", dst.constData()) < 0 || !rawOutput)
    return kNoExportSession;
  std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);

  std::vector<int> mapping(input->nb_streams, -1);
  int mapped = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    if (!isMappedStream(in, output->oformat)) continue;
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return kNoExportSession;
    out->time_base = in->time_base;
    out->disposition = in->disposition & ~AV_DISPOSITION_ATTACHED_PIC;
    if (const AVDictionaryEntry* language = av_dict_get(in->metadata, "language", nullptr, 0))
      av_dict_set(&out->metadata, "language", language->value, 0);
    size_t size = 0;
    if (const uint8_t* matrix = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size); matrix && size) {
      uint8_t* copy = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, size);
      if (!copy) return kNoExportSession;
      std::memcpy(copy, matrix, size);
    }
    mapping[i] = mapped++;
  }
  if (!mapped) return kNoExportSession;

  // Only now that a copy can be made does the old destination go.
  QFile::remove(dstPath);
  // No writer's name, no dates of this copy.
  output->flags |= AVFMT_FLAG_BITEXACT;
  if (int e = avio_open(&output->pb, dst.constData(), AVIO_FLAG_WRITE); e < 0) return ffmpegError(e);
  if (int e = avformat_write_header(output.get(), nullptr); e < 0) return ffmpegError(e);

  AVPacket* packet = av_packet_alloc();
  if (!packet) return ffmpegError(AVERROR(ENOMEM));
  std::optional<QString> failure;
  for (;;) {
    const int r = av_read_frame(input.get(), packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      failure = ffmpegError(r);
      break;
    }
    const int target = packet->stream_index >= 0 && unsigned(packet->stream_index) < mapping.size()
                           ? mapping[size_t(packet->stream_index)]
                           : -1;
    if (target < 0) {
      av_packet_unref(packet);
      continue;
    }
    av_packet_rescale_ts(packet, input->streams[packet->stream_index]->time_base, output->streams[target]->time_base);
    packet->stream_index = target;
    packet->pos = -1;
    if (const int w = av_interleaved_write_frame(output.get(), packet); w < 0) {
      failure = ffmpegError(w);
      break;
    }
  }
  av_packet_free(&packet);
  if (failure) return failure;
  if (const int e = av_write_trailer(output.get()); e < 0) return ffmpegError(e);
  if (const int e = avio_closep(&output->pb); e < 0) return ffmpegError(e);
  // Never answer a copy that still tells something.
  if (!movieClean(dstPath)) {
    QFile::remove(dstPath);
    return kNoExportSession;
  }
  return std::nullopt;
}

QCoro::Task<engine::Value> handleRedactCall(engine::MethodCall call) {
  const engine::Value& args = call.arguments;
  bool stringKeys = args.isMap();
  if (stringKeys)
    for (const auto& entry : args.toMap()) stringKeys = stringKeys && entry.first.isString();
  if (!stringKeys) throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("bad args"));
  const RedactFlags flags = flagsOf(args);

  namespace key = redact_channel::key;
  if (call.method == redact_channel::method::image) {
    if (!args[key::bytes].isBytes())
      throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("no bytes"));
    const QByteArray bytes = args[key::bytes].toBytes();
    const engine::Future<std::optional<QByteArray>> redacted =
        engine::runOn(*QThreadPool::globalInstance(), [bytes, flags] { return redactImage(bytes, flags); });
    const std::optional<QByteArray> out = co_await redacted;
    if (!out) throw engine::PlatformException(QStringLiteral("redact"), QStringLiteral("image redact failed"));
    co_return engine::Value(*out);
  }
  if (call.method == redact_channel::method::video) {
    if (!args[key::srcPath].isString() || !args[key::dstPath].isString())
      throw engine::PlatformException(QStringLiteral("args"), QStringLiteral("no path"));
    const QString src = args[key::srcPath].toString();
    const QString dst = args[key::dstPath].toString();
    const engine::Future<std::optional<QString>> copied =
        engine::runOn(*QThreadPool::globalInstance(), [src, dst] { return redactVideo(src, dst); });
    const std::optional<QString> failure = co_await copied;
    if (failure) throw engine::PlatformException(QStringLiteral("redact"), *failure);
    co_return engine::Value(dst);
  }
  throw engine::NotImplementedException();
}

}  // namespace orlimar
