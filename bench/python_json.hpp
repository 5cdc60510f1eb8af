// Python's own json.loads on the same lines, measured in a child Python process, so that the benchmarks can print
// their figures as ratios to it. The interpreter is $BENCH_PYTHON, else python3 on the path.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace python_json {

// Lines per second of json.loads on each line (decoded to str, as a program reading an agent's output would),
// timed like timing::best_seconds_per_call; empty when no Python could be run.
inline std::vector<double> loads_per_second(const std::vector<std::string>& lines) {
    char path[] = "/tmp/velotra_bench_lines_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return {};
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    bool written = ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    ::close(fd);
    std::vector<double> out;
    if (written) {
        const char* python = std::getenv("BENCH_PYTHON");
        std::string command = std::string(python && *python ? python : "python3") + " -c '" +
                              "import json, sys, time\n"
                              "for line in open(sys.argv[1], encoding=\"utf-8\").read().splitlines():\n"
                              "    loads = json.loads\n"
                              "    for _ in range(200): loads(line)\n"
                              "    best = 0\n"
                              "    for _ in range(3):\n"
                              "        calls, start = 0, time.perf_counter()\n"
                              "        while True:\n"
                              "            for _ in range(500): loads(line)\n"
                              "            calls += 500\n"
                              "            now = time.perf_counter()\n"
                              "            if now - start >= 0.4: break\n"
                              "        best = max(best, calls / (now - start))\n"
                              "    print(best)\n"
                              "' " +
                              path + " 2>/dev/null";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            double rate;
            while (std::fscanf(pipe, "%lf", &rate) == 1) out.push_back(rate);
            if (::pclose(pipe) != 0 || out.size() != lines.size()) out.clear();
        }
    }
    ::unlink(path);
    return out;
}

}  // namespace python_json
