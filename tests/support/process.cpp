/*
 * Runs a program as a child process and gives tests temporary directories and a polling helper.
 * The child's standard output and error go to files in a directory of its own, and the Stdout,
 * Stderr and WaitFor methods read those files afresh each time, so output can be checked while the
 * child runs. Wait collects the exit status and records this in reaped_, which Signal and the
 * destructor consult before they use the pid.
 */
#include "support/process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl has to be a writable buffer and holds the real
    // name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    // name may contain directories: for "conf/a.json" the directory conf is created first.
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // pred runs at least once, even with a limit of zero, and once more after the last sleep. The
    // time pred itself takes is not cut short.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Process::Process(const std::string& binary, Options opts) {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-proc-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = tmpl;

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Applied after the inherited variables, so a test's value wins; the map keeps one entry for
    // each name.
    for (auto& [k, v] : opts.env) {
        env[k] = v;
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) {
        env_strings.push_back(k + "=" + v);
    }
    // The pointers are taken only once env_strings is complete, because a growing vector would
    // move its strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> args{binary};
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The paths are built before fork: in a child forked from a threaded program, allocating
    // memory could deadlock on a lock another thread held.
    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    const std::string cwd = opts.cwd.string();

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        // The test runner may have blocked signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied
        // from the test runner, and Wait then reports 127.
        _exit(127);
    }
}

Process::~Process() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void Process::Signal(int sig) const {
    // Once reaped, the pid may belong to another process. A child that has ended but was not yet
    // waited for still holds its pid.
    if (!reaped_) {
        kill(pid_, sig);
    }
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    if (!reaped_) {
        Eventually(
            [&] {
                // WNOHANG returns 0 while the child runs, so the polling goes on. status_ is a
                // member, so later calls to Wait give the same answer without another waitpid.
                pid_t r = waitpid(pid_, &status_, WNOHANG);
                reaped_ = r == pid_;
                return reaped_;
            },
            limit);
    }
    if (!reaped_ || !WIFEXITED(status_)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status_);
}

std::string Process::Stdout() const {
    return ReadFile(dir_ / "stdout");
}

std::string Process::Stderr() const {
    return ReadFile(dir_ / "stderr");
}

bool Process::WaitForStderr(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds limit) const {
    return Eventually([&] { return pred(Stderr()); }, limit);
}

bool Process::WaitForStdout(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds limit) const {
    return Eventually([&] { return pred(Stdout()); }, limit);
}

}  // namespace kestrune::testing
