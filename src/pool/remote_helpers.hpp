#pragma once

#include "list/listing.hpp"

// Helpers outside the process (listers on other nodes, reached by
// messages) that the walk's pool hands listings to beside its own threads.
// The pool gives each of proxies() a thread of its own, which takes
// directories from the pool's queue as a helper does and asks list() for
// each instead of listing it; a listing so made is taken by the walk's
// thread as a helper's would be. While the walk waits for one and listings
// made on this node are quick, the proxy withdraws it and makes it here.
// Implemented above the walk (src/mpi/); a program's main installs it
// before any walk.
class RemoteHelpers {
public:
    // What list() came to.
    enum class Outcome {
        listed,     // `out` holds the listing
        withdrawn,  // the caller stopped waiting; its answer is dropped when it comes
        lost,       // the other side stopped answering: this proxy takes no more
    };
    // Asked now and then, on the proxy's thread, while list() waits for
    // the other side: whether to stop waiting for this listing.
    class Wait {
    public:
        virtual bool withdraw() = 0;

    protected:
        ~Wait() = default;
    };

    // How many proxy threads the pool starts for them. Any thread.
    virtual unsigned proxies() const = 0;
    // On the thread of proxy `proxy` only, one call at a time for each.
    // Makes the listing of `request` with `rule` into `out`; the request
    // names the directory by its path (no descriptor: `from`, `relative`
    // and `keep` are unset). Unless listed, the listing is not had: the
    // proxy makes it on its own node or gives it back to the walk, as it
    // does when list() throws (std::bad_alloc: this process's memory ran
    // short, which is not the other side's).
    virtual Outcome list(unsigned proxy, const ListRequest& request, const ShowRule& rule,
                         Listing& out, Wait& wait) = 0;

protected:
    ~RemoteHelpers() = default;
};

// The remote helpers of every walk from now on; null (the default): none.
// Set from the main thread before any walk starts, and left set while walks
// run.
void useRemoteHelpers(RemoteHelpers* helpers);
RemoteHelpers* remoteHelpers();
