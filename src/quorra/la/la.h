// The la linear-algebra templates on caller-owned, dense, row-major raw arrays.
#pragma once

#include "quorra/la/chol.h"
#include "quorra/la/eig.h"
#include "quorra/la/inv.h"
#include "quorra/la/lstsq.h"
#include "quorra/la/lu.h"
#include "quorra/la/pinv.h"
#include "quorra/la/poly.h"
#include "quorra/la/svd.h"
#include "quorra/la/update.h"
