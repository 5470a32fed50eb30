"""Rules on synthetic data, all in one place.

Within one event: `Association` (categories drawn only in allowed combinations) and
`Expression` (a column computed from others). Across an entity's events, kept by
construction wherever entities are drawn (`EventSynthesizer.sample`, `sample_chunks`,
`synthesize`, `extend`, and a fitted table's samples): `terminal`, `absorbing`,
`never_decreases`, `never_increases`, `only_after`, `seen_transitions`, `within`, `min_gap`
and `max_gap`.

>>> from velora.rules import terminal, never_decreases, min_gap
>>> rules = [terminal("status", ["dead"]), never_decreases("visits"), min_gap("1 day")]
"""

from velora.common.event_rules import (
    EventRule,
    absorbing,
    max_gap,
    min_gap,
    never_decreases,
    never_increases,
    only_after,
    rule_from_plain,
    seen_transitions,
    terminal,
    within,
)
from velora.common.rules import Association, Expression

__all__ = [
    "Association",
    "EventRule",
    "Expression",
    "absorbing",
    "max_gap",
    "min_gap",
    "never_decreases",
    "never_increases",
    "only_after",
    "rule_from_plain",
    "seen_transitions",
    "terminal",
    "within",
]
