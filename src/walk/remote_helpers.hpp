#pragma once

#include "walk/listing.hpp"

// Helpers outside the process (listers on other nodes, reached by
// messages) that the walk's pool hands listings to beside its own threads.
// The pool gives each of proxies() a thread of its own, which takes
// directories from the pool's queue as a helper does and asks list() for
// each instead of listing it; a listing so made is taken by the walk's
// thread as a helper's would be. Implemented above the walk (src/mpi/); a
// program's main installs it before any walk.
class RemoteHelpers {
public:
    // How many proxy threads the pool starts for them. Any thread.
    virtual unsigned proxies() const = 0;
    // On the thread of proxy `proxy` only, one call at a time for each.
    // Makes the listing of `request` with `rule` into `out`; the request
    // names the directory by its path (no descriptor: `from`, `relative`
    // and `keep` are unset). False when the listing could not be had (the
    // other side stopped answering): the walk's thread then makes it
    // itself, and this proxy takes no more.
    virtual bool list(unsigned proxy, const ListRequest& request, const ShowRule& rule,
                      Listing& out) = 0;

protected:
    ~RemoteHelpers() = default;
};

// The remote helpers of every walk from now on; null (the default): none.
// Set from the main thread before any walk starts, and left set while walks
// run.
void useRemoteHelpers(RemoteHelpers* helpers);
RemoteHelpers* remoteHelpers();
