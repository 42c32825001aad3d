#pragma once

// Everything the end-to-end tests share, in one include. Each helper lives
// in its own unit of the test support library (tests/support/); a new test
// should include only the headers of the helpers it uses.

#include "support/cpu_mask.hpp"
#include "support/document_decoder.hpp"
#include "support/error_lines.hpp"
#include "support/file_content.hpp"
#include "support/json_expect.hpp"
#include "support/program_run.hpp"
#include "support/shell.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"
#include "support/unprivileged.hpp"
