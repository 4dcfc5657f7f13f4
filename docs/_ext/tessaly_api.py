"""A Sphinx extension for tessaly's API reference.

The classes of the native module ``tessaly._tessaly`` carry docstrings and plain text signatures
(``connect($cls, host, port=502, timeout_ms=1000)``) but no types; the typing stubs
``python/tessaly/_tessaly.pyi`` carry the types. This extension reads the stubs with :mod:`ast`
and gives autodoc each documented object's signature as the stub writes it, through the
``autodoc-process-signature`` event:

- a method is looked up in its stub class and then in that class's stub bases in order (the
  stubs share methods through private bases such as ``_ClientMethods``); ``self`` or ``cls`` is
  dropped, and overloads become one signature line each;
- a class takes its stub ``__new__``'s (or ``__init__``'s) parameters;
- an object without a docstring of its own (a class attribute that holds a plain value, such
  as ``CoilState.On``) is described by the stub's docstring;
- private aliases of the stub (``_App``, ``_Bytes``, ...) are written out in full, and private
  ``TypedDict`` classes (the dicts that ``counters()`` and the like return) show as ``dict``,
  so that no rendered signature names something the reader cannot import.

It also gives the ``tessaly-exception-tree`` directive, which writes the exception hierarchy of
the installed package as a nested list, found from the classes themselves (``__subclasses__``
from :class:`tessaly.ModbusError` down, ``__mro__`` for what the root derives from).
"""

from __future__ import annotations

import ast
import dataclasses
import inspect
import os

from docutils import nodes
from sphinx import addnodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective

HERE = os.path.dirname(os.path.abspath(__file__))
STUB_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "python", "tessaly"))
# The native module's stubs, and the Python modules whose annotated source serves the same way
# (their docstrings open with a plain signature line, which autodoc would show otherwise).
STUBS = ("_tessaly.pyi", "_client.py", "values.py", "_ports.py")


@dataclasses.dataclass
class StubClass:
    name: str
    bases: list[str]
    functions: dict[str, list[ast.FunctionDef]]
    doc: str | None = None
    attribute_docs: dict[str, str] = dataclasses.field(default_factory=dict)


class Stubs:
    """The classes and private aliases of the stub files."""

    def __init__(self, paths):
        self.classes: dict[str, StubClass] = {}
        self.functions: dict[str, list[ast.FunctionDef]] = {}
        self.aliases: dict[str, ast.expr] = {}
        for path in paths:
            with open(path, encoding="utf-8") as file:
                self._read(ast.parse(file.read(), filename=path))

    def _read(self, tree):
        for node in tree.body:
            if isinstance(node, ast.Assign) and len(node.targets) == 1 \
                    and isinstance(node.targets[0], ast.Name) and node.targets[0].id.startswith("_"):
                self.aliases[node.targets[0].id] = node.value
            elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                self.functions.setdefault(node.name, []).append(node)
            elif isinstance(node, ast.ClassDef):
                # A base named through its module (``_tessaly._TcpModbusClient``) is found by
                # its own name: the stub classes share one namespace.
                bases = [ast.unparse(base).rpartition(".")[2] for base in node.bases]
                if "TypedDict" in bases and node.name.startswith("_"):
                    self.aliases[node.name] = ast.Name(id="dict", ctx=ast.Load())
                    continue
                functions: dict[str, list[ast.FunctionDef]] = {}
                attribute_docs: dict[str, str] = {}
                for item, following in zip(node.body, node.body[1:] + [None]):
                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        functions.setdefault(item.name, []).append(item)
                    elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name) \
                            and isinstance(following, ast.Expr) \
                            and isinstance(following.value, ast.Constant) \
                            and isinstance(following.value.value, str):
                        attribute_docs[item.target.id] = following.value.value
                self.classes[node.name] = StubClass(node.name, bases, functions,
                                                    ast.get_docstring(node), attribute_docs)

    def lineage(self, class_name):
        """The stub class ``class_name`` and its stub bases, breadth first, each once."""
        seen = set()
        pending = [class_name]
        while pending:
            name = pending.pop(0)
            if name in seen or name not in self.classes:
                continue
            seen.add(name)
            yield self.classes[name]
            pending.extend(self.classes[name].bases)

    def lookup(self, class_name, member):
        """The stub definitions of ``class_name.member`` (overloads included), from the class or
        its first stub base that defines it; an empty list when none does."""
        for stub in self.lineage(class_name):
            if member in stub.functions:
                return overloads(stub.functions[member])
        return []

    def docstring(self, class_name, member):
        """The stub's docstring of ``class_name.member`` (of the class itself when ``member``
        is None), from the class or its first stub base that has one; None when none does."""
        for stub in self.lineage(class_name):
            if member is None:
                return stub.doc
            if member in stub.attribute_docs:
                return stub.attribute_docs[member]
            for function in stub.functions.get(member, []):
                if ast.get_docstring(function):
                    return ast.get_docstring(function)
        return None

    def expand(self, node):
        """The annotation ``node`` as text, with private aliases written out."""
        aliases = self.aliases

        class Expand(ast.NodeTransformer):
            def visit_Name(self, name):
                if name.id in aliases:
                    return self.visit(ast.parse(ast.unparse(aliases[name.id]), mode="eval").body)
                return name

        return ast.unparse(Expand().visit(ast.parse(ast.unparse(node), mode="eval").body))


def overloads(functions):
    """The ``@overload`` signatures of a function when it has any, else its one definition."""
    marked = [f for f in functions if any(ast.unparse(d).endswith("overload") for d in f.decorator_list)]
    return marked or functions[-1:]


def _parameter(stubs, arg, default=None):
    text = arg.arg
    if arg.annotation is not None:
        text += ": " + stubs.expand(arg.annotation)
    if default is not None:
        text += (" = " if arg.annotation is not None else "=") + ast.unparse(default)
    return text


def signature_of(stubs, function, drop_first):
    """``(parameters, return annotation)`` of a stub function as autodoc writes them."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        if index == 0 and drop_first:
            continue
        parts.append(_parameter(stubs, arg, default))
        if args.posonlyargs and arg is args.posonlyargs[-1]:
            parts.append("/")
    if args.vararg is not None:
        parts.append("*" + _parameter(stubs, args.vararg))
    elif args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parts.append(_parameter(stubs, arg, default))
    if args.kwarg is not None:
        parts.append("**" + _parameter(stubs, args.kwarg))
    returns = stubs.expand(function.returns) if function.returns is not None else None
    return "(" + ", ".join(parts) + ")", returns


def _is_static(function):
    return any(ast.unparse(d) == "staticmethod" for d in function.decorator_list)


def process_signature(app, what, name, obj, options, signature, return_annotation):
    stubs = load()
    parts = name.split(".")
    if what in ("class", "exception") and len(parts) == 2:
        functions = stubs.lookup(parts[1], "__new__") or stubs.lookup(parts[1], "__init__")
        if not functions:
            return None
        sig, _ = signature_of(stubs, functions[-1], drop_first=True)
        return sig, None
    if what == "method" and len(parts) == 3:
        functions = [f for f in stubs.lookup(parts[1], parts[2])
                     if not any(ast.unparse(d).endswith(".setter") for d in f.decorator_list)]
    elif what == "function":
        functions = overloads(stubs.functions.get(parts[-1], [])) if parts[-1] in stubs.functions \
            else []
    else:
        return None
    if not functions:
        return None
    signatures = [signature_of(stubs, f, drop_first=what == "method" and not _is_static(f))
                  for f in functions]
    # Overloads: autodoc takes one signature from this event, and writes the directive's
    # header as the object's name followed by it; the directive reads one signature per line,
    # so each further overload is a line of its own that names the object again.
    # The directive's name is the object's dotted name below its module: Class.method, function.
    dotted = ".".join(parts[1:]) if what == "method" else parts[-1]
    lines = [signatures[0][0]] + [f"{dotted}{sig}" for sig, _ in signatures[1:]]
    returns = [ret for _, ret in signatures]
    text = "\n".join(line + (f" -> {ret}" if ret else "")
                     for line, ret in zip(lines[:-1], returns[:-1]))
    return (text + "\n" if text else "") + lines[-1], returns[-1]


def fallback_text(stubs, what, parts):
    """The stub's text for an object whose own docstring says nothing (a class attribute that
    holds a plain value, such as ``CoilState.On``); every native method carries its own."""
    if what in ("class", "exception") and len(parts) == 2:
        return stubs.docstring(parts[1], None)
    if len(parts) != 3:
        return None
    return stubs.docstring(parts[1], parts[2])


def process_docstring(app, what, name, obj, options, lines):
    """Bare objects get a text (see the module's docstring); attributes of the native classes
    (getset descriptors) get their stub property's type."""
    parts = name.split(".")
    stubs = load()
    if not any(line.strip() for line in lines):
        text = fallback_text(stubs, what, parts)
        if text:
            lines[:] = inspect.cleandoc(text).splitlines() + [""]
    if what not in ("attribute", "property"):
        return
    if len(parts) != 3:
        return
    functions = [f for f in stubs.lookup(parts[1], parts[2])
                 if any(ast.unparse(d) == "property" for d in f.decorator_list)]
    if functions and functions[0].returns is not None and inspect.isgetsetdescriptor(obj):
        lines.append("")
        lines.append(f"Type: ``{stubs.expand(functions[0].returns)}``")


_stubs: list[Stubs] = []


def load():
    """The stubs, read once per build."""
    if not _stubs:
        _stubs.append(Stubs([os.path.join(STUB_DIR, name) for name in STUBS]))
    return _stubs[0]


class ExceptionTree(SphinxDirective):
    """``.. tessaly-exception-tree:: tessaly.ModbusError``: the classes below that one as a
    nested list, each linked to its entry, the root with the classes it derives from."""

    required_arguments = 1

    def run(self):
        module_name, _, root_name = self.arguments[0].rpartition(".")
        module = __import__(module_name, fromlist=[root_name])
        root = getattr(module, root_name)
        public = {getattr(module, name) for name in getattr(module, "__all__", [])}
        bases = " → ".join(f"``{cls.__name__}``" for cls in root.__mro__[1:] if cls is not object)
        lines = [f"- :exc:`{module_name}.{root.__name__}` (derives from {bases})"]

        def below(cls, depth):
            for sub in sorted(cls.__subclasses__(), key=lambda c: c.__name__):
                if sub not in public:
                    continue
                lines.append("  " * depth + f"- :exc:`{module_name}.{sub.__name__}`")
                lines.append("")
                below(sub, depth + 1)

        lines.append("")
        below(root, 1)
        container = nodes.container(classes=["tessaly-exception-tree"])
        self.state.nested_parse(StringList(lines, source="tessaly-exception-tree"),
                                self.content_offset, container)
        return [container]


def describe_bare_attributes(app, domain, objtype, contentnode):
    """Autodoc leaves class attributes that hold plain values (``CoilState.On``) without a
    docstring event: their entries take the stub's attribute docstring here."""
    if domain != "py" or objtype != "attribute" or len(contentnode):
        return
    signature = next((child for child in contentnode.parent.children
                      if isinstance(child, addnodes.desc_signature)), None)
    parts = (signature["ids"][0] if signature is not None and signature["ids"] else "").split(".")
    if len(parts) != 3:
        return
    text = load().docstring(parts[1], parts[2])
    if not text:
        return
    paragraph = nodes.paragraph()
    for index, piece in enumerate(inspect.cleandoc(text).replace("\n", " ").split("``")):
        paragraph += nodes.literal(piece, piece) if index % 2 else nodes.Text(piece)
    contentnode += paragraph


def setup(app):
    app.connect("object-description-transform", describe_bare_attributes)
    app.connect("autodoc-process-signature", process_signature)
    app.connect("autodoc-process-docstring", process_docstring)
    app.add_directive("tessaly-exception-tree", ExceptionTree)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
