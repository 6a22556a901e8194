// The la linear-algebra templates on caller-owned, dense, row-major raw arrays.
#pragma once

#include "quorra/la/chol.h"
#include "quorra/la/inv.h"
#include "quorra/la/lu.h"
