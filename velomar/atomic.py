"""Atomic file replacement: a reader sees the old file or the complete new one."""

from __future__ import annotations

import contextlib
import errno
import os
import tempfile
from typing import IO, Iterator


def check_writable(path) -> None:
    """Check, before any work, that `atomic_write` could replace `path`.

    Creates and removes a temporary file next to `path`, which also proves
    that the directory exists and is writable.

    Parameters
    ----------
    path : str or os.PathLike
        The file that will be written.

    Raises
    ------
    OSError
        `path` is a directory, or its directory is missing or not
        writable; the error names `path`.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a directory", path)
    try:
        fd, temporary = tempfile.mkstemp(dir=_directory(path), prefix="." + os.path.basename(path) + ".",
                                         suffix=".tmp")
    except OSError as error:
        raise OSError(error.errno, f"cannot write ({error.strerror})", path) from None
    os.close(fd)
    os.unlink(temporary)


@contextlib.contextmanager
def atomic_write(path, mode: str = "wb") -> Iterator[IO]:
    """Open a temporary file next to `path`; on success it replaces `path`.

    The data is flushed and fsync'ed before the rename, and the directory
    after it.  If the block raises, the temporary file is removed and `path`
    is left as it was.  Every error names `path`, never the temporary file.

    Parameters
    ----------
    path : str or os.PathLike
        The file to replace.
    mode : str, default="wb"
        "wb" for bytes or "w" for text (UTF-8).

    Yields
    ------
    file object
        The open temporary file.

    Raises
    ------
    OSError
        `path` is a directory, or cannot be written.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a directory", path)
    directory = _directory(path)
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    except OSError as error:
        raise OSError(error.errno, f"cannot write ({error.strerror})", path) from None
    try:
        encoding = None if "b" in mode else "utf-8"
        newline = None if "b" in mode else ""
        with os.fdopen(fd, mode, encoding=encoding, newline=newline) as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(temporary, _file_mode(path))
        try:
            os.replace(temporary, path)
        except OSError as error:
            raise OSError(error.errno, f"cannot write ({error.strerror})", path) from None
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    _fsync_directory(directory)


def _directory(path: str) -> str:
    return os.path.dirname(os.path.abspath(path))


def _file_mode(path: str) -> int:
    """The mode of the file being replaced, or the default for a new file."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _fsync_directory(directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
