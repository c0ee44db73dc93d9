// The command-line splitter: words are exactly the blank-free runs of the
// line, in order, and joining them back with single blanks gives the line
// with its blank runs folded.
#include <cstdint>
#include <string>

#include "platform/process_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    auto words = qvt::sys::SplitCommandWords(line.c_str());
    std::string joined, folded;
    for (auto& w : words) {
        if (w.empty() || w.find_first_of(" \t") != std::string::npos) __builtin_trap();
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    bool blank = true;
    for (char c : line) {
        bool isBlank = c == ' ' || c == '\t';
        if (isBlank) {
            blank = true;
            continue;
        }
        if (blank && !folded.empty()) folded += ' ';
        blank = false;
        folded += c;
    }
    if (joined != folded) __builtin_trap();
    return 0;
}
