// Fuzz target: the set-up of a pass that reads two-pass statistics, on arbitrary bytes.
// Input: one flags byte (bit 0: macroblock tree, bit 1: zones; the digits '0' to '3' in seeds),
// then the zones text up to the first NUL (with bit 1), then the statistics up to the next NUL,
// then (with bit 0) the macroblock-tree file: the rest.
// The statistics go through a real file, read by the same set-up an encoder open runs;
// after a successful set-up every frame of the statistics takes its macroblock-tree record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "stats_context.h"

namespace {

// A private directory for the files, removed at exit (a plain array: it outlives the handler).
char dir_name[4096];

std::string temp_dir()
{
    if (!dir_name[0]) {
        std::string t = (std::filesystem::temp_directory_path() / "vesk_fuzz_XXXXXX").string();
        if (t.size() >= sizeof(dir_name) || !mkdtemp(t.data()))
            abort();
        memcpy(dir_name, t.c_str(), t.size() + 1);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir_name, ec);
        });
    }
    return dir_name;
}

bool spill(const std::string &name, const uint8_t *data, size_t size)
{
    FILE *f = fopen(name.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Bytes up to the next NUL (or the end); `data` moves past the NUL.
std::string take_text(const uint8_t *&data, size_t &size)
{
    const void *nul = memchr(data, 0, size);
    size_t n = nul ? (size_t)((const uint8_t *)nul - data) : size;
    std::string s((const char *)data, n);
    size_t used = nul ? n + 1 : n;
    data += used;
    size -= used;
    return s;
}

void run(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const uint8_t flags = data[0];
    data++;
    size--;
    const bool mbtree = flags & 1;
    std::string zones = flags & 2 ? take_text(data, size) : std::string();
    std::string stats = take_text(data, size);

    const std::string dir = temp_dir();
    std::string name = dir + "/s.log";
    std::string mbtree_name = name + ".mbtree";
    unlink(mbtree_name.c_str());
    if (!spill(name, (const uint8_t *)stats.data(), stats.size()))
        abort();
    if (mbtree && !spill(mbtree_name, data, size))
        abort();

    auto h = vesk_fuzz_context();
    vesk_param_t *p = &h->param;
    p->rc.rc_method = VESK_RC_CQP;
    p->rc.b_stat_read = 1;
    p->rc.psz_stat_in = name.data();
    p->rc.zones = flags & 2 ? zones.data() : nullptr;
    if (vesk_fuzz_prepare(h.get()) < 0)
        return;
    p->rc.mbtree = mbtree;  // validation drops it for constant QP
    p->rc.aq_mode = 0;

    if (vesk_ratecontrol_init(h.get()) == 0 && mbtree) {
        const int n = h->mb.i_mb_count;
        std::vector<float> offset(n), offset_aq(n);
        std::vector<uint16_t> inv(n);
        // Planes for the adaptive quantisation of frames without a record (a flat grey picture).
        std::vector<pixel> luma(kFuzzWidth * kFuzzHeight, 128), chroma(kFuzzWidth * kFuzzHeight / 2, 128);
        auto f = std::make_unique<vesk_frame_t>();
        f->plane[0] = luma.data();
        f->plane[1] = chroma.data();
        f->i_stride[0] = f->i_stride[1] = kFuzzWidth;
        f->f_qp_offset = offset.data();
        f->f_qp_offset_aq = offset_aq.data();
        f->i_inv_qscale_factor = inv.data();
        h->frames.b_have_lowres = 1;
        // One past the statistics too: that frame has no record.
        for (int i = 0; i <= h->rc->num_entries && i < 1000; i++) {
            f->i_frame = i;
            if (vesk_macroblock_tree_read(h.get(), f.get(), nullptr) < 0)
                break;
        }
        p->weightp = 2;
        for (int i = 0; i < h->rc->num_entries && i < 1000; i++) {
            f->i_frame = i;
            vesk_ratecontrol_set_weights(h.get(), f.get());
        }
    }
    if (h->rc)
        vesk_ratecontrol_delete(h.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size);
    return 0;
}
