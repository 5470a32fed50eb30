"""The HTML page of the report: every figure on it, nothing fetched from anywhere, verdicts in
plain words, and (slow) the page as a real browser shows it with the network off."""

import base64
import json
import math
import shutil
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from velora.common import event_rules
from velora.evaluation import evaluate, plots, verdicts

from .test_report import ROLES, event_table

SCREENSHOT = Path(__file__).resolve().parents[2] / "out" / "report-page.png"
PNG_DATA = "data:image/png;base64,"


class Page(HTMLParser):
    """What the tests read from a page: figure cells, links, images, ids and the verdict."""

    def __init__(self, text: str):
        super().__init__()
        self.figures: dict[str, list[tuple[str, str]]] = {}  # name -> (data-value, shown)
        self.links, self.images, self.ids, self.tags = [], [], set(), set()
        self.verdict = ""
        self._open: tuple[str, str] | None = None  # the figure cell or verdict being read
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        self.ids.add(attrs.get("id"))
        if "href" in attrs:
            self.links.append(attrs["href"])
        if tag == "img":
            self.images.append(attrs["src"])
        if "data-figure" in attrs:
            self._open = (attrs["data-figure"], attrs["data-value"])
            self.figures.setdefault(attrs["data-figure"], [])
        elif attrs.get("id") == "verdict":
            self._open = ("verdict", "")

    def handle_data(self, data):
        if self._open is None:
            return
        name, value = self._open
        if name == "verdict":
            self.verdict += data
        else:
            self.figures[name].append((value, data))

    def handle_endtag(self, tag):
        if tag in ("td", "p"):
            self._open = None


# One rule every real entity keeps (the kinds' chain), one some break (gaps are exponential).
RULES = [
    event_rules.seen_transitions(
        "kind", [("a", "b"), ("a", "c"), ("b", "c"), ("b", "a"), ("c", "a")]
    ),
    event_rules.min_gap("1 hour"),
]


@pytest.fixture(scope="module")
def reports():
    """A plain comparison, and one with the training entities."""
    real = event_table(60, seed=1)
    synthetic = event_table(50, seed=2, prefix="s")
    training = event_table(70, seed=3, prefix="t")
    return {
        "plain": evaluate(real, synthetic, **ROLES),
        "held out": evaluate(real, synthetic, **ROLES, training=training, rules=RULES),
    }


@pytest.fixture(scope="module")
def written(reports, tmp_path_factory) -> dict[str, Path]:
    """The folder each report was written into."""
    root = tmp_path_factory.mktemp("pages")
    return {
        name: report.write(root / name.replace(" ", "_")).parent for name, report in reports.items()
    }


@pytest.fixture(params=["plain", "held out"])
def folder(request, written) -> Path:
    return written[request.param]


def test_page_holds_every_figure_of_the_json(folder):
    figures = json.loads((folder / "report.json").read_text())
    page = Page((folder / "report.html").read_text())
    assert page.figures.keys() == figures.keys()
    for name, value in figures.items():
        for held, shown in page.figures[name]:
            if value is None:
                assert not math.isfinite(float(held)) and shown in ("n/a", "∞"), name
            else:
                assert float(held) == value and float(shown) == pytest.approx(value, abs=5e-5), name


def test_page_is_self_contained(folder):
    text = (folder / "report.html").read_text()
    page = Page(text)
    assert page.images and all(src.startswith(PNG_DATA) for src in page.images)
    for src in page.images:
        assert base64.b64decode(src.removeprefix(PNG_DATA)).startswith(b"\x89PNG")
    # Every link is to a part of the page that exists; no script, style sheet or font to fetch.
    assert page.links and {link[1:] for link in page.links} <= page.ids
    assert all(link.startswith("#") for link in page.links)
    assert not page.tags & {"script", "link", "iframe", "object", "embed"}
    without_images = text
    for src in page.images:
        without_images = without_images.replace(src, "")
    assert [
        word for word in ("http", "//", "file:", "@import", "url(") if word in without_images
    ] == []


def shifted(real: pd.DataFrame) -> pd.DataFrame:
    return real.assign(amount=real["amount"] + 2.0, id="s" + real["id"])


@pytest.mark.parametrize(
    "synthetic, expected",
    [
        (pd.DataFrame.copy, "Indistinguishable from the real table on every headline figure."),
        (shifted, "Short of a real sample on discriminator_auc."),
    ],
    ids=["copy", "shifted amounts"],
)
def test_headline_verdict_reads_in_plain_words(synthetic, expected, tmp_path):
    real = event_table(60, seed=1)
    report = evaluate(real, synthetic(real), **ROLES)
    page = Page(report.write(tmp_path).read_text())
    notebook = Page(report._repr_html_())
    assert page.verdict == notebook.verdict == expected


@pytest.mark.parametrize("name", ["plain", "held out"])
def test_notebook_shows_the_headline_and_tables_without_plots(reports, written, name):
    page = Page((written[name] / "report.html").read_text())
    notebook = Page(reports[name]._repr_html_())
    assert notebook.figures == page.figures
    assert notebook.verdict == page.verdict and notebook.images == []


def test_detector_names_the_summary_that_gives_synthetic_entities_away():
    real = event_table(60, seed=1)
    report = evaluate(real, shifted(real), **ROLES)
    telling = report.telling_features
    assert telling.index[0] in {"amount:mean", "amount:min", "amount:max"}
    assert telling["importance"].iloc[0] > 0.05
    assert (
        telling.loc[telling.index[0], "synthetic median"]
        > telling.loc[telling.index[0], "real median"] + 1
    )
    assert f"<code>{telling.index[0]}</code>" in report._repr_html_()


@pytest.mark.parametrize("dtype", ["float64", "Float64"])  # sampled tables have nullable ones
def test_summaries_missing_on_every_entity_read_as_not_available(dtype):
    real = event_table(60, seed=1)
    synthetic = real.assign(amount=pd.Series(np.nan, index=real.index, dtype=dtype))
    report = evaluate(real, synthetic, **ROLES)
    assert math.isnan(report.telling_features.loc["amount:mean", "synthetic median"])
    assert "n/a" in report._repr_html_()


@pytest.mark.parametrize(
    "name, value, reference, tone",
    [
        ("gap_ks", 0.03, None, verdicts.GOOD),
        ("marginal_tvd/kind", 0.1, None, verdicts.FAIR),
        ("gap_ks", 0.2, None, verdicts.POOR),
        ("gap_ks", 0.2, 0.17, verdicts.GOOD),  # a real sample is as far off: small tables
        ("gap_ks", 0.1, 0.02, verdicts.FAIR),
        ("gap_ks", 0.3, 0.02, verdicts.POOR),
        ("discriminator_auc", 0.56, 0.52, verdicts.GOOD),
        ("discriminator_auc", 0.59, 0.52, verdicts.FAIR),
        ("discriminator_auc", 0.9, None, verdicts.POOR),
        ("time_non_decreasing", 1.0, None, verdicts.GOOD),
        ("constant_within_entity/group", 0.9, None, verdicts.POOR),
        ("dcr_ratio", 0.3, None, verdicts.POOR),
        ("dcr_ratio", math.inf, None, verdicts.GOOD),
        ("membership_auc", 0.6, None, verdicts.FAIR),
        ("identical_share", 0.0, None, verdicts.GOOD),
        ("gap_ks", math.nan, 0.1, verdicts.UNKNOWN),
    ],
)
def test_verdicts_follow_their_bounds_and_the_reference(name, value, reference, tone):
    assert verdicts.verdict(name, value, reference).tone == tone


@pytest.mark.parametrize("as_dates", [True, False])
def test_histograms_show_shares_not_densities(as_dates):
    """On a time axis of seconds a density reads about 1e-7; a share of events lies in (0, 1]."""
    rng = np.random.default_rng(0)
    seconds = pd.Series(pd.Timestamp("2024-01-01").timestamp() + rng.uniform(0, 30 * 86400, 500))
    figure = plots.numeric_figure(seconds, seconds + 3600, "t", unit="events", as_dates=as_dates)
    heights = [patch.get_path().vertices[:, 1].max() for patch in figure.axes[0].patches]
    plots.plt.close(figure)
    assert figure.axes[0].get_ylabel() == "share of events"
    assert 0.02 < max(heights) <= 1


@pytest.mark.slow
def test_page_of_twenty_columns_stays_small(tmp_path):
    rng = np.random.default_rng(0)
    table = event_table(40, seed=4)
    for i in range(9):
        table[f"number{i}"] = rng.normal(size=len(table))
        table[f"level{i}"] = rng.choice([f"level {k}" for k in range(30)], size=len(table))
    columns = [c for c in table if c.startswith(("number", "level"))]
    roles = {**ROLES, "event_cols": [*ROLES["event_cols"], *columns]}
    assert len(roles["event_cols"]) + len(roles["const_cols"]) + 1 == 22
    page = evaluate(table, table.sample(frac=1.0, random_state=0), **roles).write(tmp_path)
    marginals, transitions, sequences = 22, 10, 3
    assert len(Page(page.read_text()).images) == marginals + transitions + sequences
    assert page.stat().st_size < 5_000_000


@pytest.mark.slow
def test_page_loads_offline_in_chromium(written):
    webdriver = pytest.importorskip(
        "selenium.webdriver", reason="selenium is not installed: `make test-all` installs it"
    )
    browser_path, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if browser_path is None or driver_path is None:
        pytest.skip("Chromium or its driver is not installed: `make test-all` installs both")
    page = written["held out"] / "report.html"
    options = webdriver.ChromeOptions()
    options.binary_location = browser_path
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--window-size=1200,2000",
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--proxy-server=127.0.0.1:9",
    ):
        options.add_argument(argument)  # fmt: skip
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = webdriver.ChromeService(executable_path=driver_path)
    with webdriver.Chrome(options=options, service=service) as browser:
        browser.execute_cdp_cmd("Network.enable", {})
        browser.execute_cdp_cmd(
            "Network.emulateNetworkConditions",
            {"offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1},
        )
        browser.get(page.as_uri())
        images = browser.execute_script(
            "return Array.from(document.images, i => [i.alt, i.complete, i.naturalWidth]);"
        )
        console = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
        requested = {
            message["params"]["request"]["url"]
            for message in (
                json.loads(e["message"])["message"] for e in browser.get_log("performance")
            )
            if message["method"] == "Network.requestWillBeSent"
        }
        SCREENSHOT.parent.mkdir(exist_ok=True)
        assert browser.save_screenshot(str(SCREENSHOT))
    assert len(images) == len(Page(page.read_text()).images) > 0
    assert [alt for alt, complete, width in images if not complete or width == 0] == []
    assert console == []
    assert {url for url in requested if not url.startswith("data:image/png")} == {page.as_uri()}
