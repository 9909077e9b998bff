#!/usr/bin/env python3
"""Generate gis/system/crs_catalogue_data.inc, the built-in coordinate-system catalogue.

Source: the historical ESRI initialisation file of the projection library as it stood in 2003
(`esri-init-2003.txt`, MIT licence, see gis/system/COPYING.proj): each system is a "# name" line
followed by "<code> definition  no_defs <>". Several name lines may stand before one row (systems
listed without a definition); a row's name is the name line just above it. The trailing bare
"no_defs <>" marker is dropped from each definition.

After the file's 2954 rows come three web Mercator rows of our own (102113, 3857, 102100).

The generator checks what the engine relies on and writes nothing when a check fails: 2957 rows,
unique codes from 2000 to 104305, names of at most 70 characters, definitions of at most 220, the
first and last rows of each block, 4326 "WGS 84" at row 1185, and the 29 rows without "+proj=".

Usage: tools/gen_crs_catalogue.py [--input FILE] [--output FILE]
"""

import argparse
import os
import re
import sys

# The shared data folder stands beside the repository.
DEFAULT_INPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                             "shared", "data", "crs", "esri-init-2003.txt")

MAX_NAME = 70
MAX_DEFINITION = 220

WEB_MERCATOR_SPHERE = ("+proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 +x_0=0.0 +y_0=0 "
                       "+k=1.0 +units=m +nadgrids=@null +wktext +no_defs")
EXTRA_ROWS = [
    ("WGS 1984 Web Mercator", 102113,
     "+proj=merc +lon_0=0 +k=1 +x_0=0 +y_0=0 +a=6378137 +b=6378137 +units=m +no_defs"),
    ("WGS 1984 Web Mercator Major Auxilliary Sphere", 3857, WEB_MERCATOR_SPHERE),
    ("WGS 1984 Web Mercator Major Auxilliary Sphere", 102100, WEB_MERCATOR_SPHERE),
]

ROW = re.compile(r"^<(\d+)>\s+(.*)$")
MARKER = re.compile(r"\s*no_defs\s*<>\s*$")


def read_rows(path):
    rows = []
    name = None
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip():
                continue
            if line.startswith("#"):
                name = line[1:].strip()
                continue
            m = ROW.match(line)
            if not m:
                sys.exit(f"{path}:{number}: not a name or a row")
            if name is None:
                sys.exit(f"{path}:{number}: row without a name")
            definition = MARKER.sub("", m.group(2)).strip()
            rows.append((name, int(m.group(1)), definition))
            name = None
    return rows


def check(rows):
    def fail(message):
        sys.exit("check failed: " + message)

    if len(rows) != 2957:
        fail(f"{len(rows)} rows, not 2957")
    codes = [code for _, code, _ in rows]
    if len(set(codes)) != len(codes):
        fail("codes are not unique")
    if min(codes) != 2000 or max(codes) != 104305:
        fail(f"codes run from {min(codes)} to {max(codes)}")
    for name, code, definition in rows:
        if len(name) > MAX_NAME:
            fail(f"name of {code} longer than {MAX_NAME}")
        if len(definition) > MAX_DEFINITION:
            fail(f"definition of {code} longer than {MAX_DEFINITION}")
        if not name.isascii() or not definition.isascii():
            fail(f"row {code} is not ASCII")
    named = {
        1: ("Anguilla 1957 / British West Indies Grid", 2000),
        1185: ("WGS 84", 4326),
        2480: ("WGS 84 / TM 36 SE", 32766),
        2481: ("Pulkovo 1995 GK Zone 2", 20002),
        2877: ("Belge Lambert 1972", 103300),
        2955: ("WGS 1984 Web Mercator", 102113),
        2956: (None, 3857),
        2957: ("WGS 1984 Web Mercator Major Auxilliary Sphere", 102100),
    }
    for row, (name, code) in named.items():
        got_name, got_code, _ = rows[row - 1]
        if got_code != code or (name is not None and got_name != name):
            fail(f"row {row} is {got_code} {got_name!r}")
    if rows[1184][2] != "+proj=longlat +ellps=WGS84 +datum=WGS84 +no_defs":
        fail("4326 is not the WGS 84 definition")
    epsg = codes[:2480]
    if epsg != sorted(epsg) or epsg[0] != 2000 or epsg[-1] != 32766:
        fail("EPSG block not ascending from 2000 to 32766")
    esri = codes[2480:2877]
    if esri != sorted(esri) or esri[0] != 20002 or esri[-1] != 103300:
        fail("ESRI projected block not ascending from 20002 to 103300")
    geographic = rows[2877:2954]
    if not all(name.startswith("GCS") for name, _, _ in geographic):
        fail("ESRI geographic block has a name without GCS")
    if geographic[0][1] != 4023 or geographic[-1][1] != 104305:
        fail("ESRI geographic block does not run from 4023 to 104305")
    no_proj = [code for _, code, definition in rows if "+proj=" not in definition]
    in_place = all(53001 <= c <= 53031 or 54001 <= c <= 54031 or c == 102163 for c in no_proj)
    if len(no_proj) != 29 or not in_place:
        fail(f"rows without +proj= are {no_proj}")


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--input", default=DEFAULT_INPUT)
    parser.add_argument("--output", default=os.path.join(root, "gis/system/crs_catalogue_data.inc"))
    args = parser.parse_args()

    rows = read_rows(args.input) + EXTRA_ROWS
    check(rows)
    with open(args.output, "w", encoding="ascii", newline="\n") as out:
        out.write("// Generated by tools/gen_crs_catalogue.py from the projection library's 2003 ESRI\n"
                  "// initialisation file (MIT licence, see COPYING.proj beside this file). Do not edit.\n"
                  "// Rows: {name, code, definition, reserved}.\n")
        for name, code, definition in rows:
            out.write(f"{{{c_string(name)}, {code}, {c_string(definition)}, 0}},\n")
    print(f"wrote {len(rows)} rows to {args.output}")


if __name__ == "__main__":
    main()
