// Test-only error translations.
#pragma once

namespace qvt::errors {

// getaddrinfo result -> WSA code (EAI_SYSTEM looks at err).
int fromAddrInfo(int eai, int err);

}  // namespace qvt::errors
