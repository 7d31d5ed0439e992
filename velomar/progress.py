"""A one-line progress bar with rows per second, drawn on stderr."""

from __future__ import annotations

import sys
import time


class Progress:
    """Redraws one terminal line at most ten times a second.

    On a stream that is not a terminal nothing is drawn while running; `close`
    then prints the final line once, so logs get one summary line.
    """

    WIDTH = 24

    def __init__(self, label, *, stream=None, enabled=True, clock=time.monotonic):
        self.label = label
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.live = enabled and _is_terminal(self.stream)
        self.clock = clock
        self.started = clock()
        self.rows = 0
        self.batches = 0
        self.fraction = None
        self._last_draw = 0.0

    def update(self, rows, fraction=None):
        """Count `rows` more rows (one batch); `fraction` is the share of the input read, if known."""
        self.rows += rows
        self.batches += 1
        self.fraction = fraction
        now = self.clock()
        if self.live and now - self._last_draw >= 0.1:
            self._last_draw = now
            self._draw("\r", "")

    def close(self):
        if not self.enabled:
            return
        if self.fraction is not None:
            self.fraction = 1.0
        self._draw("\r" if self.live else "", "\n")

    def line(self):
        elapsed = max(self.clock() - self.started, 1e-9)
        rate = self.rows / elapsed
        parts = [self.label]
        if self.fraction is not None:
            filled = int(round(self.fraction * self.WIDTH))
            parts.append(f"[{'#' * filled}{'.' * (self.WIDTH - filled)}] {self.fraction * 100:3.0f}%")
        parts.append(f"{self.rows:,} rows in {self.batches:,} batches")
        parts.append(f"{elapsed:.1f} s")
        parts.append(f"{rate:,.0f} rows/s")
        return "  ".join(parts)

    def _draw(self, start, end):
        try:
            self.stream.write(f"{start}{self.line()}\x1b[K{end}" if self.live else f"{self.line()}{end}")
            self.stream.flush()
        except (OSError, ValueError):
            self.enabled = self.live = False


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
