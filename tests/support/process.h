#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrune::testing {

// A child process of the built binary, with its standard output and error captured in files.
// The destructor kills it (SIGKILL) if it is still running.
class Process {
public:
    struct Options {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // added to (or replacing in) the environment
        std::filesystem::path cwd;
    };

    explicit Process(const std::string& binary, Options opts);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int sig) const;
    // Exit status, or nullopt when it has not ended within the limit (or died by a signal).
    std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::string Stdout() const;
    std::string Stderr() const;
    // Polls until pred(stderr or stdout) holds; false when the limit passes first.
    bool WaitForStderr(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool WaitForStdout(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A port free on 127.0.0.1 right now (0 when none was found); with_cluster_bus also checks the
// port 10000 above it, which a Redis cluster node needs.
int FreeLoopbackPort(bool with_cluster_bus = false);

// A fresh directory under the system temp dir, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path Write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

// Polls pred every 10 ms until it holds or the limit passes.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kestrune::testing
