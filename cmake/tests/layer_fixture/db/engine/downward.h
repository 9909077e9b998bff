// Includes that stay within the engine's layers: the runtime and core lie below it.
#pragma once

#include "core/str.h"
#include "db/runtime/error.h"
