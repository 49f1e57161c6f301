// Software digester: a tv_crypt hash object behind the engine's digester interface.
// Made by the engine's digest callbacks for md_gost94, md_gost12_256 and md_gost12_512.
#pragma once

#include "util/digester.h"

namespace tveng {

// Digester for a digest NID (809 → GOST R 34.11-94, 983 → Streebog-512, else Streebog-256), or
// the empty pair.
DigesterObj soft_digester_constructor(int nid);
const DigesterOps* softDigesterTable();

}  // namespace tveng
