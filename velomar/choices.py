"""The values some options take, shared by the modules that check them and
the command line that offers them.

This module imports nothing: the command line builds its parser from these
before it loads NumPy, so that ``--help`` and a mistyped option answer at once.
"""

# Engines: see velomar.backends.
BACKENDS = ("auto", "cuda", "numpy")
# Rows with a missing value: see velomar.datafiles.
MISSING_POLICIES = ("raise", "drop")
# A categorical level outside the coding: see velomar.coding.
UNKNOWN_POLICIES = ("error", "reference")
