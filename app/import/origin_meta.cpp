#include "import/origin_meta.h"

namespace orlimar {

bool originPlacesWanted() { return true; }
OriginMeta originMetaForPath(const QString&) { return {}; }
engine::Future<OriginMeta> originMetaForPathAsync(const QString&) { return engine::makeReadyFuture(OriginMeta{}); }
OriginMeta exifMetaFromBytes(const QByteArray&) { return {}; }
OriginMeta progressiveExifMeta(const RangeReader&, qint64, bool) { return {}; }
OriginMeta videoMetaFromReader(const RangeReader&, qint64, bool) { return {}; }
std::optional<std::pair<qint32, qint32>> parseIso6709(const QString&) { return std::nullopt; }

}  // namespace orlimar
