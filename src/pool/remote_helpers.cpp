#include "pool/remote_helpers.hpp"

namespace {

RemoteHelpers* installed = nullptr;

}  // namespace

void useRemoteHelpers(RemoteHelpers* helpers) { installed = helpers; }

RemoteHelpers* remoteHelpers() { return installed; }
