// Library utilities: logging, memory, fractions, time, files, picture records.
#include "common/base.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "common/common.h"

/****************************************************************************
 * Logging
 ****************************************************************************/

void vesk_log_default(void *, int level, const char *fmt, va_list arg)
{
    static const char *const names[] = {"error", "warning", "info", "debug"};
    // The names are indexed by level, so their order must follow the level values; a level outside
    // the table gets "unknown" instead of a read past its end.
    const char *name = level >= VESK_LOG_ERROR && level <= VESK_LOG_DEBUG ? names[level] : "unknown";
    fprintf(stderr, "vesk [%s]: ", name);
    vfprintf(stderr, fmt, arg);
}

void vesk_log(vesk_encoder_t *h, int level, const char *fmt, ...)
{
    if (h && level > h->param.log)
        return;
    va_list arg;
    va_start(arg, fmt);
    if (!h)
        vesk_log_default(nullptr, level, fmt, arg);
    else
        h->param.log_callback(h->param.log_private, level, fmt, arg);
    va_end(arg);
}

/****************************************************************************
 * Memory
 ****************************************************************************/

// The runtime block's start is kept in a whole pointer just before the 16-byte
// aligned block handed out.
static constexpr size_t MALLOC_HEADER = sizeof(void *);
static constexpr size_t MALLOC_ALIGN = 16;

// Countdown of the test hook; inert at 0.
static std::atomic<int> malloc_fail_countdown{0};

// The exchange swaps in the new countdown and hands back what was left of the old one in a single
// atomic step; a negative n disarms like 0.
int vesk_malloc_fail_at(int n) { return malloc_fail_countdown.exchange(n > 0 ? n : 0); }

// True when the armed hook reaches this allocation.
static bool malloc_hook_fires()
{
    int left = malloc_fail_countdown.load(std::memory_order_relaxed);
    // A failed exchange reloads left, so concurrent allocations each take their own count. Armed
    // with 3, two calls lower it to 2 and 1 and return false; the third sees 1, leaves 0 and
    // returns true.
    while (left > 0)
        if (malloc_fail_countdown.compare_exchange_weak(left, left - 1))
            return left == 1;
    return false;
}

void *vesk_malloc(int size)
{
    // A negative size is refused before the hook is asked, so it uses up no count. The sum is done
    // in size_t because a size near INT_MAX would overflow int. Size 0 still gets a real block
    // from the padding.
    uint8_t *block = size >= 0 && !malloc_hook_fires()
                         ? (uint8_t *)malloc((size_t)size + MALLOC_ALIGN - 1 + MALLOC_HEADER)
                         : nullptr;
    if (!block) {
        vesk_log(nullptr, VESK_LOG_ERROR, "malloc of size %d failed\n", size);
        return nullptr;
    }
    // Skipping the header before rounding up leaves room for the saved pointer. With 8-byte
    // pointers, a block at 0x1008 gives 0x101f, rounded down to 0x1010, and the pointer goes to
    // 0x1008.
    uintptr_t aligned = ((uintptr_t)block + MALLOC_HEADER + MALLOC_ALIGN - 1) & ~(uintptr_t)(MALLOC_ALIGN - 1);
    uint8_t *p = (uint8_t *)aligned;
    memcpy(p - MALLOC_HEADER, &block, sizeof(block));
    return p;
}

// Takes only pointers from vesk_malloc, since it reads the word in front of the block.
void vesk_free(void *p)
{
    if (!p)
        return;
    void *block;
    memcpy(&block, (uint8_t *)p - MALLOC_HEADER, sizeof(block));
    free(block);
}

/****************************************************************************
 * Numbers, time, processors, files
 ****************************************************************************/

template <typename T>
static void reduce_fraction(T *n, T *d)
{
    T a = *n, b = *d;
    // A fraction with a zero part stays as it is; 0/0 would otherwise end in a division by zero.
    if (!a || !b)
        return;
    // Euclid's algorithm leaves the greatest common divisor in a: 50/20 goes through (20, 10) to
    // (10, 0), giving 5/2.
    while (b) {
        T r = a % b;
        a = b;
        b = r;
    }
    *n /= a;
    *d /= a;
}

void vesk_fraction_reduce(uint32_t *n, uint32_t *d) { reduce_fraction(n, d); }
void vesk_fraction_reduce64(uint64_t *n, uint64_t *d) { reduce_fraction(n, d); }

int64_t vesk_time_us(void)
{
    // Millisecond resolution, like the runtime's millisecond clock it stands for.
    timespec ts;
    // This is wall-clock time, so it can jump, even backwards, when the system clock is set.
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000) * 1000;
}

int vesk_cpu_count(void)
{
    // The whole affinity set: on x86-64 Linux it is not limited to 32 processors.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set))
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

char *vesk_read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    char *buf = nullptr;
    off_t size = fseeko(f, 0, SEEK_END) ? -1 : ftello(f);
    // The allocation comes last, so a failed check leaves nothing to free. The 2 extra bytes hold
    // the line feed, if one has to be added, and the closing zero.
    if (size > 0 && size <= VESK_READ_FILE_MAX && !fseeko(f, 0, SEEK_SET) &&
        (buf = (char *)vesk_malloc((int)size + 2))) {
        size_t got = fread(buf, 1, (size_t)size, f);
        if (got < (size_t)size) {
            vesk_free(buf);
            buf = nullptr;
        } else {
            if (buf[size - 1] != '\n')
                buf[size++] = '\n';
            buf[size] = 0;
        }
    }
    fclose(f);
    return buf;
}

/****************************************************************************
 * Pictures
 ****************************************************************************/

void vesk_picture_init(vesk_picture_t *pic) { memset(pic, 0, sizeof(*pic)); }

int vesk_picture_alloc(vesk_picture_t *pic, int i_csp, int i_width, int i_height)
{
    int kind = i_csp & 0xff;
    if (kind < VESK_CSP_I420 || kind > VESK_CSP_NV12)
        return -1;
    // An unsupported layout has returned with pic untouched; later failures leave null planes,
    // which vesk_picture_clean accepts.
    vesk_picture_init(pic);
    pic->img.i_csp = i_csp;
    pic->img.i_plane = kind == VESK_CSP_NV12 ? 2 : 3;

    // The size comes from outside: compute it wide and refuse what vesk_malloc cannot take.
    size_t d = i_csp & VESK_CSP_HIGH_DEPTH ? 2 : 1;
    size_t luma, total;
    // Negative sizes are tested before the casts can turn them into huge values. 1920x1080 at one
    // byte per sample needs 2073600 * 3 / 2 = 3110400 bytes. The width has its own test because a
    // height of 0 makes the total 0 while the stride must still fit int.
    if (i_width < 0 || i_height < 0 || __builtin_mul_overflow((size_t)i_width, (size_t)i_height, &luma) ||
        __builtin_mul_overflow(luma, (size_t)3, &total) || (total = total / 2 * d) > INT_MAX ||
        (size_t)i_width * d > INT_MAX) {
        vesk_log(nullptr, VESK_LOG_ERROR, "invalid picture size %dx%d\n", i_width, i_height);
        return -1;
    }
    uint8_t *buf = (uint8_t *)vesk_malloc((int)total);
    if (!buf)
        return -1;

    pic->img.plane[0] = buf;
    pic->img.plane[1] = buf + luma * d;
    pic->img.i_stride[0] = (int)(i_width * d);
    if (kind == VESK_CSP_NV12)
        pic->img.i_stride[1] = (int)(i_width * d);
    else {
        // Both chroma planes lie in the same block behind luma: for 1920x1080 at one byte per
        // sample they start at 2073600 and 2592000, with strides of 960.
        pic->img.plane[2] = pic->img.plane[1] + d * (luma / 4);
        pic->img.i_stride[1] = pic->img.i_stride[2] = (int)(d * (i_width / 2));
    }
    return 0;
}

void vesk_picture_clean(vesk_picture_t *pic)
{
    // Plane 0 is the start of the only allocation. Clearing the record afterwards makes a second
    // clean harmless.
    vesk_free(pic->img.plane[0]);
    vesk_picture_init(pic);
}

// Debug builds (no NDEBUG) and every sanitizer build stop at a broken invariant.
static constexpr bool invariants_fatal = VESK_INVARIANTS_FATAL;

bool vesk_assert_failed(const char *file, int line, const char *cond, std::atomic<bool> *logged)
{
    // The exchange returns the old flag, so only the first failure per flag is logged, even when
    // threads race.
    if (invariants_fatal || !logged->exchange(true))
        vesk_log(nullptr, VESK_LOG_ERROR, "assertion failed at %s:%d: %s\n", file, line, cond);
    if (invariants_fatal)
        abort();
    return false;
}
