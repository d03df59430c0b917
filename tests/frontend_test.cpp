// Front-end log lines and the terminal title layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend.h"
#include "vesk.h"

TEST(FrontendLog, LevelsAndNames)
{
    // The threshold lets through levels up to and including warning, so the info and debug lines
    // below must leave no trace.
    vesk_frontend_log_level = VESK_LOG_WARNING;
    testing::internal::CaptureStderr();
    vesk_frontend_log("y4m", VESK_LOG_ERROR, "a %d\n", 1);
    vesk_frontend_log("raw", VESK_LOG_WARNING, "b\n");
    vesk_frontend_log("raw", VESK_LOG_INFO, "hidden\n");
    // A level of -7 lies below the threshold and is therefore printed, but it has no name of its
    // own.
    vesk_frontend_log("x", -7, "odd\n");
    vesk_frontend_print(VESK_LOG_WARNING, "plain\n");
    vesk_frontend_print(VESK_LOG_DEBUG, "hidden\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y4m [error]: a 1\nraw [warning]: b\nx [unknown]: odd\nplain\n");
    vesk_frontend_log_level = VESK_LOG_INFO;
}

// The title goes out as the standard escape sequence on a terminal, and not at all elsewhere.
TEST(TerminalTitle, OnlyOnATerminal)
{
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child redirects its own standard error, so the test's stays untouched.
    if (pid == 0) {
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        dup2(slave, 2);
        vesk_frontend_set_title("vesk [50.0%] 1/2 frames");
        // Flushed before descriptor 2 changes, or buffered text could end up in the wrong place.
        fflush(stderr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        vesk_frontend_set_title("not shown");
        fflush(stderr);
        // _exit skips the exit handlers inherited from the test process.
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    char buf[256];
    ssize_t n = read(master, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n), "\033]0;vesk [50.0%] 1/2 frames\007");
    close(master);
}
