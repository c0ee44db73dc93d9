#include "os/os.h"
#include "platform/system.h"

namespace qvt {

int RunCommand(const char* commandLine) { return sys::runCommand(commandLine); }

}  // namespace qvt
