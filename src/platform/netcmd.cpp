#include "platform/netcmd.h"

namespace qvt::netcmd {

std::vector<std::vector<std::string>> Translate(const std::vector<std::string>& words) {
    return {words};
}

}  // namespace qvt::netcmd
