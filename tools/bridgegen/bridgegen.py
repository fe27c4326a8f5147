#!/usr/bin/env python3
"""Generates both halves of the vault bridge from one interface file.

    bridgegen.py IDL --native-out DIR      native records, codecs, handler table
    bridgegen.py IDL --app-out DIR         App records, codecs, API and handles
    bridgegen.py IDL --print-hash          the content hash of the file

Only the Python standard library is used. The content hash is the CRC-32 of
the file's tokens (comments dropped, white space collapsed), so layout and
comment edits do not change it and any edit of a declaration does.
"""

import argparse
import os
import re
import sys
import zlib

# ---------------------------------------------------------------- model

PRIMITIVES = {"bool": 1, "u8": 1, "u16": 2, "i32": 4, "u32": 4, "u64": 8, "f32": 4, "f64": 8}

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "return", "short", "signed", "sizeof", "static", "struct",
    "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
}


class IdlError(Exception):
    pass


class Type:
    def __init__(self, kind, name=None, args=()):
        self.kind = kind  # prim string bytes unit list opt tuple record enum own
        self.name = name
        self.args = list(args)

    def __repr__(self):
        if self.args:
            return "%s<%s>" % (self.kind, ", ".join(map(repr, self.args)))
        return self.name or self.kind

    def key(self):
        return repr(self)


class Field:
    def __init__(self, name, type_):
        self.name = name
        self.type = type_


class Record:
    def __init__(self, name):
        self.name = name
        self.fields = []


class Enum:
    def __init__(self, name, values):
        self.name = name
        self.values = values


class Arg:
    def __init__(self, name, type_, fixed=None, defaulted=False):
        self.name = name
        self.type = type_
        self.fixed = fixed
        self.defaulted = defaulted


class Function:
    def __init__(self):
        self.id = 0
        self.module = ""
        self.owner = None  # handle name for statics and methods
        self.receiver = False
        self.name = ""
        self.args = []
        self.result = None  # Type
        self.stream = None  # event Type when streaming
        self.noerr = False
        self.test = False
        self.wrapper = None
        self.echo = False

    @property
    def display(self):
        if self.owner:
            return "%s%s%s" % (self.owner, "." if self.receiver else "::", self.name)
        return self.name

    @property
    def qual(self):
        if self.owner:
            return lower_first(self.owner) + cap(self.name)
        return self.name

    @property
    def args_struct(self):
        return cap(self.qual) + "Args"

    @property
    def core_api(self):
        return "coreApi" + self.module + (self.owner or "") + cap(self.name)

    @property
    def wrapper_name(self):
        return esc(self.wrapper or self.name)


class Model:
    def __init__(self):
        self.handles = []
        self.enums = {}
        self.records = {}
        self.order = []  # declaration order of records and enums
        self.functions = []
        self.content_hash = 0
        self.tuples = []  # tuple types in use, in first-use order


def cap(s):
    return s[:1].upper() + s[1:]


def lower_first(s):
    return s[:1].lower() + s[1:]


def esc(name):
    return name + "_" if name in CPP_KEYWORDS else name


# ---------------------------------------------------------------- parser

TOKEN = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*|[<>,])")


def parse_type(text, model, where):
    pos = 0

    def nxt():
        nonlocal pos
        m = TOKEN.match(text, pos)
        if not m:
            raise IdlError("%s: cannot read type %r" % (where, text))
        pos = m.end()
        return m.group(1)

    def peek():
        m = TOKEN.match(text, pos)
        return m.group(1) if m else None

    def one():
        word = nxt()
        if word in PRIMITIVES:
            return Type("prim", word)
        if word in ("string", "bytes", "unit"):
            return Type(word, word)
        if word in ("list", "opt", "own", "tuple"):
            if nxt() != "<":
                raise IdlError("%s: %s needs <...>" % (where, word))
            args = [one()]
            while peek() == ",":
                nxt()
                args.append(one())
            if nxt() != ">":
                raise IdlError("%s: missing > in %r" % (where, text))
            if word in ("list", "opt") and len(args) != 1:
                raise IdlError("%s: %s takes one type" % (where, word))
            if word == "own":
                if len(args) != 1 or args[0].kind != "record?":
                    raise IdlError("%s: own<> takes a handle kind" % where)
                return Type("own", args[0].name)
            for a in args:
                if a.kind == "record?":
                    raise IdlError("%s: a handle kind is only a receiver or own<>" % where)
            return Type(word, None, args)
        if word in model.handles:
            t = Type("record?", word)
            return t
        if word in model.enums:
            return Type("enum", word)
        if word in model.records:
            return Type("record", word)
        raise IdlError("%s: unknown type %r" % (where, word))

    t = one()
    if pos != len(text.rstrip()) and text[pos:].strip():
        raise IdlError("%s: trailing text in type %r" % (where, text))
    if t.kind == "record?":
        raise IdlError("%s: a handle kind is only a receiver or own<>" % where)
    return t


def split_args(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


FN = re.compile(
    r"^fn\s+(\d+)\s+(\w+)\s+(?:(\w+)(::|\.))?(\w+)\s*\((.*)\)\s*->\s*(.+?)((?:\s+(?:noerr|test|wrapper=\w+))*)\s*$"
)


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def normalised(text):
    return " ".join(strip_comments(text).split())


def parse(text):
    model = Model()
    crc = zlib.crc32(normalised(text).encode("utf-8")) & 0xFFFFFFFF
    model.content_hash = crc - (1 << 32) if crc >= (1 << 31) else crc
    lines = strip_comments(text).splitlines()
    i = 0
    ids = set()
    pending_records = []
    # First pass: names of records, enums and handles (records may refer to
    # records declared later).
    for n, raw in enumerate(lines, 1):
        line = raw.strip()
        if line.startswith("record "):
            model.records[line.split()[1]] = None
        elif line.startswith("enum "):
            model.enums[line.split()[1]] = None
        elif line.startswith("handle "):
            model.handles.append(line.split()[1])
    while i < len(lines):
        line = lines[i].strip()
        where = "line %d" % (i + 1)
        i += 1
        if not line or line.startswith("handle "):
            continue
        if line.startswith("enum "):
            m = re.match(r"^enum\s+(\w+)\s*\{(.*)\}$", line)
            if not m:
                raise IdlError("%s: enum NAME { values }" % where)
            values = m.group(2).split()
            if not values or len(set(values)) != len(values):
                raise IdlError("%s: enum values must be unique and present" % where)
            model.enums[m.group(1)] = Enum(m.group(1), values)
            model.order.append(("enum", m.group(1)))
            continue
        if line.startswith("record "):
            m = re.match(r"^record\s+(\w+)\s*\{$", line)
            if not m:
                raise IdlError("%s: record NAME {" % where)
            rec = Record(m.group(1))
            while True:
                if i >= len(lines):
                    raise IdlError("%s: record %s is not closed" % (where, rec.name))
                fl = lines[i].strip()
                i += 1
                if not fl:
                    continue
                if fl == "}":
                    break
                fm = re.match(r"^(\w+)\s*:\s*(.+)$", fl)
                if not fm:
                    raise IdlError("line %d: field: type" % i)
                pending_records.append((rec, fm.group(1), fm.group(2), "line %d" % i))
            if not pending_records or pending_records[-1][0] is not rec:
                raise IdlError("%s: record %s has no fields" % (where, rec.name))
            model.records[rec.name] = rec
            model.order.append(("record", rec.name))
            continue
        if line.startswith("fn "):
            m = FN.match(line)
            if not m:
                raise IdlError("%s: fn ID MODULE TARGET(ARGS) -> RESULT [FLAGS]" % where)
            f = Function()
            f.id = int(m.group(1))
            if f.id in ids:
                raise IdlError("%s: function id %d used twice" % (where, f.id))
            ids.add(f.id)
            f.module = m.group(2)
            f.owner = m.group(3)
            f.receiver = m.group(4) == "."
            f.name = m.group(5)
            if f.owner and f.owner not in model.handles:
                raise IdlError("%s: %s is not a handle kind" % (where, f.owner))
            f._args = m.group(6)
            f._result = m.group(7).strip()
            for flag in m.group(8).split():
                if flag == "noerr":
                    f.noerr = True
                elif flag == "test":
                    f.test = True
                elif flag.startswith("wrapper="):
                    f.wrapper = flag.split("=", 1)[1]
            f._where = where
            model.functions.append(f)
            continue
        raise IdlError("%s: cannot read %r" % (where, line))
    for rec, name, type_text, where in pending_records:
        rec.fields.append(Field(name, parse_type(type_text, model, where)))
    for f in model.functions:
        for a in split_args(f._args):
            am = re.match(r"^(\w+)\s*:\s*(.+?)(?:\s*=\s*(.+))?$", a)
            if not am:
                raise IdlError("%s: argument name: type [= value]" % f._where)
            value = am.group(3)
            arg = Arg(am.group(1), parse_type(am.group(2), model, f._where))
            if value == "default":
                arg.defaulted = True
            elif value is not None:
                arg.fixed = value
            f.args.append(arg)
        sm = re.match(r"^stream<(\w+)>$", f._result)
        if sm:
            if sm.group(1) not in model.records:
                raise IdlError("%s: stream<> takes a record" % f._where)
            f.stream = Type("record", sm.group(1))
            f.result = Type("unit", "unit")
        else:
            f.result = parse_type(f._result, model, f._where)
    # Echo functions for test builds: one per record, enum and tuple type,
    # so every type round-trips through the real library.
    seen = set()

    def note_tuples(t):
        if t.kind == "tuple" and t.key() not in seen:
            seen.add(t.key())
            model.tuples.append(t)
        for a in t.args:
            note_tuples(a)

    for f in model.functions:
        note_tuples(f.result)
        for a in f.args:
            note_tuples(a.type)
    echo_types = [Type(kind, name) for kind, name in model.order] + model.tuples
    for n, t in enumerate(echo_types):
        f = Function()
        f.id = 1000 + n
        f.module = "Test"
        f.name = "echo" + (t.name if t.kind != "tuple" else "Tuple%d" % model.tuples.index(t))
        f.args = [Arg("value", t)]
        f.result = t
        f.test = True
        f.echo = True
        model.functions.append(f)
    return model


def defaulted_tail(f):
    """Index of the first of the arguments that end the request and default
    to absent: a request may stop before any of them. A streaming call ends
    with its sink, so its arguments never may."""
    tail = len(f.args)
    if f.stream:
        return tail
    while tail > 0 and f.args[tail - 1].defaulted:
        tail -= 1
    return tail


def min_size(t, model):
    k = t.kind
    if k == "prim":
        return PRIMITIVES[t.name]
    if k in ("string", "bytes", "list"):
        return 4
    if k == "opt":
        return 1
    if k == "unit":
        return 0
    if k == "enum":
        return 4
    if k == "own":
        return 12
    if k == "tuple":
        return sum(min_size(a, model) for a in t.args)
    if k == "record":
        return sum(min_size(f.type, model) for f in model.records[t.name].fields)
    raise IdlError("no size for %r" % t)


# ---------------------------------------------------------------- shared

HEADER = "// Generated by tools/bridgegen/bridgegen.py from %s. Do not edit.\n"


def write(path, text):
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as fh:
            old = fh.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)


def hex32(v):
    return "0x%08x" % (v & 0xFFFFFFFF)


def fixed_value(ctype, value):
    return "%s(%s)" % (ctype, value)


# ---------------------------------------------------------------- native

N_PRIM = {"bool": "bool", "u8": "uint8_t", "u16": "uint16_t", "i32": "int32_t", "u32": "uint32_t",
          "u64": "uint64_t", "f32": "float", "f64": "double"}


def ntype(t):
    k = t.kind
    if k == "prim":
        return N_PRIM[t.name]
    if k == "string":
        return "std::string"
    if k == "bytes":
        return "std::vector<uint8_t>"
    if k == "unit":
        return "void"
    if k == "list":
        return "std::vector<%s>" % ntype(t.args[0])
    if k == "opt":
        return "std::optional<%s>" % ntype(t.args[0])
    if k == "tuple":
        return "std::tuple<%s>" % ", ".join(ntype(a) for a in t.args)
    if k in ("record", "enum"):
        return t.name
    if k == "own":
        return t.name + "Handle"
    raise IdlError(repr(t))


def native_handler_signature(f):
    params = []
    if f.receiver:
        params.append("%sHandle self" % f.owner)
    if f.args:
        params.append("%s args" % f.args_struct)
    if f.stream:
        params.append("StreamSink<%s> sink" % f.stream.name)
    return "%s(%s)" % (ntype(f.result), ", ".join(params))


def native_invoke_case(f, handlers_expr):
    out = ["    case %d: {  // %s" % (f.id, f.display)]
    call = []
    if f.receiver:
        out.append("      auto self = %sHandle::adopt(reader.u64());" % f.owner)
        call.append("std::move(self)")
    if f.args:
        out.append("      auto args = %s::decode(reader);" % f.args_struct)
        call.append("std::move(args)")
    if f.stream:
        out.append("      const int64_t sinkPort = reader.sinkPort();")
    out.append("      reader.expectEnd();")
    out.append("      const auto& handler = %s.%s;" % (handlers_expr, f.qual))
    missing = 'throw std::runtime_error("%s is not implemented");' % f.display
    if f.stream:
        call.append("sink")
        out.append("      StreamSink<%s> sink(sinkPort);" % f.stream.name)
        out.append("      replyUnit(replyPort);")
        out.append("      runStream(sink, [&] {")
        out.append("        if (!handler) %s" % missing)
        out.append("        handler(%s);" % ", ".join(call))
        out.append("      });")
    else:
        out.append("      if (!handler) %s" % missing)
        args = ", ".join(call)
        if f.result.kind == "unit":
            out.append("      handler(%s);" % args)
            out.append("      replyUnit(replyPort);")
        elif f.result.kind == "own":
            out.append("      replyOwned(replyPort, handler(%s));" % args)
        else:
            out.append("      auto result = handler(%s);" % args)
            out.append("      replyValue<%s>(replyPort, result);" % ntype(f.result))
            out.append("      wipeResult(result);")
    out.append("      return;")
    out.append("    }")
    return out


def native_decode_only_case(f):
    out = ["    case %d:" % f.id]
    if f.receiver:
        out.append("      (void)reader.u64();")
    if f.args:
        out.append("      (void)%s::decode(reader);" % f.args_struct)
    if f.stream:
        out.append("      (void)reader.sinkPort();")
    out.append("      reader.expectEnd();")
    out.append("      return;")
    return out


def emit_native(model, out_dir, idl_name):
    head = HEADER % idl_name
    fns = [f for f in model.functions if not f.test]
    tests = [f for f in model.functions if f.test and not f.echo]
    echoes = [f for f in model.functions if f.echo]

    h = [head, "#pragma once\n",
         "#include <cstdint>\n#include <functional>\n#include <optional>\n#include <string>\n#include <tuple>\n#include <vector>\n",
         '#include "handles.h"\n#include "runtime.h"\n#include "stream_sink.h"\n#include "wire.h"\n',
         "namespace nla::bridge {\n",
         "// Both sides carry this value; App refuses a library with another one.",
         "inline constexpr int32_t kContentHash = %d;  // %s\n" % (model.content_hash, hex32(model.content_hash))]
    for n, name in enumerate(model.handles):
        h.append("inline constexpr HandleKind k%s = %d;" % (name, n))
    h.append("")
    for name in model.handles:
        h.append("using %sHandle = Handle<k%s>;" % (name, name))
    h.append("\n#define NLA_BRIDGE_FOR_EACH_HANDLE(X) %s\n" % " ".join("X(%s, %d)" % (n, i) for i, n in enumerate(model.handles)))
    for kind, name in model.order:
        if kind == "enum":
            e = model.enums[name]
            h.append("enum class %s : int32_t { %s };" % (
                name, ", ".join("%s = %d" % (esc(v), i) for i, v in enumerate(e.values))))
            h.append("template <>\nstruct Codec<%s> {\n  static constexpr size_t kMinSize = 4;" % name)
            h.append("  static void write(WireWriter& w, %s v) { w.i32(static_cast<int32_t>(v)); }" % name)
            h.append("  static %s read(WireReader& r);\n};\n" % name)
        else:
            r = model.records[name]
            h.append("struct %s {" % name)
            for f in r.fields:
                h.append("  %s %s{};" % (ntype(f.type), esc(f.name)))
            h.append("  bool operator==(const %s&) const = default;\n};" % name)
            h.append("template <>\nstruct Codec<%s> {\n  static constexpr size_t kMinSize = %d;" % (name, min_size(Type("record", name), model)))
            h.append("  static void write(WireWriter& w, const %s& v);" % name)
            h.append("  static %s read(WireReader& r);\n};\n" % name)

    def args_structs(funcs):
        out = []
        for f in funcs:
            if not f.args:
                continue
            out.append("// %s" % f.display)
            out.append("struct %s {" % f.args_struct)
            for a in f.args:
                out.append("  %s %s{};" % (ntype(a.type), esc(a.name)))
            out.append("  static %s decode(WireReader& r);" % f.args_struct)
            out.append("};\n")
        return out

    h.append("// Arguments of each function, in wire order (after the receiver).\n")
    h += args_structs(fns)
    h.append("namespace fn {")
    for f in sorted(fns, key=lambda f: f.id):
        h.append("inline constexpr int32_t %s = %d;" % (f.qual, f.id))
    h.append("}  // namespace fn\n")
    h.append("// One slot per function. Hand-written code fills the slots it serves;")
    h.append("// a call to an empty slot is answered with an error. Handlers run on the")
    h.append("// worker pool; `self` holds the call's reference to the receiver; a")
    h.append("// streaming handler reports through `sink` (see stream_sink.h).")
    h.append("struct Handlers {")
    for f in sorted(fns, key=lambda f: f.id):
        h.append("  std::function<%s> %s;  // %d %s%s" % (native_handler_signature(f), f.qual, f.id, f.display,
                                                       " (no error decoder in App)" if f.noerr else ""))
    h.append("};\n")
    h.append("// The table the dispatcher reads. Fill it before the first request (at")
    h.append("// library load); it is read without locks afterwards.")
    h.append("Handlers& handlers();\n")
    h.append("template <class T>\nvoid wipeResult(T&) {}")
    h.append("inline void wipeResult(std::vector<uint8_t>& v) { secureZero(v.data(), v.size()); }")
    h.append("inline void wipeResult(std::string& s) { secureZero(s.data(), s.size()); }")
    h.append("inline void wipeResult(std::optional<std::vector<uint8_t>>& v) {\n  if (v) wipeResult(*v);\n}\n")
    h.append("}  // namespace nla::bridge")

    c = [head, '#include "nla_bridge_gen.h"\n', "#include <algorithm>\n#include <iterator>\n",
         "namespace nla::bridge {\n",
         "const char* handleKindName(HandleKind kind) noexcept {",
         "  switch (kind) {"]
    for n, name in enumerate(model.handles):
        c.append('    case %d: return "%s";' % (n, name))
    c.append('    default: return "unknown";\n  }\n}\n')
    for kind, name in model.order:
        if kind == "enum":
            e = model.enums[name]
            c.append("%s Codec<%s>::read(WireReader& r) {" % (name, name))
            c.append("  const int32_t v = r.i32();")
            c.append("  if (v < 0 || v >= %d)" % len(e.values))
            c.append('    throw DecodeError(DecodeError::Kind::Range, "%s index " + std::to_string(v) + " is out of range");' % name)
            c.append("  return static_cast<%s>(v);\n}\n" % name)
        else:
            r = model.records[name]
            c.append("void Codec<%s>::write(WireWriter& w, const %s& v) {" % (name, name))
            for f in r.fields:
                c.append("  Codec<%s>::write(w, v.%s);" % (ntype(f.type), esc(f.name)))
            c.append("}\n")
            c.append("%s Codec<%s>::read(WireReader& r) {\n  %s v;" % (name, name, name))
            for f in r.fields:
                c.append("  v.%s = Codec<%s>::read(r);" % (esc(f.name), ntype(f.type)))
            c.append("  return v;\n}\n")

    def args_decoders(funcs):
        out = []
        for f in funcs:
            if not f.args:
                continue
            out.append("%s %s::decode(WireReader& r) {\n  %s a;" % (f.args_struct, f.args_struct, f.args_struct))
            tail = defaulted_tail(f)
            for n, a in enumerate(f.args):
                read = "a.%s = Codec<%s>::read(r);" % (esc(a.name), ntype(a.type))
                if n >= tail:
                    # Declared with a default: a request may end before it.
                    read = "if (r.remaining() > 0) " + read
                out.append("  " + read)
            out.append("  return a;\n}\n")
        return out

    c += args_decoders(fns)

    def table(name, funcs):
        out = ["const FunctionInfo %s[] = {" % name]
        for f in sorted(funcs, key=lambda f: f.id):
            out.append('    {%d, "%s", %s, %s, %s},' % (
                f.id, f.display, ("k" + f.owner) if f.receiver else "-1",
                "true" if f.stream else "false", "true" if f.noerr else "false"))
        out.append("};\n")
        return out

    c.append("namespace {\n")
    c += table("kFunctions", fns)
    c.append("}  // namespace\n")
    c.append("""Handlers& handlers() {
  static Handlers table;
  return table;
}

size_t functionCount() noexcept { return std::size(kFunctions); }

const FunctionInfo& functionAt(size_t index) noexcept { return kFunctions[index]; }

const FunctionInfo* findFunction(int32_t id) noexcept {
  auto it = std::lower_bound(std::begin(kFunctions), std::end(kFunctions), id,
                             [](const FunctionInfo& f, int32_t v) { return f.id < v; });
  return it != std::end(kFunctions) && it->id == id ? &*it : nullptr;
}
""")
    c.append("void invokeFunction(const FunctionInfo& fn, WireReader& reader, int64_t replyPort) {")
    c.append("  switch (fn.id) {")
    for f in sorted(fns, key=lambda f: f.id):
        c += native_invoke_case(f, "handlers()")
    c.append('    default:\n      throw InvariantError("no decoder for function " + std::to_string(fn.id));\n  }\n}\n')
    c.append("void decodeRequestOnly(const FunctionInfo& fn, WireReader& reader) {")
    c.append("  switch (fn.id) {")
    for f in sorted(fns, key=lambda f: f.id):
        c += native_decode_only_case(f)
    c.append('    default:\n      throw InvariantError("no decoder for function " + std::to_string(fn.id));\n  }\n}\n')
    c.append("}  // namespace nla::bridge")

    # Test builds: their own table, handlers and invoker.
    th = [head, "#pragma once\n", '#include "nla_bridge_gen.h"\n', "namespace nla::bridge {\n"]
    th += args_structs(tests)
    th.append("struct TestHandlers {")
    for f in sorted(tests, key=lambda f: f.id):
        th.append("  std::function<%s> %s;  // %d %s" % (native_handler_signature(f), f.qual, f.id, f.display))
    th.append("};\n")
    th.append("TestHandlers& testHandlers();")
    th.append("// Answers the test ids (and one echo id per record, enum and tuple type:")
    th.append("// %d to %d); false for any other id." % (echoes[0].id, echoes[-1].id) if echoes else "")
    th.append("bool invokeTestFunction(int32_t id, WireReader& reader, int64_t replyPort);\n")
    th.append("// The shortest requests each function accepts: the receiver (8 bytes)")
    th.append("// when it has one, then argument bytes (each value in its smallest form,")
    th.append("// all zero), then the sink port String when it streams. shortestArgs")
    th.append("// leaves out the arguments that may be absent at the end; fullArgs has them.")
    th.append("struct RequestShape {\n  int32_t id;\n  const char* name;\n  bool receiver;\n  bool stream;")
    th.append("  size_t shortestArgs;\n  size_t fullArgs;\n};")
    th.append("extern const RequestShape kRequestShapes[%d];\n" % len(fns))
    th.append("}  // namespace nla::bridge")

    tc = [head, '#include "nla_bridge_test_gen.h"\n', "namespace nla::bridge {\n"]
    tc += args_decoders(tests)
    tc.append("TestHandlers& testHandlers() {\n  static TestHandlers table;\n  return table;\n}\n")
    tc.append("bool invokeTestFunction(int32_t id, WireReader& reader, int64_t replyPort) {")
    tc.append("  switch (id) {")
    for f in sorted(tests, key=lambda f: f.id):
        tc += native_invoke_case(f, "testHandlers()")
    for f in echoes:
        tc.append("    case %d: {  // %s" % (f.id, f.name))
        tc.append("      auto value = Codec<%s>::read(reader);" % ntype(f.result))
        tc.append("      reader.expectEnd();")
        tc.append("      replyValue<%s>(replyPort, value);" % ntype(f.result))
        tc.append("      return true;\n    }")
    tc.append("    default:\n      return false;\n  }\n}\n")
    tc.append("const RequestShape kRequestShapes[%d] = {" % len(fns))
    for f in sorted(fns, key=lambda f: f.id):
        sizes = [min_size(a.type, model) for a in f.args]
        tc.append('    {%d, "%s", %s, %s, %d, %d},' % (
            f.id, f.display, "true" if f.receiver else "false", "true" if f.stream else "false",
            sum(sizes[:defaulted_tail(f)]), sum(sizes)))
    tc.append("};\n")
    tc.append("}  // namespace nla::bridge")
    # invokeFunction cases `return;` - in the test invoker they must return true.
    tc = [line.replace("      return;", "      return true;") for line in tc]

    os.makedirs(out_dir, exist_ok=True)
    write(os.path.join(out_dir, "nla_bridge_gen.h"), "\n".join(h) + "\n")
    write(os.path.join(out_dir, "nla_bridge_gen.cpp"), "\n".join(c) + "\n")
    write(os.path.join(out_dir, "nla_bridge_test_gen.h"), "\n".join(th) + "\n")
    write(os.path.join(out_dir, "nla_bridge_test_gen.cpp"), "\n".join(tc) + "\n")


# ---------------------------------------------------------------- App

A_PRIM = N_PRIM


def atype(t):
    k = t.kind
    if k == "prim":
        return A_PRIM[t.name]
    if k == "string":
        return "QString"
    if k == "bytes":
        return "QByteArray"
    if k == "unit":
        return "void"
    if k == "list":
        return "std::vector<%s>" % atype(t.args[0])
    if k == "opt":
        return "std::optional<%s>" % atype(t.args[0])
    if k == "tuple":
        return "std::tuple<%s>" % ", ".join(atype(a) for a in t.args)
    if k in ("record", "enum"):
        return t.name
    if k == "own":
        return "std::shared_ptr<%s>" % t.name
    raise IdlError(repr(t))


def aparam(t):
    if t.kind in ("prim", "enum"):
        return atype(t)
    return "const %s&" % atype(t)


def aresult(f):
    if f.stream:
        return "engine::EventStream<%s>" % f.stream.name
    return "engine::Future<%s>" % atype(f.result)


def core_params(f, with_receiver=True):
    ps = []
    if f.receiver and with_receiver:
        ps.append("const %sImpl& that" % f.owner)
    for a in f.args:
        ps.append("%s %s" % (aparam(a.type), esc(a.name)))
    return ps


def wrapper_params(f, defaults):
    ps = []
    for a in f.args:
        if a.fixed is not None:
            continue
        p = "%s %s" % (aparam(a.type), esc(a.name))
        if a.defaulted and defaults:
            p += " = %s" % ("std::nullopt" if a.type.kind == "opt" else "{}")
        ps.append(p)
    return ps


def wrapper_call_args(f):
    out = []
    for a in f.args:
        if a.fixed is not None:
            out.append(fixed_value(atype(a.type), a.fixed))
        else:
            out.append(esc(a.name))
    return out


def core_api_body(f):
    spec = '{%d, "%s", %s}' % (f.id, f.display, "false" if f.noerr else "true")
    enc = ["w.handle(that);"] if f.receiver else []
    for a in f.args:
        enc.append("bridge::Codec<%s>::write(w, %s);" % (atype(a.type), esc(a.name)))
    if f.stream:
        enc.append("w.sinkPort(sinkPort);")
        lam = "[&](bridge::WireWriter& w, int64_t sinkPort) {%s}" % (" ".join(enc) and " " + " ".join(enc) + " ")
        return "  return executeStream<%s>(%s, %s);" % (f.stream.name, spec, lam)
    if enc:
        lam = "[&](bridge::WireWriter& w) { %s }" % " ".join(enc)
    else:
        lam = "[](bridge::WireWriter&) {}"
    r = f.result
    if r.kind == "unit":
        dec = "nullptr"
    elif r.kind == "own":
        dec = "[api = self()](bridge::WireReader& r) -> %s { return %sImpl::fromWire(r, api); }" % (atype(r), r.name)
    else:
        dec = "&bridge::Codec<%s>::read" % atype(r)
    return "  return executeNormal<%s>(%s, %s, %s);" % (atype(r), spec, lam, dec)


def emit_app(model, out_dir, idl_name):
    head = HEADER % idl_name
    fns = [f for f in model.functions if not f.test]
    tests = [f for f in model.functions if f.test]

    # -- records
    h = [head, "#pragma once\n", "#include <QByteArray>\n#include <QString>\n",
         "#include <cstdint>\n#include <optional>\n#include <tuple>\n#include <vector>\n",
         '#include "vault/bridge/wire.h"\n', "namespace orlimar {\n",
         "// Records that cross the bridge, fields in wire order. Value types: equal",
         "// when every field is equal. C++ keywords get a trailing underscore.\n"]
    for kind, name in model.order:
        if kind == "enum":
            e = model.enums[name]
            h.append("enum class %s : int32_t { %s };" % (
                name, ", ".join("%s = %d" % (esc(v), i) for i, v in enumerate(e.values))))
            h.append("inline size_t qHash(%s v, size_t seed = 0) noexcept { return ::qHash(static_cast<int32_t>(v), seed); }\n" % name)
        else:
            r = model.records[name]
            h.append("struct %s {" % name)
            for f in r.fields:
                h.append("  %s %s{};" % (atype(f.type), esc(f.name)))
            h.append("  friend bool operator==(const %s&, const %s&) = default;\n};" % (name, name))
            h.append("size_t qHash(const %s& v, size_t seed = 0) noexcept;\n" % name)
    h.append("}  // namespace orlimar\n\nnamespace orlimar::bridge {\n")
    for kind, name in model.order:
        size = 4 if kind == "enum" else min_size(Type("record", name), model)
        h.append("template <>\nstruct Codec<%s> {\n  static constexpr size_t kMinSize = %d;" % (name, size))
        if kind == "enum":
            h.append("  static void write(WireWriter& w, %s v) { w.i32(static_cast<int32_t>(v)); }" % name)
        else:
            h.append("  static void write(WireWriter& w, const %s& v);" % name)
        h.append("  static %s read(WireReader& r);\n};\n" % name)
    h.append("}  // namespace orlimar::bridge")

    c = [head, '#include "vault/bridge/bridge_records.h"\n', "namespace orlimar {\n"]
    for kind, name in model.order:
        if kind == "record":
            r = model.records[name]
            c.append("size_t qHash(const %s& v, size_t seed) noexcept {\n  size_t h = 0;" % name)
            for f in r.fields:
                c.append("  h ^= bridge::hashValue(v.%s, seed);" % esc(f.name))
            c.append("  return h;\n}\n")
    c.append("}  // namespace orlimar\n\nnamespace orlimar::bridge {\n")
    for kind, name in model.order:
        if kind == "enum":
            e = model.enums[name]
            c.append("%s Codec<%s>::read(WireReader& r) {" % (name, name))
            c.append("  const int32_t v = r.i32();")
            c.append("  if (v < 0 || v >= %d)" % len(e.values))
            c.append('    throw NativeRangeError(QStringLiteral("%s index %%1 is out of range").arg(v));' % name)
            c.append("  return static_cast<%s>(v);\n}\n" % name)
        else:
            r = model.records[name]
            c.append("void Codec<%s>::write(WireWriter& w, const %s& v) {" % (name, name))
            for f in r.fields:
                c.append("  Codec<%s>::write(w, v.%s);" % (atype(f.type), esc(f.name)))
            c.append("}\n")
            c.append("%s Codec<%s>::read(WireReader& r) {\n  %s v;" % (name, name, name))
            for f in r.fields:
                c.append("  v.%s = Codec<%s>::read(r);" % (esc(f.name), atype(f.type)))
            c.append("  return v;\n}\n")
    c.append("}  // namespace orlimar::bridge")

    # -- API
    ah = [head, "#pragma once\n", "#include <memory>\n",
          '#include "engine/async/event_stream.h"\n#include "engine/async/future.h"',
          '#include "vault/bridge/bridge_records.h"\n#include "vault/bridge/native_call.h"\n',
          "namespace orlimar {\n"]
    for name in model.handles:
        ah.append("class %s;\nclass %sImpl;" % (name, name))
    ah.append("")
    ah.append("namespace bridge {")
    ah.append("inline constexpr int32_t kContentHash = %d;  // %s" % (model.content_hash, hex32(model.content_hash)))
    for n, name in enumerate(model.handles):
        ah.append("inline constexpr int k%sKind = %d;" % (name, n))
    ah.append("inline constexpr int kHandleKinds = %d;" % len(model.handles))
    ah.append("const char* handleKindName(int kind) noexcept;")
    ah.append("}  // namespace bridge\n")
    ah.append("// One method per native function: encodes the arguments in wire order,")
    ah.append("// dispatches, and answers with a future (or, for streaming functions, the")
    ah.append("// event stream at once).")
    ah.append("class NativeLibApiImpl : public NativeLibApiImplPlatform, public std::enable_shared_from_this<NativeLibApiImpl> {")
    ah.append(" public:\n  using NativeLibApiImplPlatform::NativeLibApiImplPlatform;\n")
    for f in fns:
        ah.append("  %s %s(%s);  // %d" % (aresult(f), f.core_api, ", ".join(core_params(f)), f.id))
    ah.append("\n protected:\n  std::shared_ptr<NativeLibApiImpl> self() { return shared_from_this(); }\n};\n")
    ah.append("}  // namespace orlimar")

    ac = [head, '#include "vault/bridge/native_lib_api.h"\n', '#include "vault/bridge/native_handles.h"\n',
          "namespace orlimar {\n",
          "namespace bridge {\nconst char* handleKindName(int kind) noexcept {\n  switch (kind) {"]
    for n, name in enumerate(model.handles):
        ac.append('    case %d: return "%s";' % (n, name))
    ac.append('    default: return "unknown";\n  }\n}\n}  // namespace bridge\n')
    for f in fns:
        ac.append("%s NativeLibApiImpl::%s(%s) {" % (aresult(f), f.core_api, ", ".join(core_params(f))))
        ac.append(core_api_body(f))
        ac.append("}\n")
    ac.append("}  // namespace orlimar")

    # -- handles and free functions
    hh = [head, "#pragma once\n", "#include <QByteArray>\n#include <QString>\n",
          "#include <cstdint>\n#include <memory>\n#include <optional>\n#include <tuple>\n#include <vector>\n",
          '#include "engine/async/event_stream.h"\n#include "engine/async/future.h"',
          '#include "vault/bridge/bridge_records.h"\n#include "vault/bridge/native_opaque.h"\n',
          "namespace orlimar {\n", "class NativeLibApiImpl;\n",
          "// The native objects App uses. Every call is asynchronous and never throws:",
          "// failures (NativeCallException, NativePanicError, a disposed handle, an",
          "// uninitialised bridge, a malformed reply) arrive through the returned",
          "// future or stream. Borrowing a handle for a call keeps the native object",
          "// alive for that call. dispose() releases the handle's own reference (once);",
          "// a handle that is never disposed releases it when destroyed.",
          "// C++ keywords as names get a trailing underscore (AppVault::delete_).\n"]
    for name in model.handles:
        statics = [f for f in fns if f.owner == name and not f.receiver]
        methods = [f for f in fns if f.owner == name and f.receiver]
        hh.append("class %s {\n public:\n  virtual ~%s() = default;\n" % (name, name))
        for f in statics:
            hh.append("  // %d" % f.id)
            hh.append("  static %s %s(%s);" % (aresult(f), f.wrapper_name, ", ".join(wrapper_params(f, True))))
        hh.append("")
        for f in methods:
            hh.append("  virtual %s %s(%s) = 0;  // %d" % (aresult(f), f.wrapper_name, ", ".join(wrapper_params(f, True)), f.id))
        hh.append("\n  virtual void dispose() = 0;\n  virtual bool isDisposed() const = 0;\n};\n")
        hh.append("class %sImpl final : public %s, public NativeOpaque {\n public:" % (name, name))
        hh.append("  %sImpl(std::shared_ptr<NativeLibApiImpl> api, uint64_t pointer, int32_t externalSize);" % name)
        hh.append("  // Reads an owned handle (u64 pointer, i32 external size) from a reply.")
        hh.append("  static std::shared_ptr<%s> fromWire(bridge::WireReader& r, const std::shared_ptr<NativeLibApiImpl>& api);\n" % name)
        for f in methods:
            hh.append("  %s %s(%s) override;" % (aresult(f), f.wrapper_name, ", ".join(wrapper_params(f, False))))
        hh.append("\n  void dispose() override { NativeOpaque::dispose(); }")
        hh.append("  bool isDisposed() const override { return NativeOpaque::isDisposed(); }")
        hh.append("\n private:\n  std::shared_ptr<NativeLibApiImpl> api_;\n};\n")
    free = [f for f in fns if not f.owner]
    hh.append("// Free functions (no handle needed).")
    for f in free:
        hh.append("%s %s(%s);  // %d" % (aresult(f), f.wrapper_name, ", ".join(wrapper_params(f, True)), f.id))
    hh.append("\n}  // namespace orlimar")

    hc = [head, '#include "vault/bridge/native_handles.h"\n', '#include "vault/bridge/native_lib.h"',
          '#include "vault/bridge/native_lib_api.h"\n', "namespace orlimar {\n"]

    def guarded(f, call):
        if f.stream:
            return ["  auto api = NativeLib::instance().api();",
                    "  if (!api) return bridge::failedStream<%s>(bridge::notInitialisedError());" % f.stream.name,
                    "  return api->%s;" % call]
        return ["  auto api = NativeLib::instance().api();",
                "  if (!api) return engine::makeFailedFuture<%s>(bridge::notInitialisedError());" % atype(f.result),
                "  return api->%s;" % call]

    for name in model.handles:
        n_kind = model.handles.index(name)
        hc.append("%sImpl::%sImpl(std::shared_ptr<NativeLibApiImpl> api, uint64_t pointer, int32_t externalSize)" % (name, name))
        hc.append("    : NativeOpaque(api->wire(), %d, pointer, externalSize), api_(std::move(api)) {}\n" % n_kind)
        hc.append("std::shared_ptr<%s> %sImpl::fromWire(bridge::WireReader& r, const std::shared_ptr<NativeLibApiImpl>& api) {" % (name, name))
        hc.append("  const uint64_t pointer = r.u64();\n  const int32_t externalSize = r.i32();")
        hc.append("  return std::make_shared<%sImpl>(api, pointer, externalSize);\n}\n" % name)
        for f in [f for f in fns if f.owner == name]:
            call = "%s(%s)" % (f.core_api, ", ".join((["*this"] if f.receiver else []) + wrapper_call_args(f)))
            if f.receiver:
                hc.append("%s %sImpl::%s(%s) {" % (aresult(f), name, f.wrapper_name, ", ".join(wrapper_params(f, False))))
                hc.append("  return api_->%s;" % call)
            else:
                hc.append("%s %s::%s(%s) {" % (aresult(f), name, f.wrapper_name, ", ".join(wrapper_params(f, False))))
                hc += guarded(f, call)
            hc.append("}\n")
    for f in free:
        call = "%s(%s)" % (f.core_api, ", ".join(wrapper_call_args(f)))
        hc.append("%s %s(%s) {" % (aresult(f), f.wrapper_name, ", ".join(wrapper_params(f, False))))
        hc += guarded(f, call)
        hc.append("}\n")
    hc.append("}  // namespace orlimar")

    # -- test API (compiled into tests only)
    th = [head, "#pragma once\n", '#include "vault/bridge/native_handles.h"\n#include "vault/bridge/native_lib_api.h"\n',
          "namespace orlimar {\n",
          "// The extra functions of a test build of the native library, including",
          "// one echo per record, enum and tuple type.",
          "class NativeLibTestApi : public NativeLibApiImpl {\n public:\n  using NativeLibApiImpl::NativeLibApiImpl;\n"]
    for f in tests:
        if f.echo:
            th.append("  %s echo(%s);  // %d" % (aresult(f), aparam(f.result) + " value", f.id))
        else:
            th.append("  %s %s(%s);  // %d" % (aresult(f), f.core_api, ", ".join(core_params(f)), f.id))
    th.append("};\n\n}  // namespace orlimar")
    tc = [head, '#include "vault/bridge/native_lib_test_api.h"\n', "namespace orlimar {\n"]
    for f in tests:
        if f.echo:
            tc.append("%s NativeLibTestApi::echo(%s value) {" % (aresult(f), aparam(f.result)))
        else:
            tc.append("%s NativeLibTestApi::%s(%s) {" % (aresult(f), f.core_api, ", ".join(core_params(f))))
        tc.append(core_api_body(f))
        tc.append("}\n")
    tc.append("}  // namespace orlimar")

    base = os.path.join(out_dir, "vault", "bridge")
    os.makedirs(base, exist_ok=True)
    write(os.path.join(base, "bridge_records.h"), "\n".join(h) + "\n")
    write(os.path.join(base, "bridge_records.cpp"), "\n".join(c) + "\n")
    write(os.path.join(base, "native_lib_api.h"), "\n".join(ah) + "\n")
    write(os.path.join(base, "native_lib_api.cpp"), "\n".join(ac) + "\n")
    write(os.path.join(base, "native_handles.h"), "\n".join(hh) + "\n")
    write(os.path.join(base, "native_handles.cpp"), "\n".join(hc) + "\n")
    write(os.path.join(base, "native_lib_test_api.h"), "\n".join(th) + "\n")
    write(os.path.join(base, "native_lib_test_api.cpp"), "\n".join(tc) + "\n")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("idl")
    ap.add_argument("--native-out")
    ap.add_argument("--app-out")
    ap.add_argument("--print-hash", action="store_true")
    opts = ap.parse_args(argv)
    with open(opts.idl, encoding="utf-8") as fh:
        text = fh.read()
    try:
        model = parse(text)
    except IdlError as e:
        print("%s: %s" % (opts.idl, e), file=sys.stderr)
        return 1
    name = os.path.basename(opts.idl)
    if opts.print_hash:
        print(hex32(model.content_hash))
    if opts.native_out:
        emit_native(model, opts.native_out, name)
    if opts.app_out:
        emit_app(model, opts.app_out, name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
