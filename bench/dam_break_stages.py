"""Per-stage split of the dam-break demo for two builds, measured back to back.

    python bench/dam_break_stages.py BEFORE_PYTHON_DIR AFTER_PYTHON_DIR [ROUNDS]

Each PYTHON_DIR holds a built quorix_engine package (a checkout's python/ folder). The demo
runs 120 frames at 1280x720 and at 1920x1080, alternating the two builds, ROUNDS times
(default 3); per stage it prints the minimum over the rounds (the least disturbed figure on
a shared machine) and the mean, in ms per frame, with the load average before each run."""
import os
import re
import statistics
import subprocess
import sys
import tempfile

PY = sys.executable
dirs = {"before": sys.argv[1], "after": sys.argv[2]}
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
res = {}
loads = []
for rnd in range(rounds):
    for size in ("1280x720", "1920x1080"):
        for tag in ("before", "after"):
            loads.append(open("/proc/loadavg").read().split()[0])
            out_dir = os.path.join(tempfile.gettempdir(), f"dam_break_stages_{tag}")
            out = subprocess.run([PY, "-m", "quorix_engine.demo", "--scene", "dam_break", "--frames", "120",
                                  "--size", size, "--out", out_dir, "--every", "1000"],
                                 cwd=dirs[tag], capture_output=True, text=True, check=True).stdout
            stages_line = out.split("stages:")[1]
            st = {k.strip(): float(v) for k, v in re.findall(r"([a-z ]+?) ([0-9.]+) ms \(", stages_line)}
            m = re.search(r"([0-9.]+) ms/frame \(([0-9.]+) frames/s; simulate ([0-9.]+), render ([0-9.]+)\)", out)
            st["frame"], st["render"] = float(m.group(1)), float(m.group(4))
            res.setdefault((size, tag), []).append(st)
            print(rnd, size, tag, "render", st["render"], "simulate", st["simulate"], flush=True)
print("load averages (1 min) at the start of each run:", " ".join(loads))
stages = ["simulate", "render", "base shade", "tone map", "droplets", "specular", "refraction", "godrays",
          "composite", "foam", "speeds", "splat", "speed screen", "outline", "frame"]
for size in ("1280x720", "1920x1080"):
    print(f"\n{size}: stage | before min / mean | after min / mean  (ms per frame, {rounds} runs of 120 frames each)")
    for s in stages:
        b = [r[s] for r in res[(size, "before")]]; a = [r[s] for r in res[(size, "after")]]
        print(f"  {s:13s} | {min(b):6.1f} / {statistics.mean(b):6.1f} | {min(a):6.1f} / {statistics.mean(a):6.1f}")
