// A planted upward include: the runtime does not build on the engine.
#pragma once

#include "db/engine/variant.h"
