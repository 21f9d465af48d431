// The memory routines that the compiler calls on its own (for zeroing and
// copying records), for the UEFI image only: the host build takes the C
// library's. Plain byte loops; -fno-builtin keeps the compiler from turning
// them back into calls to themselves.
#include <stddef.h>

extern "C" {

void *memset(void *dest, int value, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  while (count--) *d++ = static_cast<unsigned char>(value);
  return dest;
}

void *memcpy(void *dest, const void *src, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  while (count--) *d++ = *s++;
  return dest;
}

void *memmove(void *dest, const void *src, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (d < s) {
    while (count--) *d++ = *s++;
  } else {
    d += count;
    s += count;
    while (count--) *--d = *--s;
  }
  return dest;
}

int memcmp(const void *a, const void *b, size_t count) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (; count--; ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

}  // extern "C"
