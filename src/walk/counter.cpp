/*
 * Adds one entry to either the directory or the file tally.
 */
#include "walk/counter.hpp"

void Counter::isDir(FileType type) {
    if (type == FileType::directory) {
        ++directories;
    } else {
        ++files;
    }
}
