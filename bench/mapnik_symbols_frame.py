#!/usr/bin/env python3
"""The anchor of symbols_frame_bench: the same frame (Natural Earth country borders as lines, the
243 cities as a circle marker and a haloed name, overlap allowed) drawn by Mapnik's AGG renderer
at 1920 x 1080. Runs the C++ benchmark given as the first argument and prints both times and the
ratio ours / Mapnik. Skipped (exit 0) when Mapnik's Python binding is not installed."""

import os
import sys

from mapnik_anchor import DATA, HERE, LONLAT, available, benchmark_ms, render_ms, report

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


def main():
    if not available("mapnik_symbols_frame"):
        return 0
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "..", "build", "release", "bench", "symbols_frame_bench")
    anchor = render_ms(STYLE.format(srs=LONLAT, data=DATA), rounds=30)
    report("symbols frame", benchmark_ms(program, "BM_SymbolsFrame"), anchor)
    return 0


if __name__ == "__main__":
    sys.exit(main())
