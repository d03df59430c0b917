// Raw output: the bytes as given, truncation of an existing file, failures at close, and
// the path checks that keep an output from destroying its input.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "output/output.h"
#include "tests/frontend_util.h"

using namespace vesk_test;

TEST(RawOutput, WritesHeadersAndFramesTruncatingOldFile)
{
    TempDir dir;
    std::string name = dir.file("out.264");
    // The old file is far longer than the 23 bytes written below, so any tail that survived
    // opening would show in the final comparison.
    write_text(name, std::string(1000, 'z'));
    vesk_output_handle_t h;
    vesk_output_opt_t opt = {};
    ASSERT_EQ(vesk_raw_output.open(name.c_str(), &h, &opt), 0);
    uint8_t buf[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 6, 3, 0, 0, 1, 0x65, 4, 5};
    // The three units lie back to back in buf and cover its first 17 bytes (6 + 6 + 5), which is
    // the total expected from write_headers. The frame is the remaining 6 bytes.
    vesk_nal_t nal[3] = {};
    nal[0].p_payload = buf;
    nal[0].i_payload = 6;
    nal[1].p_payload = buf + 6;
    nal[1].i_payload = 6;
    nal[2].p_payload = buf + 12;
    nal[2].i_payload = 5;
    EXPECT_EQ(vesk_raw_output.write_headers(h, nal), 17);
    EXPECT_EQ(vesk_raw_output.write_frame(h, buf + 17, 6, nullptr), 6);
    EXPECT_EQ(vesk_raw_output.close(h, 1, 0), 0);
    EXPECT_EQ(read_bytes(name), std::vector<uint8_t>(buf, buf + sizeof(buf)));
}

// Bytes that reach the device only at close: a full device makes the close fail.
TEST(RawOutput, CloseFailureIsReported)
{
    if (access("/dev/full", W_OK))
        GTEST_SKIP() << "no /dev/full";
    vesk_output_handle_t h;
    vesk_output_opt_t opt = {};
    ASSERT_EQ(vesk_raw_output.open("/dev/full", &h, &opt), 0);
    // The result of this write is left unchecked, because only the result of close matters here.
    uint8_t frame[100] = {0, 0, 0, 1};
    vesk_raw_output.write_frame(h, frame, sizeof(frame), nullptr);
    EXPECT_NE(vesk_raw_output.close(h, -1, -1), 0);
}

TEST(RawOutput, PathChecks)
{
    TempDir dir;
    std::string input = dir.file("in.y4m");
    write_text(input, "YUV4MPEG2 W2 H2\n");
    std::string link = dir.file("link.264");
    ASSERT_EQ(symlink(input.c_str(), link.c_str()), 0);
    std::string hard = dir.file("hard.264");
    // The :: is needed because the local string named link hides the function. Both links reach
    // the input under another name, so comparing path strings would not catch them.
    ASSERT_EQ(::link(input.c_str(), hard.c_str()), 0);
    std::string sock = dir.file("sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    // Binding is what creates the socket's entry in the directory.
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof(addr)), 0);
    std::string fifo = dir.file("fifo");
    // Nothing reads this pipe, so a check that opened it for writing in blocking mode would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case { std::string out; int ret; const char *message; };
    // An empty message is found in any log, so the accepted rows test the return value alone.
    const Case cases[] = {
        {input, -1, "is the input file"},
        {link, -1, "is the input file"},
        {hard, -1, "is the input file"},
        {dir.path.string(), -1, "is not a regular file, pipe or device"},
        {sock, -1, "is not a regular file, pipe or device"},
        {dir.file("new.264"), 0, ""},
        {dir.file("in2.y4m"), 0, ""},
        {fifo, 0, ""},
        {"/dev/null", 0, ""},
        {"-", 0, ""},
    };
    // Created before the loop so that its row covers an existing file other than the input, while
    // new.264 covers a missing one.
    write_text(dir.file("in2.y4m"), "old");
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        int ret = vesk_output_check_path(c.out.c_str(), input.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret) << c.out;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.out << ": " << log;
    }
    close(fd);
    // The input still has the 16 bytes written at the start, so no check truncated it, even
    // through a link.
    EXPECT_EQ(read_bytes(input).size(), 16u);
}
