// The remote join of the loader thread (a world server over WebSocket).
#include "native/ZmbWorld.hpp"

namespace kvo {

// Later slot: the join of the chunks a world server announces, with the disk
// cache. Until then a loader turn without a host loads nothing.
void ZmbWorld::join_server_chunks(double n, double e, bool take_republish) {
    (void)n;
    (void)e;
    (void)take_republish;
}

}  // namespace kvo
