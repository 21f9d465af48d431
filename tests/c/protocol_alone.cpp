// DiskSmartProtocol.h on its own compiles as C++ too.
#include "DiskSmartProtocol.h"

extern "C" int DiskSmartProtocolAloneCxx(void) { return static_cast<int>(sizeof(DISK_SMART_PROTOCOL)); }
