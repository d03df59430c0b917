// Kernel declarations are weak: a set-up registers a kernel only when it is linked in, so
// kernels can be added one by one without touching the registration order. A weak
// reference does not pull an object out of the static library, so a kernel's object file
// must also be reached by a strong reference (the x86 parts of the prediction set-ups live
// in common/simd/predict.cpp for that reason); once a family's kernels all exist its
// declarations can drop the weak attribute.
#ifndef VESK_COMMON_SIMD_KERNEL_H
#define VESK_COMMON_SIMD_KERNEL_H

#define VESK_KERNEL extern "C" __attribute__((weak))

// Stores a kernel into its slot when the kernel is linked in.
template <typename F>
static inline void vesk_kernel_set(F &slot, F kernel)
{
    if (kernel)
        slot = kernel;
}

#endif
