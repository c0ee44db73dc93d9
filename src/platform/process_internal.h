// The command-line splitter of the process runner, for its tests and fuzzing.
#pragma once

#include <string>
#include <vector>

namespace qvt::sys {

// Words of a command line: runs of characters other than blanks (space, tab).
// Nothing else is special.
std::vector<std::string> SplitCommandWords(const char* line);

}  // namespace qvt::sys
