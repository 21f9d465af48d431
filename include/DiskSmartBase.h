/*
 * DiskSmartDxe: the few UEFI types the public headers use, for a consumer
 * without UEFI headers of its own. C99 and C++; x86-64 and AArch64.
 *
 * When UEFI headers are already included (EFIAPI is defined), their types
 * are used and nothing is defined here.
 */
#ifndef DISK_SMART_BASE_H_
#define DISK_SMART_BASE_H_

#ifndef EFIAPI
/* x86-64: the MS x64 convention, the compiler's default for Windows
   targets; AArch64: the platform's own (AAPCS64), nothing to say. */
#if defined(__x86_64__) && !defined(_MSC_VER) && !defined(_WIN64)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef unsigned long long UINTN;
typedef UINTN EFI_STATUS;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
#ifdef __cplusplus
typedef char16_t CHAR16;
#else
typedef unsigned short CHAR16;
#endif
typedef void VOID;
typedef void *EFI_HANDLE;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
#endif

#endif /* DISK_SMART_BASE_H_ */
