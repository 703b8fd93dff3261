// Compile-time checks of the kernel interface's type widths on each target the driver builds for, so
// that a declaration that drifts from the platform's data model fails the build, not the driver.
#include "driver/kernel/kernel.h"

static_assert(sizeof(UCHAR) == 1 && sizeof(USHORT) == 2, "8- and 16-bit types");
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32 bits on every target");
static_assert(sizeof(ULONG64) == 8 && sizeof(LONG64) == 8 && sizeof(ULONGLONG) == 8, "64-bit types");
static_assert(sizeof(UINT32) == 4 && sizeof(UINT64) == 8, "fixed-width types");
static_assert(sizeof(ULONG_PTR) == sizeof(PVOID) && sizeof(SIZE_T) == sizeof(PVOID), "pointer-sized integers");
static_assert(sizeof(NTSTATUS) == 4 && sizeof(KIRQL) == 1 && sizeof(BOOLEAN) == 1, "status, level, boolean");
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
static_assert(sizeof(GUID) == 16, "GUID");
static_assert(sizeof(KSPIN_LOCK) == sizeof(PVOID), "spin lock");
static_assert(sizeof(EX_RUNDOWN_REF) == sizeof(PVOID), "rundown reference");
static_assert(sizeof(SLIST_HEADER) == 2 * sizeof(PVOID) && alignof(SLIST_ENTRY) == 2 * sizeof(PVOID),
              "SLIST header and entry alignment");
static_assert(!NT_SUCCESS(STATUS_DEVICE_BUSY) && NT_WARNING(STATUS_DEVICE_BUSY), "warning severity");
static_assert(NT_SUCCESS(STATUS_PENDING) && NT_SUCCESS(STATUS_OBJECT_NAME_EXISTS), "success severities");
static_assert(NT_ERROR(STATUS_INSUFFICIENT_RESOURCES), "error severity");
static_assert((ULONG)CTL_CODE(0x8000, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS) == 0x80006010, "control code layout");
