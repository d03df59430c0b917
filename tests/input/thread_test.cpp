// Read-ahead input: which frames come from the worker, the end of the input, stale read-aheads,
// and whole encodes that are byte for byte those read without it.
#include <gtest/gtest.h>

#include "frontend.h"
#include "input/thread.h"
#include "stub_input.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

namespace {

// The read-ahead input opened over a stub; reads frames into one picture.
struct ReadAhead
{
    StubInput &stub;
    vesk_input_handle_t handle;
    vesk_input_picture_t pic = {};

    ReadAhead(StubInput &s, int frame_count) : stub(s), handle(&s)
    {
        vesk_active_input = stub.table;
        vesk_stream_info_t info = stub.info(frame_count);
        EXPECT_EQ(vesk_thread_input_open(nullptr, &handle, &info, nullptr), 0);
        EXPECT_EQ(vesk_thread_input.alloc_picture(&pic, info.i_csp, info.i_width, info.i_height), 0);
    }
    // The frame's number as read, or -1 when the read failed.
    int read(int n)
    {
        if (vesk_thread_input.read_frame(&pic, handle, n))
            return -1;
        return pic.p_plane[0][0];
    }
    ~ReadAhead()
    {
        vesk_thread_input.clean_picture(&pic);
        vesk_thread_input.close(handle);
        EXPECT_EQ(stub.closed, 1);
    }
};

}  // namespace

TEST(ThreadInput, FramesAfterTheFirstComeFromTheWorker)
{
    StubInput stub;
    {
        ReadAhead in(stub, 10);
        for (int n = 0; n < 3; n++)
            EXPECT_EQ(in.read(n), n);
        EXPECT_EQ(in.read(9), 9);  // a jump: frame 9 is read directly, and nothing after the known end
    }
    std::vector<StubInput::Read> reads = stub.taken_reads();
    ASSERT_EQ(reads.size(), 5u);
    const std::thread::id main = std::this_thread::get_id();
    EXPECT_EQ(reads[0].frame, 0);
    EXPECT_EQ(reads[0].thread, main);
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(reads[i].frame, i);
        EXPECT_NE(reads[i].thread, main);
    }
    EXPECT_EQ(reads[4].frame, 9);
    EXPECT_EQ(reads[4].thread, main);
}

TEST(ThreadInput, EndOfInputAndStaleReads)
{
    StubInput stub;
    stub.missing = {3};
    stub.damaged = {5, 8};
    vesk_frontend_input_failed = 0;
    {
        ReadAhead in(stub, 0);  // frame count unknown: every read reads ahead
        EXPECT_EQ(in.read(2), 2);
        EXPECT_EQ(in.read(4), 4);  // the read-ahead of frame 3 ended the input, but 3 was not asked for
        EXPECT_EQ(in.read(6), 6);  // the read-ahead of frame 5 met damage, but 5 was not asked for
        EXPECT_EQ(vesk_frontend_input_failed, 0);
        EXPECT_EQ(in.read(7), 7);
        EXPECT_EQ(in.read(8), -1);  // the read-ahead of the asked frame failed: so does the read
        EXPECT_EQ(vesk_frontend_input_failed, 1);
    }
    vesk_frontend_input_failed = 0;
    StubInput short_stub;
    short_stub.frames = 3;
    {
        ReadAhead in(short_stub, 0);
        for (int n = 0; n < 3; n++)
            EXPECT_EQ(in.read(n), n);
        EXPECT_EQ(in.read(3), -1);
    }
    EXPECT_EQ(vesk_frontend_input_failed, 0);
}

// Encodes with and without --thread-input (one encoder thread, so that only the option reads
// ahead) give the same stream, timecodes and exit status.
TEST(ThreadInput, EncodesAreByteIdentical)
{
    TempDir dir;
    std::string foreman = media("foreman_cif_60f.y4m"), still = media("static_152x100_10f.yuv");
    std::vector<uint8_t> clip = read_bytes(foreman);
    // 5 frames and part of the 6th: the frame count is unknown, and frame 5 is damaged.
    const size_t header = 58, frame = 6 + 352 * 288 * 3 / 2;
    write_bytes(dir.file("cut.y4m"), std::vector<uint8_t>(clip.begin(), clip.begin() + header + 5 * frame + 1000));
    std::string tc = media("containers/foreman_cif_60f_vfr.tc.txt");
    struct Case { std::vector<std::string> args; std::string stdin_file; int status; };
    const Case cases[] = {
        {{"--frames", "8", foreman}, "", 0},
        {{still}, "", 0},
        {{"--input-res", "152x100", "-"}, still, 0},
        {{"--frames", "8", "--demuxer", "y4m", "-"}, foreman, 0},
        // Every other frame: each read-ahead is stale.
        {{"--frames", "8", "--tcfile-in", tc, "--vf", "select_every:2,0", foreman}, "", 0},
        // Frame threads read ahead in both runs: the two threads of the encoder and the reader's.
        {{"--threads", "2", "--frames", "8", foreman}, "", 0},
        // The damaged frame is only ever read ahead.
        {{"--frames", "5", dir.file("cut.y4m")}, "", 0},
        {{dir.file("cut.y4m")}, "", 255},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        std::vector<uint8_t> streams[2], timecodes[2];
        for (int threaded = 0; threaded < 2; threaded++) {
            std::vector<std::string> args = {"--preset", "ultrafast", "--no-progress", "--threads", "1",
                                             "--tcfile-out", dir.file("tc.txt"), "-o", dir.file("out.264")};
            if (threaded)
                args.push_back("--thread-input");
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunResult r = run(args, c.stdin_file);
            ASSERT_EQ(r.status, c.status) << r.err;
            streams[threaded] = read_bytes(dir.file("out.264"));
            timecodes[threaded] = read_bytes(dir.file("tc.txt"));
        }
        EXPECT_FALSE(streams[0].empty());
        EXPECT_TRUE(streams[0] == streams[1]);
        EXPECT_TRUE(timecodes[0] == timecodes[1]);
    }
}
