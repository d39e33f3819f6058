// One DoScript evaluation, with and without the libraries.
//   kestrune_bench_js [benchmark flags]   Google Benchmark runs
//   kestrune_bench_js --median N          N timed evaluations of each program, medians in ms
//                                         (wall clock and process CPU time)
//   kestrune_bench_js --paired B N NODE JS
//                                         B blocks of N evaluations of the library program, each
//                                         followed by N of Node's (JS run with --serve); the
//                                         median of the per-block ratios, so that machine noise
//                                         hits both sides alike. Each side starts a block with
//                                         a few untimed evaluations, and both evaluating
//                                         threads of a block run on the same CPU, the next
//                                         block on the next CPU: on a shared machine one CPU
//                                         can be much slower than another for seconds, which
//                                         would otherwise favour either side.
//   kestrune_bench_js --rss N THREADS     N evaluations spread over THREADS threads, then RSS
// Standard output of the evaluations (two lines each) goes to /dev/null; results are printed on
// standard error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "flow/js/script_engine.h"

namespace {

using kestrune::flow::js::DoScript;
using kestrune::util::json::Value;

constexpr const char* kLibraryProgram =
    R"(function handler(c) { return moment(c["t"]).format("YYYY") + _.sum(c["list"]) })";
constexpr const char* kPlainProgram = R"(function handler(c) { return c["a"] + 1 })";

std::vector<Value> libraryArgs() {
    return {Value{{"t", "2021-03-04"}, {"list", {1, 2, 3}}}};
}
std::vector<Value> plainArgs() {
    return {Value{{"a", 5}}};
}

bool evaluate(const char* program, const std::vector<Value>& args) {
    auto result = DoScript(program, args);
    if (!result) {
        std::fprintf(stderr, "evaluation failed: %s\n", result.error().Text().c_str());
        return false;
    }
    return true;
}

void BM_LibraryProgram(benchmark::State& state) {
    auto args = libraryArgs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(kLibraryProgram, args));
    }
}
BENCHMARK(BM_LibraryProgram)->Unit(benchmark::kMillisecond);

void BM_PlainProgram(benchmark::State& state) {
    auto args = plainArgs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(kPlainProgram, args));
    }
}
BENCHMARK(BM_PlainProgram)->Unit(benchmark::kMillisecond);

struct Medians {
    double wall_ms;
    double cpu_ms;  // whole-process CPU time (all engine threads), steadier on a busy machine
};

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Sample {
    double wall_ms;
    double cpu_ms;
};

Sample timedEvaluation(const char* program, const std::vector<Value>& args) {
    double cpu_start = processCpuMs();
    auto start = std::chrono::steady_clock::now();
    if (!evaluate(program, args)) {
        std::exit(1);
    }
    double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {wall, processCpuMs() - cpu_start};
}

void warmUp(const char* program, const std::vector<Value>& args) {
    for (int i = 0; i < 10; ++i) {  // the thread's compiled-code cache
        evaluate(program, args);
    }
}

Medians timedMedians(const char* program, const std::vector<Value>& args, int n) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (int i = 0; i < n; ++i) {
        Sample s = timedEvaluation(program, args);
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
    }
    return {median(wall), median(cpu)};
}

Medians medians(const char* program, const std::vector<Value>& args, int n) {
    warmUp(program, args);
    return timedMedians(program, args, n);
}

// The CPUs this process may run on.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// Pins one thread (0: the calling one) to one CPU, or back to all of them when cpu < 0.
void pin(pid_t tid, int cpu, const std::vector<int>& all) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) {
        CPU_SET(cpu, &set);
    } else {
        for (int c : all) {
            CPU_SET(c, &set);
        }
    }
    ::sched_setaffinity(tid, sizeof(set), &set);
}

// Node in --serve mode behind two pipes: a line in, "<wall ms> <cpu ms>" out.
class NodePeer {
public:
    NodePeer(const char* node, const char* script) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* argv[] = {node, script, "--serve", nullptr};
        if (posix_spawn(&pid_, node, &actions, nullptr, const_cast<char* const*>(argv), environ) !=
            0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~NodePeer() {
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // Node's main thread, the one that evaluates.
    pid_t Pid() const { return pid_; }

    // Medians of n evaluations after `settle` untimed ones.
    Sample Evaluate(int n, int settle) {
        std::fprintf(to_, "%d %d\n", n, settle);
        std::fflush(to_);
        Sample s{};
        if (std::fscanf(from_, "%lf %lf", &s.wall_ms, &s.cpu_ms) != 2) {
            std::fprintf(stderr, "node did not answer\n");
            std::exit(1);
        }
        return s;
    }

private:
    pid_t pid_ = 0;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// Untimed evaluations at the start of each block, on both sides: after the switch one side
// finds its caches cold and the other has had idle time for background work.
constexpr int kSettle = 10;

void runPaired(int blocks, int per_block, const char* node, const char* script) {
    NodePeer peer(node, script);  // warms up on start
    auto args = libraryArgs();
    warmUp(kLibraryProgram, args);
    std::vector<int> cpus = allowedCpus();
    std::vector<double> ours, theirs, ratio, ratio_cpu;
    for (int b = 0; b < blocks; ++b) {
        int cpu = cpus.empty() ? -1 : cpus[static_cast<size_t>(b) % cpus.size()];
        pin(0, cpu, cpus);
        pin(peer.Pid(), cpu, cpus);
        for (int i = 0; i < kSettle; ++i) {
            evaluate(kLibraryProgram, args);
        }
        Medians a = timedMedians(kLibraryProgram, args, per_block);
        Sample n = peer.Evaluate(per_block, kSettle);
        ours.push_back(a.wall_ms);
        theirs.push_back(n.wall_ms);
        ratio.push_back(a.wall_ms / n.wall_ms);
        ratio_cpu.push_back(a.cpu_ms / n.cpu_ms);
    }
    pin(0, -1, cpus);
    Medians plain = medians(kPlainProgram, plainArgs(), blocks * per_block);
    std::fprintf(stderr, "median_library_ms %.3f\nmedian_node_ms %.3f\n", median(ours),
                 median(theirs));
    std::fprintf(stderr, "median_plain_ms %.3f\nmedian_plain_cpu_ms %.3f\n", plain.wall_ms,
                 plain.cpu_ms);
    std::fprintf(stderr,
                 "ratio_library_to_node %.3f (median over %d alternating blocks of %d; "
                 "goal <= 0.50)\n",
                 median(ratio), blocks, per_block);
    std::fprintf(stderr, "ratio_library_to_node_cpu %.3f\n", median(ratio_cpu));
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

void runRss(int total, int threads) {
    std::fprintf(stderr, "rss_before_kb %ld\n", rssKb());
    std::vector<std::thread> workers;
    auto args = libraryArgs();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = t; i < total; i += threads) {
                evaluate(i % 2 == 0 ? kLibraryProgram : kPlainProgram,
                         i % 2 == 0 ? args : plainArgs());
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::fprintf(stderr, "rss_after_kb %ld (%d evaluations on %d threads)\n", rssKb(), total,
                 threads);
}

}  // namespace

int main(int argc, char** argv) {
    int devnull = ::open("/dev/null", O_WRONLY);
    int saved_stdout = ::dup(1);
    ::dup2(devnull, 1);
    ::close(devnull);

    if (argc >= 3 && std::strcmp(argv[1], "--median") == 0) {
        int n = std::atoi(argv[2]);
        Medians library = medians(kLibraryProgram, libraryArgs(), n);
        Medians plain = medians(kPlainProgram, plainArgs(), n);
        std::fprintf(stderr, "median_library_ms %.3f\nmedian_library_cpu_ms %.3f\n",
                     library.wall_ms, library.cpu_ms);
        std::fprintf(stderr, "median_plain_ms %.3f\nmedian_plain_cpu_ms %.3f\n", plain.wall_ms,
                     plain.cpu_ms);
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "--paired") == 0) {
        runPaired(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--rss") == 0) {
        runRss(std::atoi(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    // Standard output stays quiet; the report goes to standard error.
    ::close(saved_stdout);
    ::benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    ::benchmark::RunSpecifiedBenchmarks(&reporter);
    ::benchmark::Shutdown();
    return 0;
}
