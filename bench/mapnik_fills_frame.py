#!/usr/bin/env python3
"""The anchor of fills_frame_bench: the same frame (Natural Earth countries with a simple fill and
outline, a cross hatch and a tiled picture, then the borders as a dark casing under a light line,
every casing before any fill) drawn by Mapnik's AGG renderer at 1920 x 1080 with
PolygonSymbolizer, PolygonPatternSymbolizer and two LineSymbolizers. Runs the C++ benchmark given
as the first argument and prints both times and the ratio ours / Mapnik. Skipped (exit 0) when
Mapnik's Python binding is not installed."""

import os
import sys
import tempfile

from mapnik_anchor import DATA, HERE, LONLAT, available, benchmark_ms, render_ms, report

# One style per pass, in drawing order: Mapnik draws a layer's styles one after another over all
# of its features, as the buffered cased line does.
STYLE = """<Map srs="{srs}" background-color="white">
  <Style name="simple"><Rule>
    <PolygonSymbolizer fill="#f0d29a"/>
    <LineSymbolizer stroke="#303030" stroke-width="1"/>
  </Rule></Style>
  <Style name="hatch"><Rule>
    <PolygonPatternSymbolizer file="{hatch}"/>
  </Rule></Style>
  <Style name="picture"><Rule>
    <PolygonPatternSymbolizer file="{tile}"/>
  </Rule></Style>
  <Style name="casing"><Rule>
    <LineSymbolizer stroke="#202020" stroke-width="3"/>
  </Rule></Style>
  <Style name="fill"><Rule>
    <LineSymbolizer stroke="#ffe080" stroke-width="1"/>
  </Rule></Style>
  <Layer name="countries" srs="{srs}">
    <StyleName>simple</StyleName><StyleName>hatch</StyleName><StyleName>picture</StyleName>
    <StyleName>casing</StyleName><StyleName>fill</StyleName>
    <Datasource><Parameter name="type">shape</Parameter>
      <Parameter name="file">{data}/naturalearth_lowres.shp</Parameter></Datasource></Layer>
</Map>"""


def write_patterns(mapnik, folder):
    """The 8 x 8 cross hatch (blue lines on transparent) and the dotted tile of the C++ side."""
    hatch = mapnik.Image(8, 8)
    tile = mapnik.Image(8, 8)
    for y in range(8):
        for x in range(8):
            if x == 0 or y == 0:
                hatch.set_pixel(x, y, mapnik.Color(192, 64, 32, 255))
            else:
                hatch.set_pixel(x, y, mapnik.Color(0, 0, 0, 0))
            dot = x % 4 in (1, 2) and y % 4 in (1, 2)
            tile.set_pixel(x, y, mapnik.Color(32, 128, 64) if dot else mapnik.Color(240, 240, 224))
    paths = os.path.join(folder, "hatch.png"), os.path.join(folder, "tile.png")
    hatch.save(paths[0], "png32")
    tile.save(paths[1], "png32")
    return paths


def mapnik_ms(rounds=20):
    import mapnik  # noqa: the anchor, only when installed

    with tempfile.TemporaryDirectory() as folder:
        hatch, tile = write_patterns(mapnik, folder)
        return render_ms(STYLE.format(srs=LONLAT, data=DATA, hatch=hatch, tile=tile), rounds)


def main():
    if not available("mapnik_fills_frame"):
        return 0
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "..", "build", "release", "bench", "fills_frame_bench")
    report("fills frame", benchmark_ms(program, "BM_FillsFrame"), mapnik_ms())
    return 0


if __name__ == "__main__":
    sys.exit(main())
