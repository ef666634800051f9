"""Progress display for the long calls' ``progress=True``.

The compiled module calls a ``ProgressBar`` on the calling thread, with the
interpreter lock held, about every 0.1 s as ``bar(done, total)``, and closes it
when the call ends (finished, failed or interrupted). tqdm draws the bar when
it is installed; otherwise a one-line counter is written to stderr. A bar that
cannot be drawn (no stderr in a daemon or service, a closed stream) is dropped
for the rest of the call: the display never stops the work.
"""

import sys

try:
    from tqdm.auto import tqdm as _tqdm
except ImportError:  # tqdm is optional
    _tqdm = None


class ProgressBar:
    """A callable ``(done, total)`` that shows the progress of one call."""

    def __init__(self, description):
        self._description = description
        self._bar = None
        self._shown = False
        self._broken = False

    def __call__(self, done, total):
        if self._broken:
            return
        try:
            self._draw(done, total)
        except Exception:
            self._broken = True

    def _draw(self, done, total):
        if _tqdm is not None:
            if self._bar is None:
                self._bar = _tqdm(total=total or None, desc=self._description)
            if total and self._bar.total != total:
                self._bar.total = total
            self._bar.update(done - self._bar.n)
        elif total:
            sys.stderr.write(f"\r{self._description}: {100 * done // total}%")
            sys.stderr.flush()
            self._shown = True

    def close(self):
        try:
            if self._bar is not None:
                bar, self._bar = self._bar, None
                bar.close()
            elif self._shown:
                self._shown = False
                sys.stderr.write("\n")
        except Exception:
            self._broken = True
