// The C memory functions the compiler may call in a freestanding image (for
// struct copies, large initialisers and the builtins of BaseMemory.cpp), as
// EDK II's compiler-intrinsics library provides them. The host uses libc's.
//
// The loops go through volatile pointers so that the compiler cannot turn
// them back into calls to the very functions being defined.

typedef unsigned long long SizeT;

extern "C" {

void *memcpy(void *Destination, const void *Source, SizeT Length) {
  volatile unsigned char *To = static_cast<volatile unsigned char *>(Destination);
  const volatile unsigned char *From = static_cast<const volatile unsigned char *>(Source);
  while (Length-- != 0) *To++ = *From++;
  return Destination;
}

void *memmove(void *Destination, const void *Source, SizeT Length) {
  volatile unsigned char *To = static_cast<volatile unsigned char *>(Destination);
  const volatile unsigned char *From = static_cast<const volatile unsigned char *>(Source);
  if (To < From) {
    while (Length-- != 0) *To++ = *From++;
  } else if (To > From) {
    // Backwards, so that an overlapping source is read before it is overwritten.
    To += Length;
    From += Length;
    while (Length-- != 0) *--To = *--From;
  }
  return Destination;
}

void *memset(void *Buffer, int Value, SizeT Length) {
  volatile unsigned char *To = static_cast<volatile unsigned char *>(Buffer);
  while (Length-- != 0) *To++ = static_cast<unsigned char>(Value);
  return Buffer;
}

int memcmp(const void *First, const void *Second, SizeT Length) {
  const volatile unsigned char *A = static_cast<const volatile unsigned char *>(First);
  const volatile unsigned char *B = static_cast<const volatile unsigned char *>(Second);
  for (; Length != 0; --Length, ++A, ++B) {
    if (*A != *B) return *A < *B ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
