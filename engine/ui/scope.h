#pragma once

// Inherited scopes: a widget high in the tree provides a value that every
// widget beneath it can look up.
//
//   class SettingsScope : public QWidget { ... };          // provides itself
//   auto* settings = Scope<SettingsScope>::of(this);
//
//   Scope<VaultSectionState>::provide(sectionWidget, &state_);  // provides an object
//   auto* section = Scope<VaultSectionState>::of(this);
//
// of() walks from the widget (included) up its parent chain, within its
// window, and returns the nearest provider: a widget that is itself a T, or a
// widget that provides a T through provide(). nullptr when there is none.
// Changes are the provider's business (signals or a ValueNotifier the
// dependant listens to). UI thread only.

#include <QByteArray>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <type_traits>
#include <typeinfo>

namespace orlimar::engine {

template<typename T>
class Scope {
 public:
  static T* of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
      if constexpr (std::is_class_v<T>) {
        if (auto* self = dynamic_cast<T*>(const_cast<QWidget*>(w))) return self;
      }
      const QVariant v = w->property(key().constData());
      if (v.isValid()) return static_cast<T*>(v.value<void*>());
      if (w->isWindow()) break;
    }
    return nullptr;
  }

  // Makes host provide value to its descendants (replacing an earlier
  // one). value must stay alive until withdrawn or host is gone.
  static void provide(QWidget* host, T* value) {
    if (!value) {
      withdraw(host);
      return;
    }
    host->setProperty(key().constData(), QVariant::fromValue(static_cast<void*>(value)));
  }

  static void withdraw(QWidget* host) { host->setProperty(key().constData(), QVariant()); }

 private:
  static const QByteArray& key() {
    static const QByteArray k = QByteArray("orlimar.scope.") + typeid(T).name();
    return k;
  }
};

}  // namespace orlimar::engine
