/*
 * Checks a finished run with non-fatal expectations, so a wrong output does not hide a wrong exit
 * code.
 */
#include "support/run_expect.hpp"

#include "support/error_lines.hpp"

namespace e2e {

void expectRun(const Run& r, const std::string& out, const std::vector<std::string>& errors,
               int exitCode) {
    EXPECT_EQ(r.out, out);
    EXPECT_TRUE(areErrorLines(r.err, errors));
    EXPECT_EQ(r.exitCode, exitCode);
    EXPECT_EQ(r.signal, 0);
}

}  // namespace e2e
