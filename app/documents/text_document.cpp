/*
 * Loads, saves and remembers one text document of the vault, and works out the zoom of a
 * two-finger pinch. read and store both leave id_, lines_ and savedText_ describing what the vault
 * holds, and an existing document must be read before it is stored, because store encodes against
 * lines_. The coroutines check a guard after waiting, since the object may be gone by then.
 */
#include "documents/text_document.h"

#include "documents/document_sharing.h"
#include "engine/async/spawn.h"
#include "vault/bridge/native_handles.h"

#include <QLineF>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

namespace orlimar {

namespace {

// Only the name is lowered, so the endings must be given in lower case; "Notes.MD" matches ".md".
bool endsWithAny(const QString& name, std::initializer_list<const char*> endings) {
  const QString lower = name.toLower();
  for (const char* ending : endings)
    if (lower.endsWith(QLatin1String(ending))) return true;
  return false;
}

}  // namespace

TextDocument::TextDocument(std::shared_ptr<AppVault> vault, TextDocumentOptions options, QObject* parent)
    : QObject(parent), vault_(std::move(vault)), options_(std::move(options)), id_(options_.id) {}

TextDocument::~TextDocument() { clear(); }

void TextDocument::clear() {
  savedText_.clear();
  lines_ = TextLines();
}

bool TextDocument::isMarkdown() const { return endsWithAny(options_.name, {".md", ".markdown"}); }
bool TextDocument::isCsv() const { return endsWithAny(options_.name, {".csv"}); }
bool TextDocument::isHtml() const { return endsWithAny(options_.name, {".html", ".htm"}); }
bool TextDocument::isMarkup() const { return endsWithAny(options_.name, {".html", ".htm", ".xml"}); }

QCoro::Task<QString> TextDocument::read() {
  const engine::Guard guard(this);
  const QString id = id_;
  const QByteArray bytes = co_await vault_->readImage(id);
  if (!guard) co_return QString();
  lines_ = TextLines::fromBytes(bytes);
  savedText_ = lines_.text();
  encodingLocked_ = !lines_.wellFormed();
  QString text = savedText_;  // a copy: the task's result is moved out of what it is given
  co_return text;
}

// An empty id_ means the document does not exist yet. Members change only after the write
// succeeded, so an exception leaves the old id and saved text in place. Either way of writing
// yields an id, which later saves must use.
QCoro::Task<QString> TextDocument::store(QString text) {
  const engine::Guard guard(this);
  const bool created = id_.isEmpty();
  // An existing document keeps the bytes of every line the user did not
  // touch; a new one is plain UTF-8.
  const QByteArray bytes = created ? text.toUtf8() : lines_.encode(text);
  const QString oldId = id_;
  QString newId;
  if (created) {
    if (!options_.onCreate) throw std::logic_error("a new document needs a create operation");
    auto creating = options_.onCreate(bytes);
    newId = co_await creating;
  } else {
    auto writing = vault_->replaceBytes(oldId, bytes);
    newId = co_await writing;
    // The old content's hash no longer names this item.
    documentSharing().dropDedupeEntry(oldId);
  }
  // The write is done even if the object is gone, so the new id is still returned; only the
  // members are left alone.
  if (!guard) co_return newId;
  id_ = newId;
  storedOnce_ = true;
  lines_ = TextLines::fromBytes(bytes);
  savedText_ = text;
  co_return newId;
}

QCoro::Task<> TextDocument::storeThumbnail(QString text) {
  if (!options_.thumbnail) co_return;
  const engine::Guard guard(this);
  // The id and vault are held locally: a save during the wait may change id_, and this picture
  // belongs to the earlier one.
  const QString id = id_;
  const std::shared_ptr<AppVault> vault = vault_;
  try {
    const std::optional<QByteArray> thumb = co_await options_.thumbnail(text);
    if (thumb && guard) co_await vault->setThumbnail(id, *thumb);
  } catch (...) {}  // a missing thumbnail does not fail the save
}

// ---- The pinch ----------------------------------------------------------------------------------

void TwoFingerPinch::down(int id, QPointF position, quint64 generation, double scale) {
  if (generation_ != generation) {
    // Fingers from before the guard last checked the item are forgotten.
    pointers_.clear();
    startDistance_.reset();
    generation_ = generation;
  }
  const auto held = std::find_if(pointers_.begin(), pointers_.end(), [id](const auto& p) { return p.first == id; });
  if (held != pointers_.end())
    held->second = position;
  else
    pointers_.emplace_back(id, position);
  if (pointers_.size() == 2) {
    // Start distance and start scale are taken together, so the pinch is measured from the moment
    // the second finger lands.
    startDistance_ = QLineF(pointers_[0].second, pointers_[1].second).length();
    startScale_ = scale;
  }
}

// Gives the new scale, or nothing unless exactly two known fingers of this generation are down.
// Fingers 100 apart at scale 1.5 that move to 150 apart give 1.5 * 150 / 100 = 2.25. A start
// distance of zero is refused, as it would be divided by.
std::optional<double> TwoFingerPinch::move(int id, QPointF position, quint64 generation) {
  if (generation_ != generation) return std::nullopt;
  const auto held = std::find_if(pointers_.begin(), pointers_.end(), [id](const auto& p) { return p.first == id; });
  if (held == pointers_.end()) return std::nullopt;
  held->second = position;
  if (pointers_.size() != 2 || !startDistance_ || *startDistance_ <= 0) return std::nullopt;
  return startScale_ * QLineF(pointers_[0].second, pointers_[1].second).length() / *startDistance_;
}

void TwoFingerPinch::end(int id) {
  std::erase_if(pointers_, [id](const auto& p) { return p.first == id; });
  if (pointers_.size() <= 1) startDistance_.reset();
}

// Without a start distance, move gives nothing until two fingers are down again.
void TwoFingerPinch::cancel() {
  pointers_.clear();
  startDistance_.reset();
}

}  // namespace orlimar
