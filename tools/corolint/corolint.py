#!/usr/bin/env python3
"""Checks the C++ sources for coroutine shapes that GCC 12 miscompiles or that
leave a running coroutine with a dangling reference.

Usage: corolint.py [--root DIR] [PATH ...]
  PATHs (files or folders, relative to --root) default to app engine runner
  tests bench. Prints one line per finding, `file:line: [rule] what to do`,
  and exits with 1 when there is any.

Rules inside a statement that awaits
------------------------------------
The statement is the innermost full expression around a `co_await` or
`co_yield` (an expression statement, a declaration, `co_return co_await ...`,
or the condition of an if/while/for/switch). Lambda bodies inside it are
other functions and are not part of it; their own awaiting statements are
checked on their own. GCC 12 destroys some temporaries of such a statement
twice, so the statement must not hold:

  conditional  `c ? a : b` unless both results are plainly scalar (number,
               character, string literal, true/false/nullptr, this, a value of
               an enum declared in the tree, a `Qt::` constant, or a local
               whose declared type is scalar).
  capture      a lambda that copies a value that may have a destructor.
               Fine: `[]`, `[&]`, `[this]`, `[&x]`, `[&x = expr]`, and `[x]`
               or `[x = y]` where the nearest declaration of x (or y) before
               the statement has a scalar or pointer type, and `[x = literal]`
               or `[x = this]`. Refused: `[=]` (it may copy any local),
               `[*this]`, and every capture whose type is not plainly scalar
               (QPointer, QString, shared_ptr, std::function, auto of a call...).
  braced       a braced list built in the statement (`T{...}`, `f({...})`,
               `{}` for a parameter) unless every element (or the value of a
               designated `.member = value`) is plainly scalar: `{}` for an
               aggregate with members that have destructors is the same hazard
               and the parameter's type is not visible here.

Scalar types are the built-in arithmetic types, Qt's and <cstdint>'s integer
names, pointers, enums declared in the scanned tree, aliases (`using X = ...`)
of these, and the short list in TRIVIAL_TYPES below.

Mend: build the value in a named local before the statement, then await.

Rules for tasks that outlive the statement that made them
---------------------------------------------------------
A coroutine keeps its reference parameters as references, and a lambda
coroutine reaches its captures through the lambda object. Both must outlive
the coroutine, which only holds when the task is awaited in the statement that
calls it. Hence:

  ref-param    a coroutine (a function or lambda whose own body uses co_await,
               co_yield or co_return) with a `const T&` or `T&&` parameter is
               called anywhere but inside the operand of a `co_await` (stored
               in a variable, spawned, handed to toFuture, returned...).
               A `T&` parameter names an object of the caller's, whose
               lifetime the caller looks after as it does `this`'s; it is not
               judged. Calls are matched by name and argument count (a
               coroutine defined in a source file and declared in no header
               only within that file), so an unrelated function of the same
               name and arity is taken for the coroutine.
  closure      a lambda coroutine with captures is called (right where it is
               written, or through the variable that holds it) anywhere but
               inside the operand of a `co_await`.

Mend: take the parameters by value; give the lambda coroutine no captures and
pass what it needs as by-value parameters.

Rule for what a coroutine returns
---------------------------------
  member-return  `co_return m_;`, `co_return self->m;` or `co_return this->m;`
               names an object that outlives the coroutine, and QCoro's task
               takes a non-const lvalue through its forwarding return_value,
               which moves from it: the member is emptied. A name ending in an
               underscore (the house's members) or reached through self/this
               is refused. Mend: return a copy, `co_return T(m_);`.

Not judged: a plain function that returns a task and hands its reference
parameters on, a lambda coroutine handed to another function (which decides
how long it lives), and tasks that `withTimeout` or `race` give up on inside
an awaited expression.

A line can be exempted after review with a comment `corolint: allow <rule>`
on any line of the statement (or of the call); none are in use.
"""

import bisect
import os
import re
import sys

SOURCE_SUFFIXES = ('.cpp', '.cc', '.cxx', '.h', '.hpp', '.hh')
DEFAULT_PATHS = ('app', 'engine', 'runner', 'tests', 'bench')

TRIVIAL_TYPES = {
    'bool', 'char', 'char8_t', 'char16_t', 'char32_t', 'wchar_t', 'short', 'int', 'long', 'float',
    'double', 'unsigned', 'signed', 'size_t', 'ptrdiff_t', 'intptr_t', 'uintptr_t', 'int8_t', 'int16_t',
    'int32_t', 'int64_t', 'uint8_t', 'uint16_t', 'uint32_t', 'uint64_t', 'qint8', 'qint16', 'qint32',
    'qint64', 'quint8', 'quint16', 'quint32', 'quint64', 'qsizetype', 'qreal', 'qintptr', 'quintptr',
    'uchar', 'ushort', 'uint', 'ulong', 'qlonglong', 'qulonglong', 'WId', 'QChar', 'QPoint', 'QPointF',
    'QSize', 'QSizeF', 'QRect', 'QRectF', 'QMargins', 'nanoseconds', 'microseconds', 'milliseconds',
    'seconds', 'minutes', 'hours', 'nullptr_t', 'byte',
}
QUALIFIERS = {'const', 'constexpr', 'static', 'volatile', 'inline', 'thread_local', 'mutable', 'struct',
              'class', 'enum', 'typename', 'std', 'chrono', '::'}
NOT_TYPES = {'return', 'co_return', 'co_await', 'co_yield', 'throw', 'delete', 'new', 'case', 'goto',
             'else', 'do', 'sizeof', 'alignof', 'decltype', 'typeid', 'not', 'and', 'or', 'operator',
             'if', 'while', 'for', 'switch', 'using', 'namespace', 'public', 'private', 'protected', 'emit',
             'Q_EMIT', 'default', 'catch'}
CONTROL = {'if', 'while', 'for', 'switch'}
BLOCK_AFTER = {'else', 'do', 'try', 'mutable', 'noexcept', 'const', 'override', 'final', 'volatile'}
LAMBDA_FOLLOW = {'(', '{', '<', 'mutable', '->', 'noexcept', 'constexpr', 'consteval', 'static'}
COROUTINE_WORDS = {'co_await', 'co_yield', 'co_return'}
OPERAND_END = {',', ';', '?', ':', '=', '&&', '||', '==', '!=', '+=', '-=', '*=', '/=', '%=', '&=', '|=',
               '^=', '<<=', 'and', 'or'}

TOKEN_RE = re.compile(r'''
   (?P<nl>\n)
  |(?P<ws>[^\S\n]+)
  |(?P<pp>\#(?:\\\n|[^\n])*)
  |(?P<lc>//[^\n]*)
  |(?P<bc>/\*.*?\*/)
  |(?P<str>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)"
          |(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"
          |(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  |(?P<num>\.?\d(?:[eEpP][+-]|[\w.'])*)
  |(?P<id>[A-Za-z_]\w*)
  |(?P<p>::|->|\.\.\.|<<=|<<|<=|>=|&&|\|\||==|!=|\+\+|--|[-+*/%&|^]=|.)
''', re.S | re.X)

ALLOW_RE = re.compile(r'corolint:\s*allow\s+([\w-]+)')


class Source:
    """One file as tokens (comments, strings and preprocessor lines folded)."""

    def __init__(self, path, text):
        self.path = path
        self.kinds = []
        self.texts = []
        self.pos = []
        self.allow = {}  # line -> set of rules allowed there
        self.newlines = [m.start() for m in re.finditer('\n', text)]
        for m in TOKEN_RE.finditer(text):
            kind = m.lastgroup if m.lastgroup != 'delim' else 'str'
            if kind in ('nl', 'ws', 'pp'):
                continue
            if kind in ('lc', 'bc'):
                for rule in ALLOW_RE.findall(m.group()):
                    self.allow.setdefault(self.line(m.start()), set()).add(rule)
                continue
            self.kinds.append(kind)
            self.texts.append(m.group())
            self.pos.append(m.start())
        self.n = len(self.texts)
        self._match()
        self._lambdas()
        self._braces()

    def line(self, offset):
        return bisect.bisect_left(self.newlines, offset) + 1

    def tline(self, i):
        return self.line(self.pos[min(i, self.n - 1)]) if self.n else 1

    def is_punct(self, i, text):
        return 0 <= i < self.n and self.kinds[i] == 'p' and self.texts[i] == text

    def _match(self):
        self.match = [-1] * self.n
        pairs = {')': '(', ']': '[', '}': '{'}
        stack = []
        for i, (k, t) in enumerate(zip(self.kinds, self.texts)):
            if k != 'p':
                continue
            if t in '([{':
                stack.append(i)
            elif t in pairs:
                want = pairs[t]
                for depth in range(len(stack) - 1, -1, -1):
                    if self.texts[stack[depth]] == want:
                        j = stack[depth]
                        del stack[depth:]
                        self.match[i] = j
                        self.match[j] = i
                        break

    def skip_angles(self, k):
        """Index after a template argument list starting at k (`<`)."""
        depth = 0
        while k < self.n:
            t = self.texts[k]
            if t == '<':
                depth += 1
            elif t == '>':
                depth -= 1
                if depth == 0:
                    return k + 1
            elif t in '([{' and self.match[k] > k:
                k = self.match[k]
            elif t in (';', '{', '}'):
                return k
            k += 1
        return k

    def _lambdas(self):
        """Finds lambda expressions: capture list, parameters, body."""
        self.lambdas = {}  # index of `[` -> Lambda
        self.lambda_of_body = {}  # index of body `{` -> Lambda
        for i in range(self.n):
            if self.texts[i] != '[' or self.kinds[i] != 'p' or self.match[i] < 0:
                continue
            if self.is_punct(i + 1, '[') or self.is_punct(i - 1, '['):
                continue  # attribute
            if i > 0:
                pk, pt = self.kinds[i - 1], self.texts[i - 1]
                if pk in ('num', 'str') or (pk == 'id' and pt not in NOT_TYPES) or pt in (')', ']'):
                    continue  # subscript, new[], delete[], operator[]
            end = self.match[i]
            if end + 1 >= self.n or self.texts[end + 1] not in LAMBDA_FOLLOW:
                continue
            k = end + 1
            if self.texts[k] == '<':
                k = self.skip_angles(k)
            params = None
            if k < self.n and self.texts[k] == '(' and self.match[k] > k:
                params = (k, self.match[k])
                k = self.match[k] + 1
            ret = None
            while k < self.n and self.texts[k] != '{':
                t = self.texts[k]
                if t in (';', ')', ']', '}'):
                    k = -1
                    break
                if t == '->':
                    ret = k + 1
                if t in ('(', '[') and self.match[k] > k:
                    k = self.match[k]
                k += 1
            if k < 0 or k >= self.n or self.match[k] < 0:
                continue
            lam = Lambda(i, end, params, (ret, k) if ret else None, k, self.match[k])
            self.lambdas[i] = lam
            self.lambda_of_body[k] = lam

    def _braces(self):
        """Classifies every `{`: block (a statement scope), lambda, init (a braced list)."""
        self.brace = {}
        for i in range(self.n):
            if self.texts[i] != '{' or self.kinds[i] != 'p':
                continue
            if i in self.lambda_of_body:
                self.brace[i] = 'lambda'
                continue
            if i == 0:
                self.brace[i] = 'block'
                continue
            pk, pt = self.kinds[i - 1], self.texts[i - 1]
            if pt in (')', ';', '}', ':', ']') or pt in BLOCK_AFTER or pk == 'str':
                self.brace[i] = 'block'
            elif pt == '{':
                self.brace[i] = 'init' if self.brace.get(i - 1) == 'init' else 'block'
            elif pk == 'id' and pt not in NOT_TYPES or pt == '>':
                self.brace[i] = 'block' if self._is_header(i) else 'init'
            else:
                self.brace[i] = 'init'

    def _is_header(self, i):
        """True when the `{` at i opens a namespace, class or function body."""
        k = i - 1
        while k >= 0:
            t = self.texts[k]
            if t in (')', ']') and self.match[k] >= 0:
                k = self.match[k] - 1
                continue
            if t in (';', '{', '}', '(', '[', '=', ',', 'return', 'co_return', 'co_yield', 'co_await'):
                return False
            if t in ('namespace', 'class', 'struct', 'union', 'enum'):
                return True
            if t == '->':
                return self.is_punct(k - 1, ')')
            k -= 1
        return False

    def boundary_brace(self, i):
        return self.brace.get(i) in ('block', 'lambda')

    def statement(self, i):
        """Token range [start, end) of the innermost statement around token i."""
        j = i - 1
        start = 0
        control_close = None
        while j >= 0:
            t = self.texts[j]
            if self.kinds[j] != 'p':
                if t in ('else', 'do', 'try'):
                    start = j + 1
                    break
                j -= 1
                continue
            if t == ';':
                start = j + 1
                break
            if t in (')', ']', '}'):
                m = self.match[j]
                if m < 0:
                    j -= 1
                    continue
                if t == '}' and self.brace.get(m) == 'block':
                    start = j + 1
                    break
                if t == ')' and m > 0 and self.texts[m - 1] in CONTROL | {'constexpr'}:
                    start = j + 1
                    break
                j = m - 1
                continue
            if t == '(' and j > 0 and self.texts[j - 1] in CONTROL | {'constexpr'}:
                start = j + 1
                control_close = self.match[j]
                break
            if t == '{' and self.boundary_brace(j):
                start = j + 1
                break
            j -= 1
        if control_close is not None and control_close > i:
            # the condition of an if/while/switch, or one clause of a for
            end = start
            while end < control_close:
                t = self.texts[end]
                if t == ';' and self.kinds[end] == 'p':
                    if end > i:
                        break
                    start = end + 1
                elif t in '([{' and self.kinds[end] == 'p' and self.match[end] > end:
                    end = self.match[end]
                end += 1
            return start, end
        k = start
        while k < self.n:
            t = self.texts[k]
            if self.kinds[k] == 'p':
                if t == ';':
                    return start, k + 1
                if t in '([{':
                    if t == '{' and self.brace.get(k) == 'block':
                        return start, k
                    if self.match[k] > k:
                        k = self.match[k] + 1
                        continue
                if t in ')]}':
                    return start, k
            k += 1
        return start, k

    def operand_end(self, i):
        """Index after the operand of the co_await at i."""
        k = i + 1
        while k < self.n:
            t = self.texts[k]
            if self.kinds[k] == 'p' or t in ('and', 'or'):
                if t in OPERAND_END:
                    return k
                if t in ')]}':
                    return k
                if t in '([{' and self.match[k] > k:
                    k = self.match[k]
            k += 1
        return k

    def allowed(self, rule, first, last):
        for line in range(first, last + 1):
            if rule in self.allow.get(line, ()):
                return True
        return False


class Lambda:
    def __init__(self, intro, cap_end, params, ret, body, body_end):
        self.intro = intro
        self.cap_end = cap_end
        self.params = params
        self.ret = ret
        self.body = body
        self.body_end = body_end
        self.coroutine = False  # its own body uses co_await, co_yield or co_return
        self.captures = cap_end > intro + 1
        self.ref_params = False


class Tree:
    """What the check needs to know across files."""

    def __init__(self, sources):
        self.sources = sources
        self.scalar_names = set(TRIVIAL_TYPES)
        self._collect_types()
        self.coroutines = {}  # name -> list of parameter counts (min, max) with a ref parameter
        # (path, variable) -> [(token, lambda)] for each `variable = [...]...`, in order
        self.held_lambdas = {}
        for src in sources:
            self._collect_coroutines(src)
        # A coroutine defined in a source file is seen only there unless a header declares it.
        declared = set()
        for src in sources:
            if src.path.endswith(('.h', '.hpp', '.hh')):
                for i in range(src.n - 1):
                    if src.texts[i] in self.coroutines and src.is_punct(i + 1, '(') and is_declaration(src, i):
                        declared.add(src.texts[i])
        for name, found in self.coroutines.items():
            self.coroutines[name] = [(counts, path, local and name not in declared) for counts, path, local in found]

    def _collect_types(self):
        aliases = []
        for src in self.sources:
            tx = src.texts
            for i in range(src.n - 1):
                if tx[i] == 'enum':
                    k = i + 1
                    if tx[k] in ('class', 'struct'):
                        k += 1
                    if k < src.n and src.kinds[k] == 'id':
                        self.scalar_names.add(tx[k])
                elif tx[i] == 'using' and i + 2 < src.n and tx[i + 2] == '=' and src.kinds[i + 1] == 'id':
                    k = i + 3
                    rhs = []
                    while k < src.n and tx[k] != ';':
                        rhs.append(tx[k])
                        k += 1
                    aliases.append((tx[i + 1], rhs))
        changed = True
        while changed:
            changed = False
            for name, rhs in aliases:
                if name not in self.scalar_names and self.scalar_type(rhs):
                    self.scalar_names.add(name)
                    changed = True

    def scalar_type(self, tokens, pointer_ok=True):
        """True when the type spelled by tokens is plainly scalar."""
        if pointer_ok and '*' in tokens and '<' not in tokens:
            return True
        if '<' in tokens or '(' in tokens:
            return False
        words = [t for t in tokens if t not in QUALIFIERS and t not in ('&', '&&')]
        if not words:
            return False
        return words[-1] in self.scalar_names

    # -- coroutines with reference parameters, capturing lambda coroutines --

    def _own_body_is_coroutine(self, src, body, body_end):
        k = body + 1
        while k < body_end:
            lam = src.lambdas.get(k)
            if lam is not None:
                k = lam.body_end + 1
                continue
            if src.texts[k] in COROUTINE_WORDS:
                return True
            k += 1
        return False

    def _collect_coroutines(self, src):
        for b, kind in src.brace.items():
            if kind == 'lambda':
                lam = src.lambda_of_body[b]
                lam.coroutine = self._own_body_is_coroutine(src, b, lam.body_end)
                lam.ref_params = lam.params is not None and has_ref_param(src, *lam.params)
                if lam.intro >= 2 and src.texts[lam.intro - 1] == '=' and src.kinds[lam.intro - 2] == 'id':
                    self.held_lambdas.setdefault((src.path, src.texts[lam.intro - 2]), []).append((lam.intro, lam))
                continue
            if kind != 'block' or not src.is_punct(b - 1, ')') and src.texts[b - 1] not in BLOCK_AFTER \
                    and not src.is_punct(b - 1, '>') and src.kinds[b - 1] != 'id':
                continue
            close = self._param_close(src, b)
            if close is None:
                continue
            open_ = src.match[close]
            if open_ < 1 or src.kinds[open_ - 1] != 'id' or src.texts[open_ - 1] in NOT_TYPES | CONTROL:
                continue
            if not self._own_body_is_coroutine(src, b, src.match[b]):
                continue
            if not has_ref_param(src, open_, close):
                continue
            name = src.texts[open_ - 1]
            qualified = src.is_punct(open_ - 2, '::')
            local = src.path.endswith(('.cpp', '.cc', '.cxx')) and not qualified
            self.coroutines.setdefault(name, []).append((param_counts(src, open_, close), src.path, local))

    @staticmethod
    def _param_close(src, b):
        """The `)` closing the parameter list of the function whose body opens at b."""
        k = b - 1
        while k >= 0:
            t = src.texts[k]
            if t == ')':
                m = src.match[k]
                if m > 0 and src.texts[m - 1] in ('noexcept', 'throw'):
                    k = m - 2
                    continue
                # `-> T(...)` does not occur in return types; this is the parameter list
                return k
            if t in (';', '{', '}', '=', ':'):
                return None
            k -= 1
        return None


def split_params(src, open_, close):
    """Token indices of each comma-separated item between the brackets at open_ and close."""
    items, cur, angle, k = [], [], 0, open_ + 1
    while k < close:
        t = src.texts[k]
        if t in '([{' and src.kinds[k] == 'p' and src.match[k] > k:
            cur.extend(range(k, src.match[k] + 1))
            k = src.match[k] + 1
            continue
        if t == '<':
            angle += 1
        elif t == '>':
            angle = max(0, angle - 1)
        if t == ',' and angle == 0:
            items.append(cur)
            cur = []
        else:
            cur.append(k)
        k += 1
    if cur:
        items.append(cur)
    return items


def has_ref_param(src, open_, close):
    for param in split_params(src, open_, close):
        depth = 0
        texts = [src.texts[k] for k in param]
        if '=' in texts:
            texts = texts[:texts.index('=')]
        for t in texts:
            if t == '<':
                depth += 1
            elif t == '>':
                depth -= 1
            elif t == '(':
                break  # function type or pointer to function
            elif depth == 0 and t == '&&':
                return True
            elif depth == 0 and t == '&' and 'const' in texts:
                return True
    return False


def param_counts(src, open_, close):
    params = split_params(src, open_, close)
    if len(params) == 1 and [src.texts[k] for k in params[0]] == ['void']:
        params = []
    required = sum(1 for p in params if '=' not in [src.texts[k] for k in p])
    variadic = any('...' in [src.texts[k] for k in p] for p in params)
    return required, (10 ** 6 if variadic else len(params))


def count_args(src, open_, close):
    return len(split_params(src, open_, close))


class Checker:
    def __init__(self, tree):
        self.tree = tree
        self.findings = []

    def report(self, src, rule, first_tok, last_tok, message):
        first, last = src.tline(first_tok), src.tline(last_tok)
        if src.allowed(rule, first, last):
            return
        self.findings.append((src.path, first, rule, message))

    # -- what a coroutine returns --

    def check_returns(self, src):
        for i in range(src.n):
            if src.texts[i] != 'co_return':
                continue
            k = i + 1
            chain = []
            while k < src.n and (src.kinds[k] == 'id' or src.texts[k] in ('->', '.')):
                chain.append(src.texts[k])
                k += 1
            if k >= src.n or src.texts[k] != ';' or not chain or src.kinds[k - 1] != 'id':
                continue
            member = chain[-1].endswith('_') or (len(chain) >= 3 and chain[0] in ('self', 'this') and chain[1] == '->')
            if member:
                self.report(src, 'member-return', i, k, 'co_return of `%s` moves from it (QCoro takes a non-const '
                            'lvalue by forwarding); return a copy' % ''.join(chain))

    # -- the statement rules --

    def check_statements(self, src):
        seen = set()
        for i in range(src.n):
            if src.texts[i] not in ('co_await', 'co_yield'):
                continue
            start, end = src.statement(i)
            if (start, end) in seen:
                continue
            seen.add((start, end))
            self.check_statement(src, start, end)

    def check_statement(self, src, start, end):
        k = start
        while k < end:
            t = src.texts[k]
            if src.kinds[k] == 'p':
                lam = src.lambdas.get(k)
                if lam is not None:
                    self.check_captures(src, lam, start)
                    k = lam.body_end + 1
                    continue
                if t == '?':
                    self.check_conditional(src, k, start, end)
                elif t == '{' and src.brace.get(k) == 'init':
                    self.check_braced(src, k, start)
            k += 1

    def check_conditional(self, src, q, start, end):
        colon, k = None, q + 1
        while k < end:
            t = src.texts[k]
            if t in '([{' and src.kinds[k] == 'p' and src.match[k] > k:
                k = src.match[k]
            elif t == ':' and src.kinds[k] == 'p':
                colon = k
                break
            elif t in (';', ',', ')', ']', '}'):
                break
            k += 1
        if colon is None:
            return
        k = colon + 1
        while k < end:
            t = src.texts[k]
            if t in '([{' and src.kinds[k] == 'p' and src.match[k] > k:
                k = src.match[k]
            elif t in (';', ',', ')', ']', '}', '?', ':'):
                break
            k += 1
        if self.scalar_expr(src, q + 1, colon, start) and self.scalar_expr(src, colon + 1, k, start):
            return
        self.report(src, 'conditional', q, q,
                    'a conditional that may yield a class temporary in a statement that awaits: '
                    'put its result in a named local first')

    def scalar_expr(self, src, a, b, stmt_start):
        """True when tokens [a, b) are plainly a scalar value."""
        toks = src.texts[a:b]
        kinds = src.kinds[a:b]
        while toks and toks[0] in ('-', '+', '!', '~'):
            toks, kinds = toks[1:], kinds[1:]
        if len(toks) == 1:
            t, kind = toks[0], kinds[0]
            if kind == 'num' or t in ('true', 'false', 'nullptr', 'this'):
                return True
            if kind == 'str':
                return True
            if kind == 'id':
                return self.local_is_scalar(src, t, stmt_start)
            return False
        if toks and toks[0] == 'static_cast':
            return self.is_scalar_cast(src, b - len(toks), b)
        if len(toks) >= 3 and all(kinds[j] == 'id' if j % 2 == 0 else toks[j] == '::' for j in range(len(toks))):
            owner = toks[-3]
            return toks[0] == 'Qt' or owner in self.tree.scalar_names
        return False

    def check_braced(self, src, b, stmt_start):
        close = src.match[b]
        if close < 0:
            return
        elements = [e[3:] if len(e) > 3 and src.texts[e[0]] == '.' and src.texts[e[2]] == '=' else e
                    for e in split_params(src, b, close)]
        if elements and all(e and self.scalar_expr(src, e[0], e[-1] + 1, stmt_start) for e in elements):
            return
        self.report(src, 'braced', b, b,
                    'a braced list built in a statement that awaits: build it in a named local first')

    def check_captures(self, src, lam, stmt_start):
        if lam.cap_end == lam.intro + 1:
            return
        for cap in split_params(src, lam.intro, lam.cap_end):
            texts = [src.texts[k] for k in cap]
            if not texts or texts[0] in ('&', 'this'):
                continue
            if texts[0] == '=':
                why = '`[=]` may copy values with destructors'
            elif texts[0] == '*':
                why = '`[*this]` copies the object'
            elif len(texts) == 1 and src.kinds[cap[0]] == 'id':
                if self.local_is_scalar(src, texts[0], stmt_start):
                    continue
                why = '`%s` is copied and may have a destructor' % texts[0]
            elif len(texts) >= 3 and texts[1] == '=':
                if self.scalar_expr(src, cap[2], cap[-1] + 1, stmt_start):
                    continue
                why = '`%s` is copied and may have a destructor' % ' '.join(texts)
            else:
                why = '`%s` is copied and may have a destructor' % ' '.join(texts)
            self.report(src, 'capture', lam.intro, lam.intro,
                        'a lambda capturing by value in a statement that awaits (%s): '
                        'make the lambda a named local first' % why)
            return

    def local_is_scalar(self, src, name, before):
        """Looks for the nearest declaration of `name` in scope before token `before`."""
        k = before - 1
        while k >= 0:
            t = src.texts[k]
            if t == '}' and src.match[k] >= 0 and src.brace.get(src.match[k]) != 'init':
                k = src.match[k] - 1
                continue
            if t == '{' and src.brace.get(k) == 'block' and src._is_header(k) and \
                    any(src.texts[j] in ('namespace', 'class', 'struct') for j in range(max(0, k - 6), k)):
                return False
            if t == name and src.kinds[k] == 'id':
                decl = self.declared_type(src, k)
                if decl is not None:
                    return decl
            k -= 1
        return False

    def declared_type(self, src, k):
        """For a declaration of the name at k: whether its type is scalar; None if k is no declaration."""
        if k + 1 >= src.n or src.texts[k + 1] not in ('=', ';', '{', ',', ')', ':', '(', '['):
            return None
        p = k - 1
        if p < 0:
            return None
        pt, pk = src.texts[p], src.kinds[p]
        if not (pk == 'id' and pt not in NOT_TYPES or pt in ('*', '&', '&&', '>')):
            return None
        if src.texts[k + 1] == '(' and pt != '*':
            return None  # a call or a function declaration
        type_toks = []
        j, depth = p, 0
        while j >= 0:
            t = src.texts[j]
            if t == '>':
                depth += 1
            elif t == '<':
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and t in (';', '{', '}', '(', ',', ')', ':', '[', '?', '=') and t != '::':
                break
            type_toks.append(t)
            j -= 1
        type_toks.reverse()
        if not type_toks or type_toks[0] in NOT_TYPES:
            return None
        if type_toks[-1] == '*' or type_toks[-2:] == ['*', 'const']:
            return True
        if [t for t in type_toks if t not in QUALIFIERS and t not in ('&', '&&')] == ['auto']:
            if type_toks[-1] == '*':
                return True
            if src.texts[k + 1] == '=':
                e = k + 2
                end = e
                while end < src.n and src.texts[end] not in (';', ','):
                    if src.texts[end] in '([{' and src.match[end] > end:
                        end = src.match[end]
                    end += 1
                return self.scalar_expr(src, e, end, k) or self.is_scalar_cast(src, e, end)
            return False
        return self.tree.scalar_type(type_toks)

    def is_scalar_cast(self, src, a, b):
        if b - a >= 4 and src.texts[a] == 'static_cast' and src.texts[a + 1] == '<':
            close = src.skip_angles(a + 1)
            return self.tree.scalar_type(src.texts[a + 2:close - 1])
        return b - a >= 3 and src.texts[a] in self.tree.scalar_names and src.texts[a + 1] == '('

    # -- tasks that outlive the statement --

    def check_calls(self, src):
        awaited = []
        for i in range(src.n):
            if src.texts[i] in ('co_await', 'co_yield'):
                awaited.append((i, src.operand_end(i)))
        starts = [a for a, _ in awaited]

        def in_await(k):
            j = bisect.bisect_left(starts, k)
            return any(a < k < e for a, e in awaited[:j])

        for i in range(src.n - 1):
            t = src.texts[i]
            # a lambda coroutine called right where it is written
            lam = src.lambdas.get(i)
            if lam is not None and outlives_hazard(lam):
                after = lam.body_end + 1
                if src.is_punct(after, '(') and not in_await(i):
                    self.report_task(src, i, lam)
                continue
            if src.kinds[i] != 'id' or not src.is_punct(i + 1, '('):
                continue
            held = nearest_before(self.tree.held_lambdas.get((src.path, t)), i)
            counts = self.tree.coroutines.get(t)
            if held is None and counts is None:
                continue
            if is_declaration(src, i):
                continue
            close = src.match[i + 1]
            if close < 0:
                continue
            if held is not None:
                if outlives_hazard(held) and not in_await(i):
                    self.report_task(src, i, held)
                continue
            if counts is None:
                continue
            n = count_args(src, i + 1, close)
            if not any(lo <= n <= hi and (not local or path == src.path) for (lo, hi), path, local in counts):
                continue
            if in_await(i):
                continue
            self.report(src, 'ref-param', i, close,
                        '`%s` is a coroutine taking a reference and its task outlives this statement: '
                        'take the parameter by value' % t)

    def report_task(self, src, i, lam):
        if lam.captures:
            self.report(src, 'closure', i, i,
                        'a capturing lambda coroutine whose task outlives this statement reads its captures '
                        'from a dead lambda: pass them as by-value parameters of a capture-less lambda')
        else:
            self.report(src, 'ref-param', i, i,
                        'a lambda coroutine taking a reference whose task outlives this statement: '
                        'take the parameter by value')


def outlives_hazard(lam):
    """A lambda coroutine whose task must not outlive the statement that calls it."""
    return lam.coroutine and (lam.captures or lam.ref_params)


def nearest_before(held, i):
    """The lambda of the latest `name = [...]...` that ends before token i."""
    found = None
    for _, lam in held or ():
        if lam.body_end < i:
            found = lam
    return found


def is_declaration(src, i):
    """True when the name at i, followed by `(`, is declared or defined there rather than called."""
    k = i - 1
    while k >= 1 and src.texts[k] == '::' and src.kinds[k - 1] == 'id':
        k -= 2
    if k < 0:
        return False
    t, kind = src.texts[k], src.kinds[k]
    if t in ('.', '->', '::'):
        return False
    if kind == 'id' and t not in NOT_TYPES:
        return True
    return t in ('>', '*', '&', '&&', '~')


def collect(root, paths):
    files = []
    for p in paths:
        full = os.path.join(root, p)
        if os.path.isfile(full):
            files.append(full)
            continue
        for dirpath, dirnames, filenames in os.walk(full):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith('.') and d != 'build')
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.join(dirpath, f))
    return files


def scan(named_texts):
    """Checks (path, text) pairs; returns findings as (path, line, rule, message), sorted."""
    sources = [Source(path, text) for path, text in named_texts]
    tree = Tree(sources)
    checker = Checker(tree)
    for src in sources:
        if 'co_await' in src.texts or 'co_yield' in src.texts:
            checker.check_statements(src)
        checker.check_calls(src)
        if 'co_return' in src.texts:
            checker.check_returns(src)
    return sorted(set(checker.findings))


def main(argv):
    root = '.'
    paths = []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == '--root':
            root = args.pop(0)
        else:
            paths.append(a)
    files = collect(root, paths or DEFAULT_PATHS)
    texts = []
    for f in files:
        with open(f, encoding='utf-8', errors='replace') as fh:
            texts.append((os.path.relpath(f, root), fh.read()))
    findings = scan(texts)
    for path, line, rule, message in findings:
        print('%s:%d: [%s] %s' % (path, line, rule, message))
    if findings:
        print('corolint: %d finding(s) in %d file(s)' % (len(findings), len(files)), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
