#!/usr/bin/env python3
"""Generates the message catalogue AppLocalizations from its data files.

    l10ngen.py --schema keys.json --data DIR --out DIR     write the C++ sources
    l10ngen.py --schema keys.json --data DIR --check       validate only

The schema lists every key in order with its arguments and their types and,
for a plural key, the argument that chooses the form. DIR holds one file per
language (<code>.json) mapping every key to its text, written in a subset of
ICU MessageFormat:

    {name}                                   an argument
    {name, plural, one {...} other {...}}    forms chosen by a count; inside a
                                             form, # stands for the count
    ''                                       one apostrophe
    '{...}'                                  quoted literal text

Any mismatch fails: a missing or extra key, a form with other arguments than
the schema names, a plural form in the wrong place, or a plural that lacks a
category its language needs. Only the Python standard library is used.
"""

import argparse
import json
import os
import re
import sys

# Argument types of the schema and their C++ parameter types.
ARG_TYPES = {
    "int": "qint64",       # inserted as plain decimal digits
    "compact": "qint64",   # inserted in the locale's short compact decimal form
    "text": "const QString&",  # inserted unchanged
}

# CLDR plural categories for integers, per language: the categories a
# language distinguishes, and those a plural text must give (other is always
# required; es and fr may give many for very large round numbers).
PLURAL_CATEGORIES = {
    "de": ({"one", "other"}, {"one", "other"}),
    "en": ({"one", "other"}, {"one", "other"}),
    "es": ({"one", "many", "other"}, {"one", "other"}),
    "fr": ({"one", "many", "other"}, {"one", "other"}),
    "ja": ({"other"}, {"other"}),
    "ko": ({"other"}, {"other"}),
    "ru": ({"one", "few", "many", "other"}, {"one", "few", "many", "other"}),
    "zh": ({"other"}, {"other"}),
}
# Languages whose category one holds counts other than 1 (French: 0 and 1);
# their one form must show the count instead of a fixed digit.
ONE_COVERS_MORE = {"fr"}

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "return", "short", "signed", "sizeof", "static", "struct",
    "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
    # Qt's keyword macros
    "signals", "slots", "emit", "foreach", "forever",
}
# Names the catalogue class uses for itself.
RESERVED = {"localeTag", "current", "forLocale", "forLanguage", "isSupported", "supportedLanguages"}

IDENT = re.compile(r"^[a-z][A-Za-z0-9]*$")


class CatalogueError(Exception):
    pass


# ---------------------------------------------------------------- schema

class Key:
    def __init__(self, name, args, plural):
        self.name = name
        self.args = args          # list of (name, type)
        self.plural = plural      # argument name or None

    @property
    def cpp_name(self):
        return self.name + "_" if self.name in CPP_KEYWORDS else self.name

    def arg_type(self, name):
        return dict(self.args)[name]


def load_json(path):
    def no_duplicates(pairs):
        seen = {}
        for k, v in pairs:
            if k in seen:
                raise CatalogueError("%s: key %r appears twice" % (path, k))
            seen[k] = v
        return seen
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f, object_pairs_hook=no_duplicates)
    except (OSError, ValueError) as e:
        raise CatalogueError("%s: %s" % (path, e))


def load_schema(path):
    data = load_json(path)
    languages = data.get("languages")
    if not isinstance(languages, list) or not languages:
        raise CatalogueError("%s: no languages" % path)
    for code in languages:
        if code not in PLURAL_CATEGORIES:
            raise CatalogueError("%s: language %r has no plural rules here" % (path, code))
    keys = []
    seen = set()
    for group in data.get("groups", []):
        for name, entry in group["keys"].items():
            if not IDENT.match(name) or name in RESERVED:
                raise CatalogueError("%s: bad key name %r" % (path, name))
            if name in seen:
                raise CatalogueError("%s: key %r appears twice" % (path, name))
            seen.add(name)
            args = []
            for arg, typ in entry.get("args", {}).items():
                if typ not in ARG_TYPES:
                    raise CatalogueError("%s: %s: argument %s has unknown type %r" % (path, name, arg, typ))
                if not IDENT.match(arg) or arg in CPP_KEYWORDS:
                    raise CatalogueError("%s: %s: bad argument name %r" % (path, name, arg))
                args.append((arg, typ))
            plural = entry.get("plural")
            if plural is not None and (plural not in dict(args) or dict(args)[plural] != "int"):
                raise CatalogueError("%s: %s: plural argument %r is not an int argument" % (path, name, plural))
            extra = set(entry) - {"args", "plural"}
            if extra:
                raise CatalogueError("%s: %s: unknown fields %s" % (path, name, sorted(extra)))
            keys.append(Key(name, args, plural))
    if not keys:
        raise CatalogueError("%s: no keys" % path)
    return languages, keys


# ---------------------------------------------------------------- messages
# A message is a list of parts: ("text", str), ("arg", name), ("count", None)
# for # inside a plural form, or ("plural", name, {category: message}).

class Parser:
    def __init__(self, text, where):
        self.s = text
        self.i = 0
        self.where = where

    def fail(self, what):
        raise CatalogueError("%s: %s at offset %d in %r" % (self.where, what, self.i, self.s))

    def parse(self):
        parts = self.message(in_plural=False)
        if self.i != len(self.s):
            self.fail("unmatched '}'")
        return parts

    def message(self, in_plural):
        parts = []
        buf = []
        s = self.s
        while self.i < len(s):
            c = s[self.i]
            if c == "'":
                nxt = s[self.i + 1] if self.i + 1 < len(s) else ""
                if nxt == "'":
                    buf.append("'")
                    self.i += 2
                elif nxt in "{}" or (in_plural and nxt == "#"):
                    end = self.i + 1
                    while True:
                        end = s.find("'", end)
                        if end < 0:
                            self.fail("unterminated quote")
                        if s.startswith("''", end):
                            end += 2
                            continue
                        break
                    buf.append(s[self.i + 1:end].replace("''", "'"))
                    self.i = end + 1
                else:
                    buf.append("'")
                    self.i += 1
            elif c == "{":
                if buf:
                    parts.append(("text", "".join(buf)))
                    buf = []
                parts.append(self.argument(in_plural))
            elif c == "}":
                break
            elif c == "#" and in_plural:
                if buf:
                    parts.append(("text", "".join(buf)))
                    buf = []
                parts.append(("count", None))
                self.i += 1
            else:
                buf.append(c)
                self.i += 1
        if buf:
            parts.append(("text", "".join(buf)))
        return parts

    def argument(self, in_plural):
        close = self.s.find("}", self.i)
        comma = self.s.find(",", self.i)
        if close < 0:
            self.fail("unterminated argument")
        if comma < 0 or comma > close:
            name = self.s[self.i + 1:close].strip()
            if not IDENT.match(name):
                self.fail("bad argument name %r" % name)
            self.i = close + 1
            return ("arg", name)
        name = self.s[self.i + 1:comma].strip()
        m = re.compile(r"\s*plural\s*,").match(self.s, comma + 1)
        if not IDENT.match(name) or not m:
            self.fail("expected {name} or {name, plural, ...}")
        if in_plural:
            self.fail("nested plural")
        self.i = m.end()
        forms = {}
        selector = re.compile(r"\s*([a-z]+)\s*\{")
        while True:
            m = selector.match(self.s, self.i)
            if not m:
                break
            category = m.group(1)
            if category in forms:
                self.fail("category %r given twice" % category)
            self.i = m.end()
            forms[category] = self.message(in_plural=True)
            if self.i >= len(self.s) or self.s[self.i] != "}":
                self.fail("unterminated plural form")
            self.i += 1
        while self.i < len(self.s) and self.s[self.i].isspace():
            self.i += 1
        if self.i >= len(self.s) or self.s[self.i] != "}":
            self.fail("unterminated plural")
        self.i += 1
        if not forms:
            self.fail("plural without forms")
        return ("plural", name, forms)


def used_args(parts, count_name=None):
    used = set()
    for p in parts:
        if p[0] == "arg":
            used.add(p[1])
        elif p[0] == "count":
            used.add(count_name)
        elif p[0] == "plural":
            for form in p[2].values():
                used |= used_args(form, p[1])
    return used


def check_message(lang, key, parts, where):
    expected = {name for name, _ in key.args}
    plurals = [p for p in parts if p[0] == "plural"]
    if plurals and key.plural is None:
        raise CatalogueError("%s: %s has no plural forms in the schema" % (where, key.name))
    if len(plurals) > 1:
        raise CatalogueError("%s: more than one plural" % where)
    for p in plurals:
        if p[1] != key.plural:
            raise CatalogueError("%s: plural chooses by %r, the schema by %r" % (where, p[1], key.plural))
        allowed, required = PLURAL_CATEGORIES[lang]
        categories = set(p[2])
        if not required <= categories:
            raise CatalogueError("%s: plural lacks the categories %s that %s needs"
                                 % (where, ", ".join(sorted(required - categories)), lang))
        if not categories <= allowed:
            raise CatalogueError("%s: plural categories %s do not exist in %s"
                                 % (where, ", ".join(sorted(categories - allowed)), lang))
        others = expected - {key.plural}
        for category, form in p[2].items():
            missing = others - used_args(form, p[1])
            if missing:
                raise CatalogueError("%s: form %s lacks {%s}" % (where, category, "}, {".join(sorted(missing))))
        if lang in ONE_COVERS_MORE and "one" in p[2] and key.plural not in used_args(p[2]["one"], p[1]):
            raise CatalogueError("%s: the one form of %s covers more counts than 1 and must show the count"
                                 % (where, lang))
    used = used_args(parts)
    if used != expected:
        detail = []
        if expected - used:
            detail.append("lacks {%s}" % "}, {".join(sorted(expected - used)))
        if used - expected:
            detail.append("has unknown {%s}" % "}, {".join(sorted(used - expected)))
        raise CatalogueError("%s: %s" % (where, "; ".join(detail)))


def load_languages(data_dir, languages, keys):
    texts = {}
    for lang in languages:
        path = os.path.join(data_dir, lang + ".json")
        data = load_json(path)
        names = [k.name for k in keys]
        missing = [n for n in names if n not in data]
        extra = [n for n in data if n not in set(names)]
        if missing:
            raise CatalogueError("%s: missing keys: %s" % (path, ", ".join(missing)))
        if extra:
            raise CatalogueError("%s: keys not in the schema: %s" % (path, ", ".join(extra)))
        parsed = {}
        for key in keys:
            text = data[key.name]
            where = "%s: %s" % (path, key.name)
            if not isinstance(text, str):
                raise CatalogueError("%s: not a text" % where)
            parts = Parser(text, where).parse()
            check_message(lang, key, parts, where)
            parsed[key.name] = parts
        texts[lang] = parsed
    return texts


# ---------------------------------------------------------------- C++ output

def cpp_string(text):
    out = []
    for ch in text:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif 0x20 <= o < 0x7F:
            out.append(ch)
        elif o < 0x10000:
            out.append("\\u%04X" % o)
        else:
            out.append("\\U%08X" % o)
    return "QStringLiteral(\"%s\")" % "".join(out)


def cpp_value(key, name):
    typ = key.arg_type(name)
    if typ == "int":
        return "QString::number(%s)" % name
    if typ == "compact":
        return "l10n::compactNumber(localeTag(), %s)" % name
    return name


def cpp_expression(key, parts, count_name=None):
    pieces = []
    for p in parts:
        if p[0] == "text":
            pieces.append(cpp_string(p[1]))
        elif p[0] == "arg":
            pieces.append(cpp_value(key, p[1]))
        elif p[0] == "count":
            pieces.append(cpp_value(key, count_name))
        else:
            raise AssertionError("plural inside an expression")
    if not pieces:
        return "QString()"
    return " + ".join(pieces)

CATEGORY_ENUM = {"zero": "Zero", "one": "One", "two": "Two", "few": "Few", "many": "Many", "other": "Other"}


def cpp_body(key, parts):
    plural = [p for p in parts if p[0] == "plural"]
    if not plural:
        return ["  return %s;" % cpp_expression(key, parts)]
    # Split the message around its plural: prefix, forms, suffix.
    idx = parts.index(plural[0])
    prefix, suffix = parts[:idx], parts[idx + 1:]
    name, forms = plural[0][1], plural[0][2]
    lines = ["  switch (l10n::pluralCategory(localeTag(), %s)) {" % name]
    for category in ["zero", "one", "two", "few", "many"]:
        if category in forms:
            lines.append("  case l10n::PluralCategory::%s:" % CATEGORY_ENUM[category])
            lines.append("    return %s;" % cpp_expression(key, prefix + forms[category] + suffix, name))
    lines.append("  default:")
    lines.append("    return %s;" % cpp_expression(key, prefix + forms["other"] + suffix, name))
    lines.append("  }")
    return lines


def signature(key):
    return ", ".join("%s %s" % (ARG_TYPES[t], n) for n, t in key.args)


def class_name(lang):
    return "AppLocalizations" + lang[0].upper() + lang[1:]


HEADER_NOTE = "// Generated by tools/l10ngen/l10ngen.py from app/l10n/data. Do not edit.\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def doc_line(text):
    # One comment line: no line breaks, and no backslash that could splice
    # the next line into the comment.
    line = text.replace("\n", " ⏎ ").replace("\\", "\\ ")
    if len(line) > 90:
        line = line[:89] + "…"
    return line


def render_header(languages, keys, english):
    out = [HEADER_NOTE, "#pragma once\n",
           "#include <QString>",
           "#include <QStringList>",
           "",
           "#include <memory>",
           "",
           "class QLocale;",
           "",
           "namespace orlimar {",
           "",
           "// The message catalogue: one member per user-facing text, one class per",
           "// language. A catalogue is immutable; its only state is its language.",
           "class AppLocalizations {",
           " public:",
           "  virtual ~AppLocalizations();",
           "  AppLocalizations(const AppLocalizations&) = delete;",
           "  AppLocalizations& operator=(const AppLocalizations&) = delete;",
           "",
           "  // The bare language code of this catalogue (\"de\", \"en\", …); the catalogue",
           "  // chooses plural forms and formats compact numbers with it.",
           "  const QString& localeTag() const { return localeTag_; }",
           "",
           "  // The catalogue's languages, in this order: %s." % ", ".join(languages),
           "  static const QStringList& supportedLanguages();",
           "  // True when the canonical language code of the locale is one of them.",
           "  static bool isSupported(const QLocale& locale);",
           "  // A new catalogue for the locale's language; region and script are",
           "  // ignored. Throws std::invalid_argument for any other language.",
           "  static std::unique_ptr<AppLocalizations> forLocale(const QLocale& locale);",
           "  // The same for a bare language code, which must be one of the languages.",
           "  static std::unique_ptr<AppLocalizations> forLanguage(const QString& code);",
           "  // The catalogue of the application's LocaleScope, in its current language;",
           "  // the reference stays valid while the scope lives. English while no scope",
           "  // exists.",
           "  static const AppLocalizations& current();",
           ""]
    for key in keys:
        out.append("  // %s" % doc_line(english[key.name]))
        out.append("  virtual QString %s(%s) const = 0;" % (key.cpp_name, signature(key)))
    out += ["",
            " protected:",
            "  explicit AppLocalizations(QString localeTag);",
            "",
            " private:",
            "  const QString localeTag_;",
            "};",
            ""]
    for lang in languages:
        cls = class_name(lang)
        out.append("class %s final : public AppLocalizations {" % cls)
        out.append(" public:")
        out.append("  %s();" % cls)
        for key in keys:
            out.append("  QString %s(%s) const override;" % (key.cpp_name, signature(key)))
        out.append("};")
        out.append("")
    out.append("}  // namespace orlimar")
    return "\n".join(out) + "\n"


def render_language(lang, keys, parsed):
    cls = class_name(lang)
    out = [HEADER_NOTE,
           '#include "l10n/app_localizations.h"',
           '#include "l10n/l10n_format.h"',
           "",
           "namespace orlimar {",
           "",
           '%s::%s() : AppLocalizations(QStringLiteral("%s")) {}' % (cls, cls, lang),
           ""]
    for key in keys:
        out.append("QString %s::%s(%s) const {" % (cls, key.cpp_name, signature(key)))
        out += cpp_body(key, parsed[key.name])
        out.append("}")
        out.append("")
    out.append("}  // namespace orlimar")
    return "\n".join(out) + "\n"


def render_factory(languages):
    out = [HEADER_NOTE,
           '#include "l10n/app_localizations.h"',
           "",
           "namespace orlimar {",
           "",
           "AppLocalizations::AppLocalizations(QString localeTag) : localeTag_(std::move(localeTag)) {}",
           "",
           "AppLocalizations::~AppLocalizations() = default;",
           "",
           "const QStringList& AppLocalizations::supportedLanguages() {",
           "  static const QStringList languages{%s};" % ", ".join('QStringLiteral("%s")' % l for l in languages),
           "  return languages;",
           "}",
           "",
           "namespace l10n {",
           "",
           "// The catalogue of one of the supported languages, or null.",
           "std::unique_ptr<AppLocalizations> createCatalogue(const QString& code) {"]
    for lang in languages:
        out.append('  if (code == QLatin1String("%s")) return std::make_unique<%s>();' % (lang, class_name(lang)))
    out += ["  return nullptr;", "}", "", "}  // namespace l10n", "}  // namespace orlimar"]
    return "\n".join(out) + "\n"


def render_by_key(keys):
    """A lookup by key name for tests that check texts from a data table."""
    out = [HEADER_NOTE,
           '#include "l10n/app_localizations.h"',
           "",
           "#include <QVariantList>",
           "",
           "#include <optional>",
           "",
           "namespace orlimar::l10n::testing {",
           "",
           "QStringList allKeys() {",
           "  return {"]
    out += ['      QStringLiteral("%s"),' % k.name for k in keys]
    out += ["  };",
            "}",
            "",
            "// The text of `key` with `args` converted to its parameter types; nothing",
            "// for an unknown key or a wrong number of arguments.",
            "std::optional<QString> textByKey(const AppLocalizations& l, const QString& key,",
            "                                 const QVariantList& args) {"]
    for key in keys:
        call = []
        for i, (name, typ) in enumerate(key.args):
            call.append("args.at(%d).%s" % (i, "toString()" if typ == "text" else "toLongLong()"))
        out.append('  if (key == QLatin1String("%s")) {' % key.name)
        out.append("    if (args.size() != %d) return std::nullopt;" % len(key.args))
        out.append("    return l.%s(%s);" % (key.cpp_name, ", ".join(call)))
        out.append("  }")
    out += ["  return std::nullopt;", "}", "", "}  // namespace orlimar::l10n::testing"]
    return "\n".join(out) + "\n"


def english_text(parts):
    out = []
    for p in parts:
        if p[0] == "text":
            out.append(p[1])
        elif p[0] == "arg":
            out.append("<%s>" % p[1])
        elif p[0] == "count":
            out.append("#")
        else:
            out.append(" / ".join("%s: %s" % (c, english_text(f)) for c, f in p[2].items()))
    return "".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--schema", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args(argv)
    try:
        languages, keys = load_schema(args.schema)
        texts = load_languages(args.data, languages, keys)
    except CatalogueError as e:
        print("l10ngen: error: %s" % e, file=sys.stderr)
        return 1
    if args.check:
        return 0
    if not args.out:
        ap.error("--out or --check is required")
    out_dir = os.path.join(args.out, "l10n")
    os.makedirs(out_dir, exist_ok=True)
    doc_lang = "en" if "en" in languages else languages[0]
    english = {k.name: english_text(texts[doc_lang][k.name]) for k in keys}
    write_if_changed(os.path.join(out_dir, "app_localizations.h"), render_header(languages, keys, english))
    write_if_changed(os.path.join(out_dir, "app_localizations.cpp"), render_factory(languages))
    write_if_changed(os.path.join(out_dir, "app_localizations_by_key.cpp"), render_by_key(keys))
    for lang in languages:
        write_if_changed(os.path.join(out_dir, "app_localizations_%s.cpp" % lang),
                         render_language(lang, keys, texts[lang]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
