#include "support/text_expect.hpp"

namespace e2e {

std::string summary(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}

}  // namespace e2e
