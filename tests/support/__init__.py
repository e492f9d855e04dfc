"""Shared harness of the test suites.

Every suite runs once per deliverable under that deliverable's own
interpreter; `deliverable` says which one, `expect` holds what differs
between deliverables and profiles, and the other modules lay out packages
beside a recording stand-in engine and run import scenarios in fresh
interpreter processes; `tb` reads traceback entries, `faults` makes
allocations fail and `strings` makes names that only equality matches.
"""
