// Helpers of the front end's tests: a scratch directory, files, and opening an input.
#ifndef VESK_TESTS_FRONTEND_UTIL_H
#define VESK_TESTS_FRONTEND_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <regex>
#include <vector>

#include "input/input.h"

namespace vesk_test {

inline std::string media(const char *name)
{
    return std::string(VESK_MEDIA_DIR) + "/" + name;
}

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir
{
    std::filesystem::path path;
    // The raw input takes a size from any "WxH" in its path, so the random part must hold none.
    TempDir()
    {
        for (;;) {
            char tmpl[] = "/tmp/vesk_test_XXXXXX";
            path = mkdtemp(tmpl);
            if (!std::regex_search(path.string(), std::regex("[0-9]x[0-9]")))
                break;
            std::filesystem::remove(path);
        }
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

inline void write_text(const std::string &path, const std::string &text)
{
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// An opened input module with its stream description and one picture.
struct OpenedInput
{
    const vesk_input_t *module = nullptr;
    vesk_input_handle_t handle = nullptr;
    vesk_stream_info_t info = {};
    vesk_input_picture_t pic = {};
    int ret = -1;
    std::string log;  // what the open wrote on standard error

    // `prefill`: the stream description as the program fills it from the parameters before open.
    OpenedInput(const vesk_input_t &m, const std::string &name, vesk_input_opt_t opt, vesk_stream_info_t prefill = {})
        : module(&m), info(prefill)
    {
        vesk_frontend_input_failed = 0;
        testing::internal::CaptureStderr();
        ret = m.open(name.c_str(), &handle, &info, &opt);
        log = testing::internal::GetCapturedStderr();
        if (!ret) {
            EXPECT_EQ(m.alloc_picture(&pic, info.i_csp, info.i_width, info.i_height), 0);
        }
    }
    // read_frame with its messages captured into `log`.
    int read(int frame)
    {
        testing::internal::CaptureStderr();
        int r = module->read_frame(&pic, handle, frame);
        log = testing::internal::GetCapturedStderr();
        return r;
    }
    ~OpenedInput()
    {
        if (!ret) {
            module->clean_picture(&pic);
            module->close(handle);
        }
    }
};

inline vesk_input_opt_t input_opt(const char *res = nullptr, const char *csp = nullptr, int depth = 8)
{
    vesk_input_opt_t opt = {};
    opt.p_resolution = res;
    opt.p_colorspace = csp;
    opt.i_bit_depth = depth;
    return opt;
}

// Calls row(pointer, bytes) for each row of each plane of a picture of the colourspace table
// (its strides may leave bytes between the rows).
template <class Row>
void for_each_row(const vesk_input_picture_t &pic, Row row)
{
    for (int i = 0; i < pic.i_plane_count; i++)
        for (int y = 0; y < vesk_csp_plane_rows(pic.i_csp, pic.i_height, i); y++)
            row(pic.p_plane[i] + (ptrdiff_t)y * pic.i_stride[i], vesk_csp_plane_stride(pic.i_csp, pic.i_width, i));
}

// The samples of such a picture, row after row.
inline std::vector<uint8_t> samples(const vesk_input_picture_t &pic)
{
    std::vector<uint8_t> out;
    for_each_row(pic, [&out](const uint8_t *p, int bytes) { out.insert(out.end(), p, p + bytes); });
    return out;
}

struct RunResult
{
    int status;
    std::string out, err;
};

// Starts the real program (or another, given by its path as the first argument when `prog` is
// set) with the arguments, its standard error into err_file, its standard output and input from
// out_file and in_file when these are named, and in its environment the NAME=VALUE texts of
// `env`; the child's process id.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &err_file, const std::string &out_file = "",
                   const std::string &in_file = "", std::string prog = "", const std::vector<std::string> &env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (!out_file.empty())
            dup2(open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        if (!in_file.empty())
            dup2(open(in_file.c_str(), O_RDONLY), 0);
        for (const std::string &e : env)
            putenv((char *)e.c_str());
        if (prog.empty())
            prog = std::string(VESK_BIN_DIR) + "/vesk";
        std::vector<char *> argv = {prog.data()};
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the real program (or another, given by its path as the first argument when `prog`
// is set) with the arguments and, in its environment, the NAME=VALUE texts of `env`; its exit
// status and what it printed.
inline RunResult run(const std::vector<std::string> &args, const std::string &stdin_file = "", std::string prog = "",
                     const std::vector<std::string> &env = {})
{
    TempDir dir;
    std::string out = dir.file("stdout"), err = dir.file("stderr");
    pid_t pid = spawn(args, err, out, stdin_file, prog, env);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<uint8_t> o = read_bytes(out), e = read_bytes(err);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
}

}  // namespace vesk_test

#endif
