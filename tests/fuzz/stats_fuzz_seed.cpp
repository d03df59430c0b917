// Writes the seeds of the statistics fuzz target into a directory: a first pass of a few frames
// written by the encoder's own statistics and macroblock-tree writers, packed as the target
// reads its input, with and without the macroblock tree and zones.
//   stats_fuzz_seed DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stats_context.h"

namespace fs = std::filesystem;

// Runs a four-frame first pass in DIR, reads back the two files it leaves and packs them into
// three seeds. entry makes up one frame's statistics, first_pass sends four of them through the
// library's writers, and main puts the parts together. The rate control must be deleted before its
// files are read. slurp gives an empty string for a file it can't open, which first_pass counts as
// a failure.
static std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

static vesk_ratecontrol_entry_t entry(int frame_type, int slice_type, int refs)
{
    vesk_ratecontrol_entry_t e = {};
    e.frame_type = frame_type;
    e.slice_type = slice_type;
    e.duration = e.cpb_duration = 2;
    e.tex_bits = 900 + 10 * frame_type;
    e.mv_bits = 40;
    e.misc_bits = 20;
    // The three counts add up to 12 for either kind of slice: 12 + 0 + 0 for I, 2 + 7 + 3 for P
    // and B.
    e.intra_mbs = slice_type == VESK_SLICE_TYPE_I ? 12 : 2;
    e.inter_mbs = slice_type == VESK_SLICE_TYPE_I ? 0 : 7;
    e.skip_mbs = slice_type == VESK_SLICE_TYPE_I ? 0 : 3;
    e.direct_mode = slice_type == VESK_SLICE_TYPE_B ? 's' : '-';
    e.ref_count = refs;
    for (int i = 0; i < refs; i++)
        e.ref_use[i] = 5 - i;
    e.weight_denom[0] = e.weight_denom[1] = -1;
    return e;
}

// A first pass of an I, P, reference B and B frame; returns the statistics and tree files.
static bool first_pass(const fs::path &dir, std::string &stats, std::string &tree)
{
    // The parameters hold only a pointer into this string, so it has to outlive the context;
    // declared first, it is destroyed last.
    const std::string name = (dir / "first.log").string();
    auto h = vesk_fuzz_context();
    vesk_param_t *p = &h->param;
    p->rc.rc_method = VESK_RC_CRF;
    p->rc.mbtree = 1;
    p->rc.b_stat_write = 1;
    p->rc.psz_stat_out = (char *)name.c_str();
    if (vesk_fuzz_prepare(h.get()) < 0 || vesk_ratecontrol_init(h.get()) < 0)
        return false;
    const int n = h->mb.i_mb_count;
    // Listed in coding order: out runs 0 to 3 while in runs 0, 3, 2, 1, as the P frame is coded
    // before the B frames shown ahead of it.
    struct
    {
        vesk_ratecontrol_entry_t e;
        int in, out;
        char type;
        float qp;
    } frames[] = {
        {entry(VESK_TYPE_IDR, VESK_SLICE_TYPE_I, 0), 0, 0, 'I', 21.0f},
        {entry(VESK_TYPE_P, VESK_SLICE_TYPE_P, 1), 3, 1, 'P', 24.25f},
        {entry(VESK_TYPE_BREF, VESK_SLICE_TYPE_B, 2), 2, 2, 'B', 26.5f},
        {entry(VESK_TYPE_B, VESK_SLICE_TYPE_B, 2), 1, 3, 'b', 28.0f},
    };
    frames[1].e.weight_denom[0] = 6;
    frames[1].e.weights[0][0] = 70;
    frames[1].e.weights[0][1] = -3;
    frames[2].e.weight_denom[0] = 5;
    frames[2].e.weights[0][0] = 33;
    frames[2].e.weight_denom[1] = 7;
    frames[2].e.weights[1][0] = -128;
    frames[2].e.weights[2][1] = 127;
    std::vector<float> offsets(n);
    bool ok = true;
    for (auto &f : frames) {
        // After a failure the && skips the remaining writes, but the loop still ends normally so
        // that the rate control gets deleted.
        ok = ok && vesk_rc_stats_write_entry(h.get(), &f.e, f.in, f.out, f.type, f.qp) == 0;
        // The non-reference B frame gets no tree record, so the tree file holds three records for
        // four entries.
        if (f.type != 'b') {
            for (int i = 0; i < n; i++)
                offsets[i] = 0.25f * (float)(i - f.in) - 1.0f;
            ok = ok && vesk_rc_mbtree_write(h.get(), f.e.slice_type, offsets.data()) == 0;
        }
    }
    h->i_frame = 4;
    vesk_ratecontrol_delete(h.get());
    stats = slurp(name);
    tree = slurp(name + ".mbtree");
    return ok && !stats.empty() && !tree.empty();
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string stats, tree;
    if (!first_pass(dir, stats, tree)) {
        fprintf(stderr, "stats_fuzz_seed: the first pass could not be written\n");
        return 1;
    }
    const std::string zones = "0,1,q=20/2,3,b=0.5,crf=20";
    // The first character tells what follows: '0' statistics alone, '1' statistics and tree, '3'
    // zones too. The separator is added as a char, because a "\0" literal would append nothing.
    const struct
    {
        const char *name;
        std::string bytes;
    } seeds[] = {
        {"written", "0" + stats},
        {"written-mbtree", "1" + stats + '\0' + tree},
        {"written-zones-mbtree", "3" + zones + '\0' + stats + '\0' + tree},
    };
    for (const auto &s : seeds) {
        std::ofstream out(dir / s.name, std::ios::binary);
        out << s.bytes;
        if (!out) {
            fprintf(stderr, "stats_fuzz_seed: can't write %s\n", s.name);
            return 1;
        }
    }
    fs::remove(dir / "first.log", ec);
    fs::remove(dir / "first.log.mbtree", ec);
    return 0;
}
