#!/usr/bin/env python3
"""Draws the benchmark plots from bench/run's results.tsv as plain SVG (no plotting library needed).

    python3 bench/plot.py RESULTS.tsv FOLDER [PREFIX]

writes FOLDER/PREFIXattach.svg (cost per table against the number of tables, program and baseline) and
FOLDER/PREFIXcompaction.svg (compaction time against file size: COMPATTA, VACUUM INTO + cp, dd). Both axes of
both plots are logarithmic except the attach plot's y axis, which starts at zero so that a flat line looks flat.
When repair_quality.tsv (bench/repair_quality) lies beside RESULTS.tsv, FOLDER/PREFIXrepair_quality.svg shows,
per damage pattern, the share of rows back in their own tables after RIPARA and after the shell's .recover.
"""
import csv
import math
import sys
from pathlib import Path

WIDTH, HEIGHT = 660, 400
LEFT, RIGHT, TOP, BOTTOM = 80, 190, 40, 60
COLOURS = ["#1f5fa8", "#c0392b", "#27864a", "#8e44ad"]


def nice_ceiling(value):
    """The smallest 1, 2 or 5 times a power of ten that is at least value."""
    if value <= 0:
        return 1.0
    power = 10 ** math.floor(math.log10(value))
    for step in (1, 2, 5, 10):
        if step * power >= value:
            return step * power
    return 10 * power


def log_ticks(low, high):
    ticks = []
    for exponent in range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1):
        for mantissa in (1, 2, 5):
            value = mantissa * 10**exponent
            if low <= value <= high:
                ticks.append(value)
    return ticks


def label(value):
    return f"{value:g}" if value < 10000 else f"{value:,.0f}"


def plot(title, x_title, y_title, series, log_y):
    xs = [x for _, points in series for x, _ in points]
    ys = [y for _, points in series for _, y in points]
    x_low, x_high = min(xs) / 1.5, max(xs) * 1.5
    if log_y:
        y_low, y_high = min(ys) / 1.5, max(ys) * 1.5
        y_ticks = log_ticks(y_low, y_high)
    else:
        y_low, y_high = 0.0, nice_ceiling(max(ys) * 1.1)
        y_ticks = [y_high * i / 5 for i in range(6)]
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def px(x):
        return LEFT + plot_w * (math.log10(x) - math.log10(x_low)) / (math.log10(x_high) - math.log10(x_low))

    def py(y):
        if log_y:
            share = (math.log10(y) - math.log10(y_low)) / (math.log10(y_high) - math.log10(y_low))
        else:
            share = (y - y_low) / (y_high - y_low)
        return TOP + plot_h * (1 - share)

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
        f'<text x="{LEFT + plot_w / 2}" y="22" text-anchor="middle" font-size="14">{title}</text>',
        f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#444"/>',
    ]
    for x in sorted(set(xs)):
        parts.append(f'<line x1="{px(x):.1f}" y1="{TOP}" x2="{px(x):.1f}" y2="{TOP + plot_h}" stroke="#ddd"/>')
        parts.append(f'<text x="{px(x):.1f}" y="{TOP + plot_h + 16}" text-anchor="middle">{label(x)}</text>')
    for y in y_ticks:
        parts.append(f'<line x1="{LEFT}" y1="{py(y):.1f}" x2="{LEFT + plot_w}" y2="{py(y):.1f}" stroke="#ddd"/>')
        parts.append(f'<text x="{LEFT - 6}" y="{py(y) + 4:.1f}" text-anchor="end">{y:g}</text>')
    parts.append(f'<text x="{LEFT + plot_w / 2}" y="{HEIGHT - 18}" text-anchor="middle">{x_title}</text>')
    parts.append(
        f'<text x="18" y="{TOP + plot_h / 2}" text-anchor="middle" '
        f'transform="rotate(-90 18 {TOP + plot_h / 2})">{y_title}</text>'
    )
    for index, (name, points) in enumerate(series):
        colour = COLOURS[index % len(COLOURS)]
        path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in points)
        parts.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for x, y in points:
            parts.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3.5" fill="{colour}"/>')
        legend_y = TOP + 14 + 20 * index
        parts.append(
            f'<line x1="{LEFT + plot_w + 12}" y1="{legend_y}" x2="{LEFT + plot_w + 32}" y2="{legend_y}" '
            f'stroke="{colour}" stroke-width="2"/>'
        )
        parts.append(f'<text x="{LEFT + plot_w + 38}" y="{legend_y + 4}">{name}</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def bars(title, y_title, groups, series):
    """Grouped vertical bars: one group per label in groups, one bar per (name, values) in series."""
    plot_w, plot_h = WIDTH + 160 - LEFT - RIGHT, HEIGHT + 60 - TOP - BOTTOM - 60
    width, height = WIDTH + 160, HEIGHT + 60
    group_w = plot_w / len(groups)
    bar_w = group_w * 0.8 / len(series)

    def py(share):
        return TOP + plot_h * (1 - share)

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{LEFT + plot_w / 2}" y="22" text-anchor="middle" font-size="14">{title}</text>',
        f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#444"/>',
    ]
    for tick in range(0, 101, 20):
        y = py(tick / 100)
        parts.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{LEFT + plot_w}" y2="{y:.1f}" stroke="#ddd"/>')
        parts.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{tick}%</text>')
    for index, group in enumerate(groups):
        x = LEFT + group_w * (index + 0.5)
        parts.append(
            f'<text x="{x:.1f}" y="{TOP + plot_h + 14}" text-anchor="end" '
            f'transform="rotate(-35 {x:.1f} {TOP + plot_h + 14})">{group}</text>'
        )
    for number, (name, values) in enumerate(series):
        colour = COLOURS[number % len(COLOURS)]
        for index, value in enumerate(values):
            x = LEFT + group_w * index + group_w * 0.1 + bar_w * number
            parts.append(
                f'<rect x="{x:.1f}" y="{py(value):.1f}" width="{bar_w:.1f}" height="{py(0) - py(value):.1f}" '
                f'fill="{colour}"/>'
            )
        legend_y = TOP + 14 + 20 * number
        parts.append(f'<rect x="{LEFT + plot_w + 12}" y="{legend_y - 6}" width="20" height="10" fill="{colour}"/>')
        parts.append(f'<text x="{LEFT + plot_w + 38}" y="{legend_y + 4}">{name}</text>')
    parts.append(
        f'<text x="18" y="{TOP + plot_h / 2}" text-anchor="middle" '
        f'transform="rotate(-90 18 {TOP + plot_h / 2})">{y_title}</text>'
    )
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: plot.py RESULTS.tsv FOLDER [PREFIX]")
    prefix = sys.argv[3] if len(sys.argv) == 4 else ""
    with open(sys.argv[1], newline="") as results:
        rows = list(csv.DictReader(results, delimiter="\t"))
    folder = Path(sys.argv[2])
    folder.mkdir(parents=True, exist_ok=True)

    attach = [r for r in rows if r["bench"] == "attach"]
    if attach:
        per_table = lambda column: [(float(r["units"]), 1000 * float(r[column]) / float(r["units"])) for r in attach]
        svg = plot(
            "Attach: cost per table as the number of tables grows",
            "tables linked (N)",
            "milliseconds per table",
            [("collegamenti", per_table("program_s")), ("baseline loop", per_table("baseline_s"))],
            log_y=False,
        )
        (folder / f"{prefix}attach.svg").write_text(svg)

    vacuum = [r for r in rows if r["bench"] == "compact/vacuum+cp"]
    copy = {r["units"]: r for r in rows if r["bench"] == "compact/dd"}
    if vacuum:
        series = [
            ("COMPATTA", [(float(r["units"]), float(r["program_s"])) for r in vacuum]),
            ("VACUUM INTO + cp", [(float(r["units"]), float(r["baseline_s"])) for r in vacuum]),
        ]
        in_place = [r for r in rows if r["bench"] == "compact/vacuum"]
        if in_place:
            series.append(("VACUUM in place", [(float(r["units"]), float(r["baseline_s"])) for r in in_place]))
        if copy:
            series.append(("dd conv=fsync", [(float(u), float(r["baseline_s"])) for u, r in copy.items()]))
        svg = plot("Compaction in place: time against file size", "database size (MB)", "seconds", series, log_y=True)
        (folder / f"{prefix}compaction.svg").write_text(svg)

    quality_file = Path(sys.argv[1]).parent / "repair_quality.tsv"
    if quality_file.exists():
        with open(quality_file, newline="") as quality:
            quality_rows = list(csv.DictReader(quality, delimiter="\t"))
        patterns = list(dict.fromkeys(r["pattern"] for r in quality_rows))
        share = lambda side: [
            next(int(r["own_table"]) / int(r["rows"]) for r in quality_rows if r["pattern"] == p and r["side"] == side)
            for p in patterns
        ]
        svg = bars(
            "Repair: rows back in their own tables, per damage pattern",
            "rows back in their own tables",
            patterns,
            [("RIPARA", share("program")), ("sqlite3 .recover", share("recover"))],
        )
        (folder / f"{prefix}repair_quality.svg").write_text(svg)


if __name__ == "__main__":
    main()
