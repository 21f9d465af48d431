/* A consumer that brought its own UEFI definitions: the headers use them
   and define none of their own (a second definition would not compile). */
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT64 UINTN;
typedef UINTN EFI_STATUS;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;
typedef void *EFI_HANDLE;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
struct ConsumerOnly { EFI_GUID g; };

#include "DiskSmartProtocol.h"

static EFI_GUID guid = DISK_SMART_PROTOCOL_GUID;
int DiskSmartWithOwnTypes(void) { return (int)guid.Data2 + (int)sizeof(struct ConsumerOnly); }
