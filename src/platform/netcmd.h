// The Windows-syntax "arp" and "route" command lines that the MAC-addressed
// send builds have no counterpart on Linux; this maps each to the iproute2
// program line(s) that do the same, run without a shell.
#pragma once

#include "platform/alloc.h"

namespace qvt::netcmd {

using Argv = Vector<String>;
using Commands = Vector<Argv>;

// words: the command line split at blanks. Returns the argument vectors to
// run in order in place of it; the words themselves when they are not an
// "arp"/"route" line of that syntax; an empty list when such a line cannot
// be carried out here (runCommand then fails with -1). Throws
// std::bad_alloc when memory is exhausted.
Commands Translate(const Argv& words);

}  // namespace qvt::netcmd
