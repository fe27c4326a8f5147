/*
 * Connects the hooks of documentSharing() to the share pipeline and the hash index, so the
 * documents code can reach both through them; the lambdas hold no state and only forward their
 * arguments, in the callee's order.
 */
#include "import/document_sharing_install.h"

#include "documents/document_sharing.h"
#include "import/dedupe_index.h"
#include "import/share_pipeline.h"

namespace orlimar {

void installDocumentSharing() {
  DocumentSharing& hooks = documentSharing();
  hooks.shareText = [](QWidget* context, QString text, QString name, DocumentShareAllowed allowed) {
    return shareText(context, std::move(text), std::move(allowed), {}, {}, std::move(name));
  };
  hooks.shareBytes = [](QWidget* context, QByteArray bytes, QString fileName, DocumentShareAllowed allowed) {
    return shareBytes(context, std::move(bytes), std::move(fileName), std::move(allowed));
  };
  hooks.dropDedupeEntry = [](const QString& id) { dropDedupeEntry(id); };
}

}  // namespace orlimar
