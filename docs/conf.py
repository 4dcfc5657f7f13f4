"""Sphinx configuration of tessaly's documentation site (``make docs``)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "_ext"))

import tessaly  # noqa: E402  (the installed package: autodoc reads its docstrings)

project = "tessaly"
author = "the tessaly developers"
copyright = "the tessaly developers"
release = tessaly.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx_copybutton",  # a copy button on each code block
    "tessaly_api",  # signatures from the typing stubs, the exception tree
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "Thumbs.db", ".DS_Store"]

# Headings down to h3 get anchors, so guides can link to sections with [text](page.md#anchor).
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": True}
add_module_names = False
python_display_short_literal_types = True
python_maximum_signature_line_length = 88

html_theme = "furo"
html_title = f"tessaly {release}"
html_static_path = ["_static"]
html_css_files = ["tessaly.css"]
html_show_sourcelink = False
pygments_style = "friendly"

# The copy button leaves out shell and Python prompts and the output lines after them.
copybutton_prompt_text = r"\$ |>>> |\.\.\. "
copybutton_prompt_is_regexp = True
copybutton_only_copy_prompt_lines = False
