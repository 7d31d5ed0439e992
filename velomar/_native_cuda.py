"""``velomar._native_cuda``: the native extension ``_velomar_native_cuda`` under its package name.

Importing this module puts the extension module itself in its place, so
``velomar._native_cuda`` and ``velomar._velomar_native_cuda`` are one object.
"""

import sys

from . import _velomar_native_cuda

sys.modules[__name__] = _velomar_native_cuda
