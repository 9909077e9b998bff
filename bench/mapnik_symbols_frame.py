#!/usr/bin/env python3
"""The anchor of symbols_frame_bench: the same frame (Natural Earth country borders as lines, the
243 cities as a circle marker and a haloed name, overlap allowed) drawn by Mapnik's AGG renderer
at 1920 x 1080. Runs the C++ benchmark given as the first argument and prints both times and the
ratio ours / Mapnik. Skipped (exit 0) when Mapnik's Python binding is not installed."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "testdata", "shapes", "naturalearth")
WIDTH, HEIGHT = 1920, 1080
LONLAT = "+proj=longlat +datum=WGS84 +no_defs"

STYLE = """<Map srs="{srs}" background-color="white">
  <Style name="borders"><Rule>
    <LineSymbolizer stroke="#303030" stroke-width="1"/>
  </Rule></Style>
  <Style name="cities"><Rule>
    <MarkersSymbolizer marker-type="ellipse" width="7.5" height="7.5" fill="#c00000"
      stroke-width="0" allow-overlap="true" ignore-placement="true"/>
    <TextSymbolizer face-name="DejaVu Sans Book" size="11.3" fill="black" halo-fill="white"
      halo-radius="1.1" allow-overlap="true" vertical-alignment="top"
      placement="point">[name]</TextSymbolizer>
  </Rule></Style>
  <Layer name="countries" srs="{srs}"><StyleName>borders</StyleName>
    <Datasource><Parameter name="type">shape</Parameter>
      <Parameter name="file">{data}/naturalearth_lowres.shp</Parameter></Datasource></Layer>
  <Layer name="cities" srs="{srs}"><StyleName>cities</StyleName>
    <Datasource><Parameter name="type">shape</Parameter>
      <Parameter name="file">{data}/naturalearth_cities.shp</Parameter></Datasource></Layer>
</Map>"""


def mapnik_ms(rounds=30):
    import mapnik  # noqa: the anchor, only when installed

    m = mapnik.Map(WIDTH, HEIGHT)
    mapnik.load_map_from_string(m, STYLE.format(srs=LONLAT, data=os.path.abspath(DATA)))
    m.zoom_to_box(mapnik.Box2d(-180, -90, 180, 90))
    image = mapnik.Image(WIDTH, HEIGHT)
    mapnik.render(m, image)  # warm-up: fonts, shapefile indexes
    start = time.perf_counter()
    for _ in range(rounds):
        mapnik.render(m, image)
    return (time.perf_counter() - start) * 1000.0 / rounds


def ours_ms(program):
    out = subprocess.run([program, "--benchmark_format=json"], check=True,
                         capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b["name"] == "BM_SymbolsFrame":
            return b["real_time"]  # milliseconds: the benchmark's unit
    raise SystemExit("BM_SymbolsFrame missing from the benchmark output")


def main():
    try:
        import mapnik  # noqa: F401
    except ImportError:
        print("mapnik_symbols_frame: Mapnik's Python binding is not installed; skipped")
        return 0
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "..", "build", "release", "bench", "symbols_frame_bench")
    anchor = mapnik_ms()
    ours = ours_ms(program)
    print(f"symbols frame: ours {ours:.2f} ms, Mapnik {anchor:.2f} ms, "
          f"ratio {ours / anchor:.3f} (target at most 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
