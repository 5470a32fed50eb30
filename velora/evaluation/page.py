"""The report as one self-contained HTML page: styles inline, plots as PNG data, no script.

The page opens from a file, with no server and no network, and can be sent on as it is. In a
notebook the same headline and tables show without the plots.
"""

import base64
import html
import math
from typing import TYPE_CHECKING

from . import verdicts
from .metrics import MISSING
from .privacy import FIGURES as PRIVACY_FIGURES

if TYPE_CHECKING:
    from .report import EvaluationReport, Plot

# The headline: the detector, the shape of the entities, their time order; privacy after.
HEADLINE = ("discriminator_auc", "events_per_entity_ks", "gap_ks", "time_non_decreasing")
TIME_ORDER = ("time_non_decreasing", "time_outside_range", "time_overshoot")

STYLE = """
.velora-report { font-family: sans-serif; max-width: 64em; margin: 0 auto; color: #222; }
.velora-report table { border-collapse: collapse; margin: 0.5em 0 1em; }
.velora-report th, .velora-report td { border-bottom: 1px solid #ddd; padding: 0.25em 0.7em;
  text-align: left; vertical-align: baseline; }
.velora-report td.value { font-family: monospace; text-align: right; }
.velora-report .tone-good { color: #17692c; }
.velora-report .tone-fair { color: #8a5a00; }
.velora-report .tone-poor { color: #a8151b; font-weight: bold; }
.velora-report .tone-unknown { color: #666; }
.velora-report p.overall { font-size: 1.2em; }
.velora-report img { max-width: 100%; height: auto; }
.velora-report figure { margin: 0.5em 0 1.5em; }
.velora-report dt { font-family: monospace; margin-top: 0.6em; }
.velora-report nav a { margin-right: 1em; }
"""


def render_page(report: "EvaluationReport", drawn: dict[str, "Plot"]) -> str:
    """The whole page, with every plot in `drawn` (keyed as `EvaluationReport` draws them)."""
    return (
        '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        "<title>Evaluation report</title>\n"
        f"<style>{STYLE}</style>\n</head>\n<body>\n"
        f'<main class="velora-report">\n{_body(report, drawn)}</main>\n</body>\n</html>\n'
    )


def render_fragment(report: "EvaluationReport") -> str:
    """The headline and tables, without plots, for a notebook's output cell."""
    return f'<div class="velora-report">\n<style>{STYLE}</style>\n{_body(report, None)}</div>\n'


def _body(report: "EvaluationReport", drawn: dict[str, "Plot"] | None) -> str:
    sections = [
        _headline(report),
        _columns(report, drawn),
        _transitions(report, drawn),
        _sequences(report, drawn),
        _consistency(report),
        _rules(report),
        _detector(report),
        _privacy(report),
        _definitions(),
    ]
    return "".join(sections)


def _section(anchor: str, title: str, *parts: str) -> str:
    return f'<section id="{anchor}">\n<h2>{html.escape(title)}</h2>\n{"".join(parts)}</section>\n'


def _headline(report: "EvaluationReport") -> str:
    names = [*HEADLINE, *(n for n in PRIVACY_FIGURES if n in report.figures)]
    tones = {name: _verdict(report, name) for name in names}
    poor = [n for n, v in tones.items() if v.tone == verdicts.POOR]
    fair = [n for n, v in tones.items() if v.tone == verdicts.FAIR]
    if poor:
        overall, tone = f"Short of a real sample on {_listed(poor)}.", verdicts.POOR
    elif fair:
        overall, tone = f"Near a real sample, but less so on {_listed(fair)}.", verdicts.FAIR
    else:
        overall, tone = (
            "Indistinguishable from the real table on every headline figure.",
            (verdicts.GOOD),
        )
    sections = ["columns", "transitions", "sequences", "consistency", "rules", "detector"]
    shown = [s for s in [*sections, "privacy"] if _shows(report, s)]
    links = " ".join(f'<a href="#{s}">{s}</a>' for s in shown)
    return (
        "<h1>Evaluation report</h1>\n"
        f"<p>{html.escape(report.compared)}</p>\n"
        f'<p class="overall tone-{tone}" id="verdict">{html.escape(overall)}</p>\n'
        f"{_figure_table(report, names)}<nav>{links}</nav>\n"
    )


def _listed(names: list[str]) -> str:
    return ", ".join(names)


def _shows(report: "EvaluationReport", section: str) -> bool:
    if section == "privacy":
        return _held(report) or report.guarantee is not None
    if section == "rules":
        return any(name.startswith("rule_broken/") for name in report.figures)
    return True


def _held(report: "EvaluationReport") -> bool:
    return any(name in report.figures for name in PRIVACY_FIGURES)


def _verdict(report: "EvaluationReport", name: str) -> verdicts.Verdict:
    return verdicts.verdict(name, report.figures[name], report.reference.get(name))


def _figure_table(report: "EvaluationReport", names: list[str]) -> str:
    """The figures with their values, their reference when there is one, and verdicts."""
    referenced = bool(report.reference)
    header = "<th>figure</th><th>value</th>"
    if referenced:
        header += "<th>a real held-out sample</th>"
    rows = [f"<tr>{header}<th>verdict</th></tr>"]
    for name in names:
        value, said = report.figures[name], _verdict(report, name)
        family = name.split("/")[0]
        cells = (
            f'<td><a href="#def-{family}"><code>{html.escape(name)}</code></a></td>'
            f"{_value_cell(value, name)}"
        )
        if referenced:
            reference = report.reference.get(name)
            cells += _value_cell(reference) if reference is not None else "<td></td>"
        cells += f'<td class="tone-{said.tone}">{html.escape(said.words)}</td>'
        rows.append(f"<tr>{cells}</tr>")
    return "<table>\n" + "\n".join(rows) + "\n</table>\n"


def _value_cell(value: float, name: str | None = None, form: str = ".4f") -> str:
    """A number as the page shows it; a figure's cell names the figure and holds its value."""
    shown = "n/a" if math.isnan(value) else "∞" if math.isinf(value) else format(value, form)
    marks = f' data-figure="{html.escape(name)}" data-value="{value!r}"' if name else ""
    return f'<td class="value"{marks}>{shown}</td>'


def _image(drawn: dict[str, "Plot"] | None, name: str) -> str:
    if drawn is None or name not in drawn:
        return ""
    plot = drawn[name]
    data = base64.b64encode(plot.png).decode("ascii")
    caption = html.escape(plot.caption)
    return (
        f'<figure><img alt="{caption}" src="data:image/png;base64,{data}">'
        f"<figcaption>{caption}</figcaption></figure>\n"
    )


def _columns(report: "EvaluationReport", drawn: dict[str, "Plot"] | None) -> str:
    parts = [
        "<p>Real and synthetic values on the same bins, as shares of events (of entities for "
        "constant columns).</p>\n"
    ]
    for col, kind in report.column_kinds.items():
        names = [n for n in (f"marginal_ks/{col}", f"marginal_tvd/{col}") if n in report.figures]
        parts.append(
            f"<h3>{html.escape(col)}</h3>\n<p>{html.escape(kind)}</p>\n"
            f"{_figure_table(report, names)}{_image(drawn, f'marginal_{col}')}"
        )
    return _section("columns", "Columns", *parts)


def _transitions(report: "EvaluationReport", drawn: dict[str, "Plot"] | None) -> str:
    names = [n for n in report.figures if n.startswith("transition_tvd/")]
    if not names:
        return ""
    parts = [
        "<p>Per categorical event column: the share of next categories given the current one, "
        "real, synthetic and their difference.</p>\n"
    ]
    for name in names:
        col = name.split("/", 1)[1]
        parts.append(
            f"<h3>{html.escape(col)}</h3>\n{_figure_table(report, [name])}"
            f"{_image(drawn, f'transitions_{col}')}"
        )
    return _section("transitions", "Transitions", *parts)


def _sequences(report: "EvaluationReport", drawn: dict[str, "Plot"] | None) -> str:
    table = _figure_table(report, ["events_per_entity_ks", "gap_ks"])
    images = "".join(_image(drawn, name) for name in ("lengths", "gaps", "starts"))
    return _section("sequences", "Lengths, gaps and start times", table, images)


def _consistency(report: "EvaluationReport") -> str:
    constants = [n for n in report.figures if n.startswith("constant_within_entity/")]
    parts = []
    if constants:
        parts += ["<h3>Constant columns</h3>\n", _figure_table(report, constants)]
    parts += ["<h3>Time order and range</h3>\n", _figure_table(report, list(TIME_ORDER))]
    return _section("consistency", "Consistency of the synthetic entities", *parts)


def _rules(report: "EvaluationReport") -> str:
    """Per rule, the shares of synthetic and of real entities that break it."""
    broken = [n for n in report.figures if n.startswith("rule_broken/")]
    if not broken:
        return ""
    rows = ["<tr><th>rule</th><th>synthetic entities breaking it</th>"
            "<th>real entities breaking it</th><th>verdict</th></tr>"]  # fmt: skip
    for name in broken:
        real = "rule_broken_real/" + name.partition("/")[2]
        said = _verdict(report, name if report.figures[real] == 0 else real)
        rows.append(
            f'<tr><td><a href="#def-rule_broken"><code>{html.escape(name.partition("/")[2])}'
            f"</code></a></td>{_value_cell(report.figures[name], name)}"
            f"{_value_cell(report.figures[real], real)}"
            f'<td class="tone-{said.tone}">{html.escape(said.words)}</td></tr>'
        )
    return _section(
        "rules",
        "Rules across events",
        "<p>The share of entities whose events break each rule; real entities should not.</p>\n",
        "<table>\n" + "\n".join(rows) + "\n</table>\n",
    )


def _detector(report: "EvaluationReport") -> str:
    telling = report.telling_features
    rows = ["<tr><th>summary</th><th>importance</th><th>real median</th>"
            "<th>synthetic median</th></tr>"]  # fmt: skip
    for feature, row in telling.iterrows():
        numbers = "".join(_value_cell(row[c], form=".4g") for c in telling.columns)
        rows.append(
            f"<tr><td><code>{html.escape(_feature_label(feature))}</code></td>{numbers}</tr>"
        )
    return _section(
        "detector",
        "What tells synthetic entities apart",
        _figure_table(report, ["discriminator_auc"]),
        '<p>The per-entity summaries the detector relies on most (see <a href="#def-telling">'
        "the definition</a>):</p>\n",
        "<table>\n" + "\n".join(rows) + "\n</table>\n",
    )


def _feature_label(feature: str) -> str:
    return feature.replace(MISSING, "(missing)").replace("\0other", "(other levels)")


def _privacy(report: "EvaluationReport") -> str:
    if not _shows(report, "privacy"):
        return ""
    parts = []
    if report.guarantee is not None:
        parts.append(f'<p id="guarantee">{html.escape(report.guarantee_text)}</p>\n')
    if _held(report):
        parts += [
            "<p>Whether synthetic entities sit closer to the training entities than real "
            "entities held out of training do.</p>\n",
            _figure_table(report, list(PRIVACY_FIGURES)),
        ]
    return _section("privacy", "Privacy", *parts)


def _definitions() -> str:
    items = [
        f'<dt id="def-{family}">{html.escape(family)}</dt>\n'
        f"<dd>{html.escape(meaning)}. Verdict: {html.escape(verdicts.rule_text(family))}.</dd>\n"
        for family, meaning in verdicts.EXPLANATIONS.items()
    ]
    items.append(
        '<dt id="def-telling">telling summaries</dt>\n<dd>The detector is fitted on three fifths '
        "of the entities; each per-entity summary is shuffled on the rest, and its importance "
        "is how much the detector's ROC AUC drops. Summaries: events (count), start, span, "
        "gap_mean, gap_std (times in seconds, since the epoch for dates), "
        "&lt;column&gt;:mean, std, min, max, missing, &lt;column&gt;=&lt;category&gt; "
        "(share of the entity's events), &lt;column&gt;:distinct.</dd>\n"
    )
    return _section("definitions", "Definitions", "<dl>\n", *items, "</dl>\n")
