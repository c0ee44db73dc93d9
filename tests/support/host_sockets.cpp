// Linked into every test program whole (not drawn from the support archive
// by a symbol), so that Winsock is started for the program's own sockets on
// Windows even where a test reaches them through qvt.h alone.
#include "host_net.h"
