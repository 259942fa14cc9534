// The mesh tests' own piece of support: a clean node list. The rest comes
// from tests/support.
#pragma once

#include "test_support.h"

namespace mesh_test
{

// Empties the node list and the CAC state before and after a test.
struct CleanNodes {
    CleanNodes();
    ~CleanNodes();
};

} // namespace mesh_test
