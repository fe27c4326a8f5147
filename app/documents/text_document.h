#pragma once

// One text document of the vault as data, apart from the editor page that
// shows it: its item id, the lines as read (with their bytes, line ends and
// encoding), the text last read or stored, whether its bytes allow editing,
// and the work on the vault: reading it, storing an edited text (the item
// gets a new id; every line the user did not touch keeps its bytes), and
// the thumbnail after a save. The page (TextEditorScreen) puts the text into
// its editor and decides when to read and to store.
//
//   TextDocument document(vault, {.id = item.id});
//   const QString text = co_await document.read();
//   const QString id = co_await document.store(edited);   // the new id
//
// UI thread only; no widgets.

#include "engine/async/future.h"
#include "documents/text_lines.h"

#include <QByteArray>
#include <QObject>
#include <QPointF>
#include <QString>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orlimar {

class AppVault;

struct TextDocumentOptions {
  QString id{};    // empty: a new document
  QString name{};  // the file name, whose ending gives the kind
  // Stores a new document's bytes and answers the new item's id; required
  // when id is empty.
  std::function<engine::Future<QString>(const QByteArray& bytes)> onCreate{};
  // The thumbnail of a text, none when it has none; empty: no thumbnails.
  std::function<engine::Future<std::optional<QByteArray>>(const QString& text)> thumbnail{};
};

class TextDocument : public QObject {
 public:
  TextDocument(std::shared_ptr<AppVault> vault, TextDocumentOptions options, QObject* parent = nullptr);
  ~TextDocument() override;

  const QString& itemId() const { return id_; }
  bool isNew() const { return id_.isEmpty(); }
  // The text as last read or stored: lines joined by "\n".
  const QString& savedText() const { return savedText_; }
  const TextLines& lines() const { return lines_; }
  // The bytes read are no well-formed text of their encoding: an edited
  // line would lose them, so the page does not edit until told to.
  bool encodingLocked() const { return encodingLocked_; }
  void unlockEncoding() { encodingLocked_ = false; }
  bool storedOnce() const { return storedOnce_; }

  // The kind its name gives.
  bool isMarkdown() const;
  bool isCsv() const;
  bool isHtml() const;
  // HTML or XML: coloured as markup.
  bool isMarkup() const;

  // Reads the document and answers its text; fails with the read.
  QCoro::Task<QString> read();
  // Stores text, a new document through onCreate, and answers the item's
  // new id; fails with the write (the state stays as it was).
  QCoro::Task<QString> store(QString text);
  // Stores the thumbnail of text for the item; a failure is dropped.
  QCoro::Task<> storeThumbnail(QString text);
  // Forgets the plain text.
  void clear();

 private:
  std::shared_ptr<AppVault> vault_;
  TextDocumentOptions options_;
  QString id_;
  TextLines lines_;
  QString savedText_;
  bool encodingLocked_ = false;
  bool storedOnce_ = false;
};

// Two fingers on the document scale it by the ratio of their distance now to
// their distance when the second one landed; a third finger stops it until
// two remain. Fingers that landed in another generation of the page's
// content guard are forgotten.
class TwoFingerPinch {
 public:
  // A finger landed (or moved while held) at position; scale is the text's scale now.
  void down(int id, QPointF position, quint64 generation, double scale);
  // A held finger moved: the scale the pinch asks for, if any.
  std::optional<double> move(int id, QPointF position, quint64 generation);
  void end(int id);
  void cancel();
  bool empty() const { return pointers_.empty(); }

 private:
  // Fingers by touch point id, in the order they landed.
  std::vector<std::pair<int, QPointF>> pointers_;
  std::optional<double> startDistance_;
  double startScale_ = 1.0;
  std::optional<quint64> generation_;
};

}  // namespace orlimar
