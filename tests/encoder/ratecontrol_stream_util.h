// Helpers of the rate-control tests that run whole encodes through the program and measure the
// streams with the conformance tool: running both, and reading "key=value" fields of its output.
#ifndef VESK_TESTS_ENCODER_RATECONTROL_STREAM_UTIL_H
#define VESK_TESTS_ENCODER_RATECONTROL_STREAM_UTIL_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/frontend_util.h"

namespace vesk_test {

inline std::string vcheck_path() { return std::string(VESK_TOOLS_DIR) + "/vcheck"; }

// The conformance tool is built only with FFmpeg.
#define REQUIRE_VCHECK()                                                                                             \
    if (access(vesk_test::vcheck_path().c_str(), X_OK))                                                              \
    GTEST_SKIP() << "the conformance tool is not built"

inline RunResult vcheck(const std::vector<std::string> &args) { return run(args, "", vcheck_path()); }

// The value of `key` on the first line of `out` that starts with `prefix`; empty when absent.
inline std::string field(const std::string &out, const std::string &prefix, const std::string &key)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix))
            continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            if (w.compare(0, key.size() + 1, key + "=") == 0)
                return w.substr(key.size() + 1);
        return "";
    }
    return "";
}

inline double number(const std::string &out, const std::string &prefix, const std::string &key)
{
    std::string v = field(out, prefix, key);
    return v.empty() ? -1.0 : std::stod(v);
}

// Encodes `input` into `stream` with the arguments; the program's result.
inline RunResult encode(const std::string &input, const std::string &stream, std::vector<std::string> args)
{
    args.insert(args.begin(), {"--no-progress", "-o", stream});
    args.push_back(input);
    return run(args);
}

// Bitrate of a stream in kbit/s as the conformance tool measures it (its bytes over its frames at
// its frame rate); -1 when the stream does not decode.
inline double measured_kbps(const std::string &stream)
{
    RunResult r = vcheck({"--info", stream});
    return r.status ? -1.0 : number(r.out, "profile=", "kbps");
}

}  // namespace vesk_test

#endif
