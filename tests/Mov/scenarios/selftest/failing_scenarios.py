"""Scenarios that fail on purpose, for the driver's own test (driver_test.py)."""
import time

import scenarios

table = scenarios.table  # the same registry: these register beside the real ones


@scenarios.scenario("never-answered")
def never_answered(s):
    """Waits for a report the program never sends."""
    s.setups(pages=1)
    s.mark()
    s.expect(["0x3FF"], 2)


@scenarios.scenario("over-time")
def over_time(s):
    """Outlasts the driver's time limit."""
    time.sleep(600)
