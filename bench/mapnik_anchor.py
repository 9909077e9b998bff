"""Shared parts of the scripts that run a frame benchmark beside Mapnik: the Natural Earth data,
timing a Mapnik render of a style, reading our time from the Google Benchmark JSON output, and
the report line with the ratio."""

import json
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.abspath(os.path.join(HERE, "..", "testdata", "shapes", "naturalearth"))
WIDTH, HEIGHT = 1920, 1080
LONLAT = "+proj=longlat +datum=WGS84 +no_defs"


def available(script):
    """Whether Mapnik's Python binding is installed; says the script is skipped when not."""
    try:
        import mapnik  # noqa: F401
    except ImportError:
        print(f"{script}: Mapnik's Python binding is not installed; skipped")
        return False
    return True


def render_ms(style, rounds):
    """Milliseconds per render of the style (a map XML) over the whole world at WIDTH x HEIGHT,
    after one warm-up render (fonts, pattern files, shapefile indexes)."""
    import mapnik  # noqa: the anchor, only when installed

    m = mapnik.Map(WIDTH, HEIGHT)
    mapnik.load_map_from_string(m, style)
    m.zoom_to_box(mapnik.Box2d(-180, -90, 180, 90))
    image = mapnik.Image(WIDTH, HEIGHT)
    mapnik.render(m, image)
    start = time.perf_counter()
    for _ in range(rounds):
        mapnik.render(m, image)
    return (time.perf_counter() - start) * 1000.0 / rounds


def benchmark_ms(program, name):
    """The real time in milliseconds of the named benchmark of the program."""
    out = subprocess.run([program, "--benchmark_format=json"], check=True,
                         capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b["name"] == name:
            return b["real_time"]  # milliseconds: the benchmark's unit
    raise SystemExit(f"{name} missing from the benchmark output")


def report(label, ours, anchor):
    print(f"{label}: ours {ours:.2f} ms, Mapnik {anchor:.2f} ms, "
          f"ratio {ours / anchor:.3f} (target at most 0.5)")
