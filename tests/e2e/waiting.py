"""Bounded waits on what a recorder has seen so far."""

import time


def wait_until(cond, what, timeout):
    """Waits on the condition until what() answers something truthy; answers
    it, or None once timeout seconds have passed. The caller's recorder
    notifies cond whenever it records something."""
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            found = what()
            if found:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            cond.wait(left)
