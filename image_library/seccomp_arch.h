// The kernel's name for the way this program makes system calls, as a
// seccomp filter sees it in seccomp_data.arch: PM_SECCOMP_ARCH, left
// undefined on a processor this list does not know, where the build leaves
// the filter out. A filter checks it first: the same number means another
// call under another architecture's numbering.
#ifndef PM_SECCOMP_ARCH_H
#define PM_SECCOMP_ARCH_H

#include <linux/audit.h>

#if defined(__x86_64__)
// The x32 numbering shares this name, its calls marked by a high bit.
#define PM_SECCOMP_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define PM_SECCOMP_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && defined(__AARCH64EL__)
#define PM_SECCOMP_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEL__)
#define PM_SECCOMP_ARCH AUDIT_ARCH_ARM
#elif defined(__s390x__)
#define PM_SECCOMP_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define PM_SECCOMP_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__powerpc64__)
#define PM_SECCOMP_ARCH AUDIT_ARCH_PPC64
#elif defined(__riscv) && __riscv_xlen == 64
#define PM_SECCOMP_ARCH AUDIT_ARCH_RISCV64
#elif defined(__loongarch64)
#define PM_SECCOMP_ARCH AUDIT_ARCH_LOONGARCH64
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
#define PM_SECCOMP_ARCH AUDIT_ARCH_MIPSEL64
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
#define PM_SECCOMP_ARCH AUDIT_ARCH_MIPSEL
#endif

#endif
