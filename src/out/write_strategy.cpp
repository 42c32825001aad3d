#include "out/write_strategy.hpp"

WritePlan planFor(const TargetFacts& facts) {
    switch (facts.kind) {
        case TargetKind::absent: return {Strategy::replaceByNewFile, NewVersionPlace::besideTarget};
        case TargetKind::regular: break;
        case TargetKind::danglingLink:
        case TargetKind::special:
            return {Strategy::writeInPlace, NewVersionPlace::temporaryDirectory};
    }
    // The new version waits beside a regular file whenever it can, since
    // the links and the owner that decide the strategy may change until
    // the end; copied from beside, it is still on the right file system.
    if (!facts.inItsDirectory || !facts.roomBeside) {
        return {Strategy::writeInPlace, NewVersionPlace::temporaryDirectory};
    }
    const bool renamable = facts.links == 1 && facts.ownerKept;
    return {renamable ? Strategy::replaceByNewFile : Strategy::writeInPlace,
            NewVersionPlace::besideTarget};
}
