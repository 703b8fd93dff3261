// The user-space form of a bug check: a clear message on standard error and an abort, so that a test
// that breaks a kernel rule dies at the fault with its reason.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver/kernel/host_internal.h"

namespace qvsky::kernel {

void KernelFault(const char* format, ...) {
    std::fputs("kernel layer: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qvsky::kernel

extern "C" {

VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                        ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
    const char* reason =
        BugCheckCode == KERNEL_SECURITY_CHECK_FAILURE && BugCheckParameter1 == FAST_FAIL_CORRUPT_LIST_ENTRY
            ? " (corrupt list entry)"
            : "";
    qvsky::kernel::KernelFault("bug check 0x%X%s (0x%lX, 0x%lX, 0x%lX, 0x%lX)", (unsigned)BugCheckCode, reason,
                               BugCheckParameter1, BugCheckParameter2, BugCheckParameter3, BugCheckParameter4);
}

VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage) {
    qvsky::kernel::KernelFault("assertion failed: %s at %s:%u%s%s", static_cast<const char*>(VoidFailedAssertion),
                               static_cast<const char*>(VoidFileName), (unsigned)LineNumber,
                               MutableMessage != NULL ? ": " : "", MutableMessage != NULL ? MutableMessage : "");
}

}  // extern "C"
