"""What each figure measures, and plain words for its value: does it read as a real table's?

Distances and the detector's AUC are judged against the reference when there is one (the
same figure of real entities held out of training against the training entities: what a
second real sample reaches), else against fixed bounds; every other figure has bounds of its
own, as `RULES` states them.
"""

import math
from dataclasses import dataclass

# What each family of figures measures, for the report page; 0 is best unless said.
EXPLANATIONS = {
    "marginal_ks": "Kolmogorov–Smirnov statistic of a numeric or time column",
    "marginal_tvd": "total variation distance of a categorical column's categories",
    "events_per_entity_ks": "Kolmogorov–Smirnov statistic of the number of events per entity",
    "gap_ks": "Kolmogorov–Smirnov statistic of the time between consecutive events",
    "transition_tvd": "distance between next-category distributions, weighted by source",
    "constant_within_entity": "share of synthetic entities whose column is constant (1 best)",
    "time_non_decreasing": "share of synthetic entities whose times never decrease (1 best)",
    "time_outside_range": "share of synthetic events before the first or after the last real "
    "time (training entities' times included when given)",
    "time_overshoot": "how far the synthetic time furthest outside the real range lies beyond "
    "it, in units of the largest real gap between consecutive events",
    "discriminator_auc": "ROC AUC of a classifier telling synthetic from real entities (0.5 best)",
    "dcr_ratio": "median distance of synthetic entities to the closest training entity, over "
    "that of held-out entities (1 best, near 0 when training entities are copied)",
    "dcr_below_held_out_p5": "share of synthetic entities closer to a training entity than the "
    "nearest 5 % of held-out entities are (0.05 best, near 1 when copied)",
    "identical_share": "share of synthetic entities identical to a training entity",
    "membership_auc": "ROC AUC of telling training from held-out entities by the distance to "
    "the closest synthetic entity (0.5 best, near 1 when training entities leak)",
    "rule_broken": "share of synthetic entities that break a rule across their events",
    "rule_broken_real": "share of real entities that break the rule (0 for a rule of the "
    "real table)",
}

GOOD, FAIR, POOR, UNKNOWN = "good", "fair", "poor", "unknown"
DISTANCES = ("marginal_ks", "marginal_tvd", "events_per_entity_ks", "gap_ks", "transition_tvd")
# The figures that a reference judges when there is one.
REFERENCED = (*DISTANCES, "discriminator_auc")
# Beyond the reference by at most this factor, plus this much for the noise of small samples.
WITHIN_REFERENCE, REFERENCE_SLACK = 1.25, 0.01
# The AUC of a real sample against another is 0.5 plus noise; this much above still reads as one.
AUC_SLACK = 0.05


@dataclass(frozen=True)
class Rule:
    """Bounds of a good and a fair value, and the words for each tone ({value} is filled in)."""

    good: float
    fair: float
    higher_is_better: bool
    words: tuple[str, str, str]  # good, fair, poor

    def tone(self, value: float) -> str:
        def within(bound: float) -> bool:
            return value >= bound if self.higher_is_better else value <= bound

        return GOOD if within(self.good) else FAIR if within(self.fair) else POOR


_DISTANCE = Rule(0.05, 0.15, False, ("close", "noticeably different", "far apart"))
RULES = {
    **dict.fromkeys(DISTANCES, _DISTANCE),
    "discriminator_auc": Rule(
        0.6, 0.75, False,
        ("hard to tell from real entities", "partly told from real entities",
         "easily told from real entities"),
    ),
    "constant_within_entity": Rule(
        1.0, 0.99, True,
        ("constant in every synthetic entity", "constant in {value:.1%} of synthetic entities",
         "constant in only {value:.1%} of synthetic entities"),
    ),
    "time_non_decreasing": Rule(
        1.0, 0.99, True,
        ("in time order in every synthetic entity",
         "in time order in {value:.1%} of synthetic entities",
         "in time order in only {value:.1%} of synthetic entities"),
    ),
    "time_outside_range": Rule(
        0.0, 0.01, False,
        ("no synthetic event outside the real time range",
         "{value:.1%} of synthetic events outside the real time range",
         "{value:.1%} of synthetic events outside the real time range"),
    ),
    "time_overshoot": Rule(
        0.0, 1.0, False,
        ("no synthetic time outside the real range", "within one largest real gap of the range",
         "{value:.1f} largest real gaps beyond the range"),
    ),
    "dcr_ratio": Rule(
        0.9, 0.5, True,
        ("as far from the training entities as unseen real ones",
         "closer to the training entities than unseen real ones",
         "much closer to the training entities than unseen real ones: may copy them"),
    ),
    "dcr_below_held_out_p5": Rule(
        0.1, 0.25, False,
        ("as few very close entities as expected (about 0.05)",
         "more very close entities than expected (about 0.05)",
         "many entities closer to a training entity than almost any unseen real one"),
    ),
    "identical_share": Rule(
        0.0, 0.01, False,
        ("no synthetic entity copies a training entity",
         "{value:.1%} of synthetic entities copy a training entity",
         "{value:.1%} of synthetic entities copy a training entity"),
    ),
    "membership_auc": Rule(
        0.55, 0.65, False,
        ("training entities not told from unseen ones",
         "training entities slightly told from unseen ones",
         "training entities told from unseen ones: they leak"),
    ),
    "rule_broken": Rule(
        0.0, 0.01, False,
        ("no synthetic entity breaks it", "{value:.1%} of synthetic entities break it",
         "{value:.1%} of synthetic entities break it"),
    ),
    "rule_broken_real": Rule(
        0.0, 0.0, False,
        ("no real entity breaks it", "{value:.1%} of real entities break it: not a rule of "
         "the real table", "{value:.1%} of real entities break it: not a rule of the real table"),
    ),
}  # fmt: skip


@dataclass(frozen=True)
class Verdict:
    tone: str  # GOOD, FAIR, POOR or UNKNOWN
    words: str


def verdict(name: str, value: float, reference: float | None = None) -> Verdict:
    """The verdict on figure `name` ("marginal_ks/amount", "gap_ks", ...) of this value,
    against the reference figure when one is given."""
    family = name.split("/")[0]
    if math.isnan(value):
        return Verdict(UNKNOWN, "cannot be computed (too few entities or events)")
    if reference is not None and math.isfinite(reference) and family in REFERENCED:
        return _against_reference(family, value, reference)
    rule = RULES[family]
    tone = rule.tone(value)
    words = rule.words[(GOOD, FAIR, POOR).index(tone)]
    return Verdict(tone, words.format(value=value))


def _against_reference(family: str, value: float, reference: float) -> Verdict:
    if family == "discriminator_auc":
        within = value <= max(reference, 0.5) + AUC_SLACK
    else:
        within = value <= WITHIN_REFERENCE * reference + REFERENCE_SLACK
    if within:
        return Verdict(GOOD, "within the range a real held-out sample reaches")
    tone = FAIR if RULES[family].tone(value) != POOR else POOR
    return Verdict(tone, "beyond the range a real held-out sample reaches")


def rule_text(family: str) -> str:
    """How the verdict on a family of figures is reached, for the definitions."""
    rule = RULES[family]
    side = "at least" if rule.higher_is_better else "at most"
    text = f"good {side} {rule.good:g}, fair {side} {rule.fair:g}, else poor"
    if family in REFERENCED:
        allowance = (
            f"the reference or 0.5, plus {AUC_SLACK:g}"
            if family == "discriminator_auc"
            else f"{WITHIN_REFERENCE:g} × the reference + {REFERENCE_SLACK:g}"
        )
        text += (
            f"; with a reference (the held-out real entities against the training ones), "
            f"good up to {allowance}, beyond it fair or poor by the bounds"
        )
    return text
