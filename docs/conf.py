"""Sphinx configuration of velomar's documentation.

Built by tools/test-all twice: the HTML site and the doctest builder, which
runs every ``{testcode}`` and ``{doctest}`` block of the pages, both with
warnings as errors.
"""

import velomar

project = "velomar"
author = "the velomar developers"
copyright = "2026, the velomar developers"
release = velomar.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

html_theme = "alabaster"
html_title = f"velomar {release}"

# Code examples run on small streams with backend="auto" (the NumPy engine
# without a GPU): the pages show what a user types, and the names set up
# below stand in for the user's data.
doctest_global_setup = """
import os
import tempfile
import numpy as np
from velomar import RenewableHuberRegressor

_docs_folder = os.getcwd()
_scratch = tempfile.TemporaryDirectory()
os.chdir(_scratch.name)  # files the examples write land here

def _stream(rows, n_features=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, n_features))
    y = X @ np.arange(1.0, n_features + 1) + 0.5 + rng.standard_t(3, size=rows)
    return X, y
X, y = _stream(3_000)
batches = [(X[i:i + 500], y[i:i + 500]) for i in range(0, len(X), 500)]
X_new, _ = _stream(5, seed=1)
X_test, y_test = _stream(200, seed=2)
X0, y0 = X[:1_000], y[:1_000]
"""
doctest_global_cleanup = """
os.chdir(_docs_folder)
_scratch.cleanup()
"""
# The >>> examples of the docstrings run too.
doctest_test_doctest_blocks = "default"
