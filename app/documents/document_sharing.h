#pragma once

// What the text editor and the PDF viewer use of bringing files in and out:
// sharing a copy through the share sheet, and forgetting the de-duplication
// entry of an item whose content was rewritten. Those live in the import room,
// which sits above documents and fills these entries at start-up
// (installDocumentSharing). Until then sharing fails, as any failed share
// does, and dropping an entry does nothing. Written on the UI thread before
// any screen opens; tests replace entries through engine::ScopedOverride.

#include <QByteArray>
#include <QString>

#include <functional>

#include "engine/async/future.h"

class QWidget;

namespace orlimar {

// Whether the share may still go on (the screen and its access are current).
using DocumentShareAllowed = std::function<bool()>;

struct DocumentSharing {
  // Shares `text`, named on the share sheet by `name` (the document's name, never its words).
  std::function<engine::Future<void>(QWidget* context, QString text, QString name, DocumentShareAllowed allowed)>
      shareText;
  // Shares `bytes` under `fileName`.
  std::function<engine::Future<void>(QWidget* context, QByteArray bytes, QString fileName,
                                     DocumentShareAllowed allowed)>
      shareBytes;
  // Forgets the content hash recorded for the item `id`.
  std::function<void(const QString& id)> dropDedupeEntry;
};

DocumentSharing& documentSharing();

}  // namespace orlimar
