# Which folders each subsystem folder builds on: the one table the layer check reads. A folder may
# include headers of its own, of the folders listed here, and of what those build on in turn. The
# targets' DEPENDS and docs/ARCHITECTURE.md's table say the same.
set(ORTELLE_LAYERS
  "platform:"
  "core:"
  "db/runtime:core"
  "db/storage:db/runtime platform"
  "db/engine:db/storage platform"
  "db/compress:db/engine"
  "db/catalog:db/compress"
  "db/lang:db/catalog"
  "gis/system:core db/engine"
  "gis/geodb:gis/system db/lang"
  "gis/draw:gis/system platform"
  "gis/map:gis/draw"
  "mapview:gis/map"
  "app/shell:mapview"
  "app/workspace:app/shell"
  "html:gis/map app/shell"
  "gps:gis/system"
  "tools/mapwriter:db/catalog gis/system"
)
