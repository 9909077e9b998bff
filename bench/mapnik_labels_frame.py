#!/usr/bin/env python3
"""The anchor of labels_frame_bench: the labels of the same Natural Earth frame (the 243 cities
with a haloed name tried at eight positions around the point, the 177 countries with their name
inside the polygon) drawn by Mapnik with collision detection, in a style holding only
TextSymbolizers, at 1920 x 1080 on a transparent image. Runs the C++ benchmark given as the first
argument and prints both times, the ratio ours / Mapnik and the number of labels we placed.
Skipped (exit 0) when Mapnik's Python binding is not installed."""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "testdata", "shapes", "naturalearth")
WIDTH, HEIGHT = 1920, 1080
LONLAT = "+proj=longlat +datum=WGS84 +no_defs"

STYLE = """<Map srs="{srs}">
  <Style name="countries"><Rule>
    <TextSymbolizer face-name="DejaVu Sans Book" size="9.4" fill="#204080"
      placement="interior">[name]</TextSymbolizer>
  </Rule></Style>
  <Style name="cities"><Rule>
    <TextSymbolizer face-name="DejaVu Sans Book" size="11.3" fill="black" halo-fill="white"
      halo-radius="1.1" placement="point" placement-type="simple" dx="3" dy="3"
      placements="NE,E,SE,NW,N,S,SW,W">[name]</TextSymbolizer>
  </Rule></Style>
  <Layer name="cities" srs="{srs}"><StyleName>cities</StyleName>
    <Datasource><Parameter name="type">shape</Parameter>
      <Parameter name="encoding">latin1</Parameter>
      <Parameter name="file">{data}/naturalearth_cities.shp</Parameter></Datasource></Layer>
  <Layer name="countries" srs="{srs}"><StyleName>countries</StyleName>
    <Datasource><Parameter name="type">shape</Parameter>
      <Parameter name="encoding">latin1</Parameter>
      <Parameter name="file">{data}/naturalearth_lowres.shp</Parameter></Datasource></Layer>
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
        image = mapnik.Image(WIDTH, HEIGHT)
        mapnik.render(m, image)
    return (time.perf_counter() - start) * 1000.0 / rounds


def ours(program):
    out = subprocess.run([program, "--benchmark_format=json"], check=True,
                         capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b["name"] == "BM_LabelsFrame":
            return b["real_time"], int(b["placed"]), int(b["labels"])
    raise SystemExit("BM_LabelsFrame missing from the benchmark output")


def main():
    try:
        import mapnik  # noqa: F401
    except ImportError:
        print("mapnik_labels_frame: Mapnik's Python binding is not installed; skipped")
        return 0
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "..", "build", "release", "bench", "labels_frame_bench")
    anchor = mapnik_ms()
    ms, placed, labels = ours(program)
    print(f"labels frame: ours {ms:.2f} ms ({placed} of {labels} labels placed), "
          f"Mapnik {anchor:.2f} ms, ratio {ms / anchor:.3f} (target at most 0.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
