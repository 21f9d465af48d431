/* DiskSmartHooks.h is self-contained. */
#include "DiskSmartHooks.h"

int DiskSmartHooksAlone(void) { return (int)sizeof(DISK_SMART_HOOKS_PROTOCOL); }
