"""How an end-to-end wait that runs out says so: what it waited for, its limit, the time it
actually took (on a loaded machine the two differ) and the last thing it saw."""
import time

_UNSEEN = object()


def timed_out(what, limit, started, last=_UNSEEN):
    """The error of a wait for `what` begun at `started` (time.monotonic()) that gave up after
    `limit` seconds; `last`, when given, is the last value or state the wait saw."""
    spent = time.monotonic() - started
    text = f"timed out waiting for {what}: limit {limit:g} s, waited {spent:.1f} s"
    if last is not _UNSEEN:
        shown = repr(last)
        text += f"; last seen: {shown[:2000] + ' …' if len(shown) > 2000 else shown}"
    return TimeoutError(text)
