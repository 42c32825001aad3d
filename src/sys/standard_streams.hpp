#pragma once

// Descriptors 0, 1 and 2 as the program meets them. A parent may start it
// with any of them closed; the kernel then hands the first file the program
// opens the lowest free number, and writes meant for standard error (or
// output) would land in that file, such as the new output.json.

// Takes each of descriptors 0, 1 and 2 that is closed with /dev/null
// (see openStandardPlaceholder): nothing is triggered or waited on, and a
// write on it fails with EBADF exactly as on the closed descriptor, so a closed standard output
// still reports "bad file descriptor" and standard error still swallows its lines. Where /dev/null
// cannot be had (a bare chroot), "/" serves the same way. Returns false when a closed descriptor
// could not be taken at all: then nothing may be opened safely. Call first in main, on the only
// thread.
bool occupyStandardDescriptors();
