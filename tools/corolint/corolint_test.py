#!/usr/bin/env python3
"""Cases the coroutine check must refuse and cases it must let through."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corolint  # noqa: E402

# Declarations the snippets lean on, in a header of their own.
PRELUDE = '''
enum class Outcome { cancelled, presented };
namespace engine { struct Gen { using Token = std::uint64_t; }; }
'''

# (name, code, findings as "line:rule"); line 1 is the first line of code.
REFUSED = [
    ('capture of a QPointer', '''
        QCoro::Task<> Page::persist() {
          const QPointer<Page> self(this);
          co_await reporter.report(message, [self] { return bool(self); });
        }''', ['3:capture']),
    ('init capture building a QPointer', '''
        QCoro::Task<> Page::run() {
          co_await ask([self = QPointer(this)] { return !self.isNull(); });
        }''', ['2:capture']),
    ('copy of everything', '''
        QCoro::Task<> run(int n) {
          co_await ask([=] { return n > 0; });
        }''', ['2:capture']),
    ('copy of the object', '''
        QCoro::Task<> Page::run() {
          co_await ask([*this] { return ready(); });
        }''', ['2:capture']),
    ('capture over lines, past comments and strings', '''
        QCoro::Task<> run(QString name) {
          co_await show(  // a note; with { and ( in it
              "text; {(", R"(raw ")" ;)", /* [name] */
              [name] { return name.size(); });
        }''', ['4:capture']),
    ('capture in a co_yield', '''
        QCoro::Generator<int> run(std::shared_ptr<Model> model) {
          co_yield weigh([model] { return model->size(); });
        }''', ['2:capture']),
    ('capture in an awaited condition', '''
        QCoro::Task<> run(QString label) {
          if (co_await ask([label] { return label; })) done();
        }''', ['2:capture']),
    ('capture of an auto local', '''
        QCoro::Task<> run() {
          const auto stop = token();
          co_await wait([stop] { return stop.requested(); });
        }''', ['3:capture']),
    ('conditional yielding a std::function', '''
        QCoro::Task<> exportTask(std::function<bool()> stillCurrent) {
          co_await share(bytes, stillCurrent ? stillCurrent : std::function<bool()>([] { return true; }));
        }''', ['2:conditional']),
    ('conditional yielding a string in co_return co_await', '''
        QCoro::Task<QString> run(bool flag) {
          co_return co_await show(flag ? tr("a") : QString());
        }''', ['2:conditional']),
    ('aggregate with a string member', '''
        QCoro::Task<> run(QString name) {
          co_await save(Options{name, 3});
        }''', ['2:braced']),
    ('empty braces for a parameter', '''
        QCoro::Task<> run(QString folder) {
          co_await makeCollection(folder, {});
        }''', ['2:braced']),
    ('list of strings', '''
        QCoro::Task<> run() {
          co_await remove({QStringLiteral("a"), QStringLiteral("b")});
        }''', ['2:braced']),
    ('designated member that is not scalar', '''
        QCoro::Task<> run() {
          co_await pick(context, {.title = texts().title(), .duplicating = false});
        }''', ['2:braced']),
    ('three patterns in one statement', '''
        QCoro::Task<> run(QString a, bool f) {
          co_await go([a] { return a; }, f ? a : QString(),
                      Options{a});
        }''', ['2:capture', '2:conditional', '3:braced']),
    ('coroutine with a const reference spawned', '''
        QCoro::Task<> show(const QString& text) {
          co_await screen(text);
        }
        void Page::open() {
          engine::spawn(this, show(QStringLiteral("x")), QStringLiteral("page.open"));
        }''', ['5:ref-param']),
    ('coroutine with a const reference stored in its own statement', '''
        QCoro::Task<bool> confirm(QWidget* context, const QString& label) {
          co_return co_await ask(context, label);
        }
        QCoro::Task<> run(QWidget* context, bool on) {
          const auto asking = confirm(context, on ? texts().enable() : texts().disable());
          co_await asking;
        }''', ['5:ref-param']),
    ('coroutine with an rvalue reference handed to toFuture', '''
        QCoro::Task<> keep(std::vector<Item>&& items) {
          co_await store(items);
        }
        engine::Future<void> later(std::vector<Item> items) {
          return engine::toFuture(keep(std::move(items)));
        }''', ['5:ref-param']),
    ('capturing lambda coroutine spawned where it is written', '''
        void Page::open(QString name) {
          engine::spawn(this, [this, name]() -> QCoro::Task<> {
            co_await load(name);
            show(name);
          }(), QStringLiteral("page.open"));
        }''', ['2:closure']),
    ('capturing lambda coroutine held in a variable and spawned', '''
        void Page::open() {
          auto read = [this]() -> QCoro::Task<> { co_await load(); };
          engine::spawn(this, read(), QStringLiteral("page.read"));
        }''', ['3:closure']),
    ('a member returned by name', '''
        QCoro::Task<Value> Bridge::handle() {
          if (!ready_) co_return last_;
          QPointer<Bridge> self(this);
          co_await refresh();
          co_return self->last_;
        }''', ['2:member-return', '5:member-return']),
]

ACCEPTED = [
    ('captures that copy nothing with a destructor', '''
        QCoro::Task<> Page::run(int n, Item* item, engine::Gen::Token gen, qsizetype at) {
          const quint64 generation = current();
          bool done = false;
          co_await ask([this] { return ready(); }, [&] { return done; }, [&done, &r = result_] { return r; },
                       [] { return 1; }, [n, item, gen, at, generation] { return n + at; },
                       [k = 5, p = this, s = item, &q = queue_] { return k; });
        }'''),
    ('a lambda body with statements of its own', '''
        QCoro::Task<> run(QString name) {
          co_await run([&] {
            const QString s = ok ? QStringLiteral("a") : QString();
            auto inner = [s, name] { return s + name; };
            if (s.isEmpty()) { return Options{s, 1}; }
            return Options{inner(), 2};
          });
        }'''),
    ('hoisted values', '''
        QCoro::Task<> Page::persist(std::function<bool()> stillCurrent) {
          const QPointer<Page> self(this);
          const auto mounted = [self] { return bool(self); };
          const std::function<bool()> current = stillCurrent ? stillCurrent : std::function<bool()>([] { return true; });
          const Options options{name_, 3};
          co_await reporter.report(message, mounted, current, options);
        }'''),
    ('scalar conditionals and lists', '''
        QCoro::Task<Outcome> run(bool fast, bool offered) {
          co_await wait(fast ? 10 : -20, QPoint{1, 2}, Options{.biometricOnly = true, .sticky = false});
          co_await align(fast ? Qt::AlignLeft : Qt::AlignRight, fast ? "a" : "b", fast ? nullptr : this);
          co_return co_await offered ? Outcome::cancelled : Outcome::presented;
        }'''),
    ('hazards only in comments and strings', '''
        QCoro::Task<> run() {
          // co_await report([self] { return bool(self); }, c ? a : QString(), Options{name});
          /* co_await x ? QString() : QString(); */
          co_await log("co_await show([self] {}); ? : {x}");
        }'''),
    ('a lambda in the body of an awaited condition', '''
        QCoro::Task<> run(QString name) {
          if (co_await ready()) use([name] { return name; });
          while (co_await more()) { list.push_back(Item{name}); }
        }'''),
    ('digit separators, subscripts and attributes', '''
        QCoro::Task<> run(QList<int> values, int i) {
          [[maybe_unused]] const int big = 1'000'000;
          co_await wait(values[i], big, 'x');
        }'''),
    ('a reviewed line', '''
        QCoro::Task<> run(QString name) {
          co_await ask([name] { return name; });  // corolint: allow capture
        }'''),
    ('coroutines that take values or are awaited where they are called', '''
        QCoro::Task<> show(QString text) { co_await screen(text); }
        QCoro::Task<> note(const QString& text) { co_await screen(text); }
        QCoro::Task<> run() {
          co_await note(QStringLiteral("x"));
          co_await engine::whenAll(note(a), note(b));
          const bool shown = co_await note(name) && ready;
        }
        void Page::open() {
          engine::spawn(this, show(QStringLiteral("x")), QStringLiteral("page.open"));
          auto task = show(QStringLiteral("y"));
        }'''),
    ('lambda coroutines that take values and capture nothing', '''
        QCoro::Task<> Page::load() {
          auto read = [this]() -> QCoro::Task<> { co_await fetch(); };
          co_await read();
        }
        void Page::open(QString name) {
          engine::spawn(this, [](QPointer<Page> self, QString name) -> QCoro::Task<> {
            co_await load(name);
            if (self) self->show(name);
          }(this, name), QStringLiteral("page.open"));
          auto read = [](QString id) -> QCoro::Task<> { co_await load(id); };
          engine::spawn(this, read(name), QStringLiteral("page.read"));
          auto held = [this]() -> QCoro::Task<> { co_await load(); };
          co_await held();
        }'''),
    ('a file-local namesake of a coroutine in another file', '''
        Steps sweep(GalleryScreen& level) { return measure(level); }
        void bench() { sweep(*level); }'''),
    ('returns that copy a member or hand on a local', '''
        QCoro::Task<Value> Bridge::handle() {
          if (!ready_) co_return Value(last_);
          Value fresh = co_await read();
          if (fresh.isNull()) co_return stored;
          co_return fresh;
        }'''),
]

OTHER_FILE = '''
static QCoro::Task<> sweep(const QString& folder) { co_await clean(folder); }
'''


def findings(code):
    found = corolint.scan([('prelude.h', PRELUDE), ('other.cpp', OTHER_FILE),
                           ('case.cpp', textwrap.dedent(code).lstrip('\n'))])
    return ['%d:%s' % (line, rule) for path, line, rule, _ in found if path == 'case.cpp']


class CorolintTest(unittest.TestCase):
    def test_refused(self):
        for name, code, expected in REFUSED:
            with self.subTest(name):
                self.assertEqual(sorted(findings(code)), sorted(expected))

    def test_accepted(self):
        for name, code in ACCEPTED:
            with self.subTest(name):
                self.assertEqual(findings(code), [])

    def test_command_line_names_file_line_and_rule(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'app'))
            with open(os.path.join(root, 'app', 'page.cpp'), 'w') as f:
                f.write(textwrap.dedent(REFUSED[0][1]).lstrip('\n'))
            run = subprocess.run([sys.executable, corolint.__file__, '--root', root, 'app'],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertRegex(run.stdout, r'^app/page\.cpp:3: \[capture\] ')
            os.remove(os.path.join(root, 'app', 'page.cpp'))
            run = subprocess.run([sys.executable, corolint.__file__, '--root', root, 'app'],
                                 capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ''))


if __name__ == '__main__':
    unittest.main()
