// Runs one test program the way ctest should judge it:
//
//     testlauncher <test program> [arguments...]
//
// An exit status of 0 alone does not prove that the tests ran to their end:
// a test that calls _exit(0), std::_Exit(0) or exit_group, or that replaces
// its process with a program that exits 0, ends with 0 as well, and no handler
// in the test program runs to say otherwise. GoogleTest writes the file named
// by TEST_PREMATURE_EXIT_FILE when its run starts and removes it when the run
// ends normally (death-test children leave it alone), so a file still there
// after a status of 0 tells such an end apart. The launcher makes that file
// itself before the start, so a program that ends before its run even began
// is caught too.
//
// Any other end is passed on as it was: a non-zero status stays that status
// (a failing test, a sanitizer report at exit), and a program killed by a
// signal ends the launcher by the same signal. Stop signals sent to the
// launcher (ctest's timeout, an interrupt) are passed on to the program, and
// the program is killed should the launcher itself be killed.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kProgramName[] = "testlauncher";
const char kExitFileVariable[] = "TEST_PREMATURE_EXIT_FILE";

// The signals that ask a run to stop; each is passed on to the test program.
const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

struct Forwarding {
    sigset_t waited;       // the forwarded signals not ignored at start, and SIGCHLD
    sigset_t originalMask;
    struct sigaction originalChild;
};

// A private directory for the file, so no other process can make or remove it.
bool makeExitFile(std::string& directory, std::string& file)
{
    // Absolute, as a test may change its working directory before the
    // framework removes the file at the end.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/testlauncher.XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr)
        return false;
    directory = pattern;
    file = directory + "/running";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        ::rmdir(directory.c_str());
        return false;
    }
    ::close(fd);
    return true;
}

bool exists(const std::string& file)
{
    struct stat st;
    return ::lstat(file.c_str(), &st) == 0;
}

// Blocks the forwarded signals and SIGCHLD so that the launcher takes them
// one by one with sigwaitinfo; a signal ignored at start stays ignored, in the
// launcher and in the test program, as whoever started the run wished.
void blockSignals(Forwarding& forwarding)
{
    sigemptyset(&forwarding.waited);
    for (const int signal : kForwarded) {
        struct sigaction current;
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&forwarding.waited, signal);
    }
    // An ignored SIGCHLD would have the kernel reap the program before the
    // launcher learns its status; the program gets back what it inherited.
    struct sigaction child {};
    child.sa_handler = SIG_DFL;
    sigemptyset(&child.sa_mask);
    ::sigaction(SIGCHLD, &child, &forwarding.originalChild);
    sigaddset(&forwarding.waited, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &forwarding.waited, &forwarding.originalMask);
}

[[noreturn]] void runProgram(const Forwarding& forwarding, pid_t launcher, char** argv)
{
    // ctest's timeout may kill the launcher outright; the program must not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launcher)
        ::_exit(128 + SIGKILL);
    ::sigaction(SIGCHLD, &forwarding.originalChild, nullptr);
    ::sigprocmask(SIG_SETMASK, &forwarding.originalMask, nullptr);
    ::execv(argv[0], argv);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgramName, argv[0], std::strerror(errno));
    ::_exit(127);
}

// Passes stop signals on until the program has ended; returns its wait status.
int waitForProgram(const Forwarding& forwarding, pid_t program)
{
    for (;;) {
        siginfo_t info;
        const int signal = ::sigwaitinfo(&forwarding.waited, &info);
        if (signal < 0)
            continue; // EINTR, from a signal outside the set that was handled
        if (signal != SIGCHLD) {
            ::kill(program, signal);
            continue;
        }
        int status = 0;
        pid_t ended;
        do {
            ended = ::waitpid(program, &status, WNOHANG);
        } while (ended < 0 && errno == EINTR);
        if (ended == program)
            return status;
        if (ended < 0) {
            std::fprintf(stderr, "%s: lost the test program: %s\n", kProgramName, std::strerror(errno));
            return 1 << 8; // as if it had exited with 1
        }
    }
}

// The test the command runs, as ctest names it; else the program itself.
std::string testOf(int argc, char** argv)
{
    const std::string filter = "--gtest_filter=";
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], filter.c_str(), filter.size()) == 0)
            return argv[i] + filter.size();
    }
    return argv[1];
}

std::string commandOf(int argc, char** argv)
{
    std::string command = argv[1];
    for (int i = 2; i < argc; ++i)
        command += std::string(" ") + argv[i];
    return command;
}

// Ends the launcher as the program ended: by the same signal, else the same status.
[[noreturn]] void endAs(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // The program may have dumped its core; the launcher's own is of no use.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <test program> [arguments...]\n", kProgramName);
        return 2;
    }
    std::string directory;
    std::string exitFile;
    if (!makeExitFile(directory, exitFile)) {
        std::fprintf(stderr, "%s: cannot make a private temporary file: %s\n", kProgramName,
                     std::strerror(errno));
        return 1;
    }
    ::setenv(kExitFileVariable, exitFile.c_str(), 1);

    Forwarding forwarding;
    blockSignals(forwarding);
    const pid_t launcher = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", kProgramName, argv[1], std::strerror(errno));
        ::unlink(exitFile.c_str());
        ::rmdir(directory.c_str());
        return 1;
    }
    if (program == 0)
        runProgram(forwarding, launcher, argv + 1);

    const int status = waitForProgram(forwarding, program);
    const bool endedEarly = exists(exitFile);
    ::unlink(exitFile.c_str());
    ::rmdir(directory.c_str());

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && endedEarly) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "\n[  FAILED  ] %s: the test program ended with status 0 before the test framework"
                     " finished; a test passes only by reaching its end\n"
                     "[  FAILED  ] command: %s\n",
                     testOf(argc, argv).c_str(), commandOf(argc, argv).c_str());
        return 1;
    }
    endAs(status);
}
