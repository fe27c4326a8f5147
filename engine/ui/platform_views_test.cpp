// Platform views: factories by type, fresh ids and ownership by the parent.
#include <gtest/gtest.h>

#include <QPointer>

#include "engine/ui/platform_views.h"

namespace orlimar::engine {
namespace {

// Takes one registry through the life of a view type: unknown, registered, asked for twice,
// removed and registered again. The factory records the id and arguments it receives, so what
// create() passed on can be compared with the view it returned. Real widgets are built, so a
// QApplication has to exist before the test runs.
TEST(PlatformViews, CreatesViewsOfRegisteredTypesOnly) {
  PlatformViews views;
  QWidget parent;
  EXPECT_EQ(views.create(QStringLiteral("t/map"), Value(), &parent).widget, nullptr);

  std::vector<std::pair<qint64, Value>> made;
  views.registerViewFactory(QStringLiteral("t/map"), [&](qint64 id, const Value& args, QWidget* p) {
    made.emplace_back(id, args);
    return new QWidget(p);
  });
  EXPECT_TRUE(views.hasFactory(QStringLiteral("t/map")));
  const auto a = views.create(QStringLiteral("t/map"), Value::map({{"dark", true}}), &parent);
  const auto b = views.create(QStringLiteral("t/map"), Value(), &parent);
  ASSERT_NE(a.widget, nullptr);
  ASSERT_NE(b.widget, nullptr);
  EXPECT_EQ(a.widget->parentWidget(), &parent);
  // Ids come from one counter for the whole process, so they are compared with each other and not
  // with fixed numbers.
  EXPECT_NE(a.id, b.id);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0], std::make_pair(a.id, Value::map({{"dark", true}})));
  EXPECT_EQ(views.create(QStringLiteral("t/other"), Value(), &parent).id, -1);

  // A factory that makes nothing gives no view; removing the factory ends the type.
  views.registerViewFactory(QStringLiteral("t/none"), [](qint64, const Value&, QWidget*) { return nullptr; });
  EXPECT_EQ(views.create(QStringLiteral("t/none"), Value(), &parent).widget, nullptr);
  views.registerViewFactory(QStringLiteral("t/map"), {});
  EXPECT_FALSE(views.hasFactory(QStringLiteral("t/map")));
  EXPECT_EQ(views.create(QStringLiteral("t/map"), Value(), &parent).widget, nullptr);

  // The parent owns its views.
  QPointer<QWidget> owned(a.widget);
  {
    QWidget holder;
    // The widget comes back without a parent, so create() has to put it under holder, whose
    // destruction then deletes it and clears the QPointer.
    views.registerViewFactory(QStringLiteral("t/map"), [](qint64, const Value&, QWidget*) { return new QWidget; });
    const auto c = views.create(QStringLiteral("t/map"), Value(), &holder);
    EXPECT_EQ(c.widget->parentWidget(), &holder);
    owned = c.widget;
  }
  EXPECT_TRUE(owned.isNull());
}

}  // namespace
}  // namespace orlimar::engine
