// Windows has no network namespaces: none is ever made, so the tests that
// need one skip, and the rest of their files builds and runs.
#include "netns.h"

namespace qvt::testing {

bool NamespacesAvailable() { return false; }

NetNamespace::NetNamespace() = default;
NetNamespace::~NetNamespace() = default;

std::vector<std::string> NetNamespace::command(const std::vector<std::string>&) const { return {}; }

int NetNamespace::exec(const std::vector<std::string>&, std::string*, int) const { return -1; }

int NetNamespace::ip(const std::vector<std::string>&, std::string*) const { return -1; }

bool JoinNamespace(const NetNamespace&) { return false; }

EnterNamespace::EnterNamespace(const NetNamespace&) {}
EnterNamespace::~EnterNamespace() = default;

VethPair::VethPair() = default;

}  // namespace qvt::testing
