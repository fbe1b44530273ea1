// xray2mihomo: converts an Xray client configuration into a mihomo document.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ost::tools::xray2mihomo {

// Runs the tool with `args` (without the program name). Reads the file named by
// the positional argument, or `in` when there is none or it is "-"; writes the
// document to `out` and one line per diagnostic to `err`. Returns the exit
// status: 0 when at least one proxy was produced, 1 when none was, 2 when the
// input could not be read or parsed or the command line is wrong.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

// The --help text.
std::string HelpText();

}  // namespace ost::tools::xray2mihomo
