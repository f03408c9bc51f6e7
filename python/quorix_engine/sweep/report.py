"""What a sweep leaves beside its run folders: results.csv and results.parquet (one row per
run), overview.png (the last frame of every run) and summary.png (every figure of the runs
against every swept parameter). Each is replaced whole, through a temporary file, so that a
reader or an interrupted sweep never finds half a file."""

import csv
import io
import math

from ..demo.png import encode_png
from .journal import replace_atomically
from .runs import figure_names


def columns_of(records):
    """Every field of any record, in the order they first appear (parameters after the run's
    name and scene, figures after the digests)."""
    columns: list[str] = []
    for rec in records:
        columns += [c for c in rec if c not in columns]
    return columns


def write_csv(path, records):
    """One row per run; floats written so that they read back to the same value."""
    columns = columns_of(records)
    text = io.StringIO(newline="")
    w = csv.DictWriter(text, fieldnames=columns)
    w.writeheader()
    for rec in records:
        w.writerow({c: (repr(v) if isinstance(v, float) else v) for c, v in rec.items()})
    data = text.getvalue().encode()
    replace_atomically(path, lambda f: f.write(data))
    return columns


def write_parquet(path, records):
    """The rows of results.csv with their types (integers, floats, booleans, text); a field a
    record lacks (a failed run has no figures) is null."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    def column(values):
        try:
            return pa.array(values)
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            # Values of several kinds in one field (runs of different scenes may name a figure
            # alike): kept as text rather than losing the file.
            return pa.array([None if v is None else str(v) for v in values])

    table = pa.table({c: column([rec.get(c) for rec in records]) for c in columns_of(records)})
    replace_atomically(path, lambda f: pq.write_table(table, f))


def tile_boxes(n, tw, th, gap=4):
    """(width, height) of an overview of n tiles of tw x th pixels and the (x, y) of each tile,
    row by row, with about the shape of a 16:9 screen."""
    columns = max(1, math.ceil(math.sqrt(n * th / tw * 16 / 9)))
    rows = math.ceil(n / columns)
    boxes = [(gap + (k % columns) * (tw + gap), gap + (k // columns) * (th + gap)) for k in range(n)]
    return (columns * tw + (columns + 1) * gap, rows * th + (rows + 1) * gap), boxes


def overview(path, thumbnails, gap=4, background=(16, 18, 24), failed=(70, 20, 24)):
    """The last frame of every run on one sheet, in the order of results.csv, row by row;
    a run without a frame (it failed) is a dark red tile. Writes nothing (and removes an
    older sheet) when no run has a frame."""
    sizes = {(t[1], t[2]) for t in thumbnails if t is not None}
    if not sizes:
        path.unlink(missing_ok=True)
        return None
    tw, th = max(sizes)
    (width, height), boxes = tile_boxes(len(thumbnails), tw, th, gap)
    image = bytearray(bytes(background) * (width * height))
    for (x0, y0), t in zip(boxes, thumbnails):
        rgb, w, h = t if t is not None else (bytes(failed) * (tw * th), tw, th)
        for y in range(min(h, th)):
            dst = 3 * ((y0 + y) * width + x0)
            image[dst:dst + 3 * min(w, tw)] = rgb[3 * w * y:3 * w * y + 3 * min(w, tw)]
    data = encode_png(image, width, height, level=6)
    replace_atomically(path, lambda f: f.write(data))
    return path


def swept_parameters(records):
    """The parameters that take more than one value among the records, in the order of the
    grid; with none, the seed (so that a sweep of seeds alone still shows its spread)."""
    names = []
    for rec in records:
        for k in rec:
            if k in ("run", "scene"):
                continue
            if k == "seed":
                break
            if k not in names:
                names.append(k)
    swept = [k for k in names if len({repr(r[k]) for r in records if k in r}) > 1]
    return swept or ["seed"]


def summary_figure(records):
    """A matplotlib figure of every figure of the finished runs (rows) against every swept
    parameter (columns). In each panel every run is a point; runs that differ only in their
    seed share a colour, a line through their mean and a band from their least to their
    greatest value, so the band is the spread the seeds give. None without finished runs."""
    from matplotlib.figure import Figure

    ok = [r for r in records if r.get("status") == "ok"]
    figures = figure_names(ok)
    if not figures:
        return None
    swept = swept_parameters(ok)
    fig = Figure(figsize=(3.4 * len(swept), 2.5 * len(figures)), dpi=100, layout="constrained")
    axes = fig.subplots(len(figures), len(swept), squeeze=False)
    for col, param in enumerate(swept):
        having = [r for r in ok if param in r]  # a sweep over several scenes shares not every parameter
        xs = sorted({r[param] for r in having})
        numeric = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in xs)
        position = (lambda v: v) if numeric else {v: k for k, v in enumerate(xs)}.__getitem__
        # Runs that agree in every other swept parameter form one series.
        others = [p for p in swept if p not in (param, "seed")]
        series: dict[tuple, list] = {}
        for r in having:
            series.setdefault(tuple(r.get(p) for p in others), []).append(r)
        for row, name in enumerate(figures):
            ax = axes[row][col]
            for key, runs in series.items():
                points = [(position(r[param]), r[name]) for r in runs if name in r]
                if not points:
                    continue
                label = ", ".join(f"{p}={v}" for p, v in zip(others, key)) or None
                dots = ax.scatter([p[0] for p in points], [p[1] for p in points], s=12, alpha=0.6,
                                  label=label if row == 0 else None)
                at = sorted({x for x, _ in points})
                groups = [[y for x, y in points if x == a] for a in at]
                colour = dots.get_facecolor()[0]
                ax.plot(at, [sum(g) / len(g) for g in groups], color=colour, linewidth=1)
                if any(len(g) > 1 for g in groups):
                    ax.fill_between(at, [min(g) for g in groups], [max(g) for g in groups],
                                    color=colour, alpha=0.15, linewidth=0)
            if not numeric:
                ax.set_xticks(range(len(xs)), [str(v) for v in xs])
            ax.set_xlabel(param)
            ax.set_ylabel(name)
            ax.grid(True, alpha=0.3)
            if row == 0 and len(series) > 1:
                ax.legend(fontsize="x-small")
    return fig


def write_summary(path, records):
    fig = summary_figure(records)
    if fig is None:
        path.unlink(missing_ok=True)
        return None
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(fig)
    replace_atomically(path, lambda f: fig.savefig(f, format="png"))
    return path


def finish(out, results):
    """Writes OUT/results.csv, results.parquet, overview.png and summary.png from
    [(record, thumbnail)]; returns the records."""
    records = [r for r, _ in results]
    write_csv(out / "results.csv", records)
    write_parquet(out / "results.parquet", records)
    overview(out / "overview.png", [t for _, t in results])
    write_summary(out / "summary.png", records)
    return records
