// Source annotations the WDK's analysers read (IRQL contracts, buffer sizes, lock use). They carry no
// code; the kernel layer checks IRQL at run time instead. Defined empty so annotated driver sources
// compile against this layer unchanged.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_bytes_(size)
#define _In_reads_bytes_opt_(size)
#define _Out_writes_bytes_(size)
#define _Out_writes_bytes_opt_(size)
#define _Out_writes_bytes_to_(size, count)
#define _Inout_updates_bytes_(size)
#define _Outptr_
#define _Outptr_result_maybenull_
#define _Must_inspect_result_
#define _Success_(expr)
#define _When_(expr, annotations)
#define _Use_decl_annotations_
#define _Function_class_(name)
#define _Dispatch_type_(major)
#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(kind, param)
#define _IRQL_restores_global_(kind, param)
#define _IRQL_requires_same_
#define _Requires_lock_held_(lock)
#define _Requires_lock_not_held_(lock)
#define _Acquires_lock_(lock)
#define _Releases_lock_(lock)
#define _Guarded_by_(lock)
#define _Interlocked_
#define _Interlocked_operand_
#define _Kernel_float_saved_
#define _Kernel_float_restored_
