#include "sys/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

bool occupyStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (descriptorIsOpen(fd)) continue;
        // The lower ones are open by now, so the new descriptor is `fd`.
        // Not close-on-exec: it stands for a standard stream.
        int taken = -1;
        if (openStandardPlaceholder("/dev/null", taken) != 0) openStandardPlaceholder("/", taken);
        if (taken != fd) {
            if (taken >= 0) closeDescriptor(taken);
            return false;
        }
    }
    return true;
}
