/*
 * Clears the global node list and CAC flag around a test, the suite count only beforehand.
 */
#include "mesh_support.h"

#include "mesh/channel.h"
#include "mesh/node_list.h"

namespace mesh_test
{

CleanNodes::CleanNodes()
{
    korvex_mesh_nodes_free();
    korvex_cac_disabled = 0;
    korvex_suit_node_count = 0;
}

CleanNodes::~CleanNodes()
{
    korvex_mesh_nodes_free();
    korvex_cac_disabled = 0;
}

} // namespace mesh_test
