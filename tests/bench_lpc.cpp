// The LPC decoder's figures: `tarvik-sim lpc` on a waveform of a whole
// stuck-EC boot drawn at 1 GHz by lpc-wave, side by side with the inflate
// floor (`unzip -p FILE > /dev/null`) and with sigrok-cli's own `lpc`
// decoder on the same file; VCD text per second; and the peak resident set
// on a capture of several GB, as a session file and as raw samples on a
// pipe. Every figure is measured here, in this run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_lpc.h"

namespace {

double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
  bool ran = false;
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;
};

// Starts `argv` with standard input from `in_fd` and standard output to
// `out` (a path; /dev/null by default); -1 for no redirection.
pid_t start(const std::vector<std::string>& args, int in_fd, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&files, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&files, out_fd, STDOUT_FILENO);
  const int null_err = open("/dev/null", O_WRONLY);
  if (null_err >= 0) posix_spawn_file_actions_adddup2(&files, null_err, STDERR_FILENO);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  if (null_err >= 0) close(null_err);
  return pid;
}

// The peak resident set a child reports includes the memory of the process
// it was spawned from, so each measured tool is started by a fresh copy of
// the bench (--lpc-measure), which holds next to nothing and writes the
// tool's exit status, peak and wall time to a file.
Run finish(pid_t pid, const std::string& result) {
  Run r;
  if (pid < 0) return r;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  std::FILE* f = std::fopen(result.c_str(), "r");
  if (f == nullptr) return r;
  r.ran = std::fscanf(f, "%d %ld %lf", &r.status, &r.peak_kib, &r.seconds) == 3 && r.status >= 0;
  std::fclose(f);
  std::remove(result.c_str());
  return r;
}

std::string result_path() {
  static unsigned n = 0;
  return (std::filesystem::temp_directory_path() /
          ("tarvik-lpc-bench-" + std::to_string(getpid()) + "-" + std::to_string(n++) + ".result"))
      .string();
}

pid_t start_measured(const std::vector<std::string>& args, int in_fd, int out_fd,
                     const std::string& result) {
  std::vector<std::string> all = {"/proc/self/exe", "--lpc-measure", result};
  all.insert(all.end(), args.begin(), args.end());
  return start(all, in_fd, out_fd);
}

Run run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string result = result_path();
  const pid_t pid = start_measured(args, -1, fd, result);
  if (fd >= 0) close(fd);
  return finish(pid, result);
}

// The quickest of `times` runs: on a busy machine the others measure its
// load as much as the command.
Run best_of(int times, const std::vector<std::string>& args) {
  Run best;
  for (int i = 0; i < times; ++i) {
    const Run r = run(args);
    if (!r.ran) return r;
    if (!best.ran || r.seconds < best.seconds) best = r;
  }
  return best;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool have(const char* program) {
  return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}).status == 0;
}

// The samples a session file holds: the uncompressed size of its logic
// chunks, which for unitsize 1 is the sample count.
std::uint64_t session_samples(const std::string& path) {
  const std::string list = path + ".list";
  run({"unzip", "-l", path}, list);
  std::FILE* f = std::fopen(list.c_str(), "r");
  std::uint64_t total = 0;
  if (f == nullptr) return 0;
  char line[512];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    unsigned long long len = 0;
    char name[256];
    if (std::sscanf(line, " %llu %*s %*s %255s", &len, name) == 2 &&
        std::string(name).rfind("logic-1", 0) == 0)
      total += len;
  }
  std::fclose(f);
  std::remove(list.c_str());
  return total;
}

void row(const char* what, const Run& r, double samples, double floor_seconds) {
  if (!r.ran || r.status > 1) {
    std::printf("  %-34s did not run (exit %d)\n", what, r.status);
    return;
  }
  char ratio[16] = "";
  if (floor_seconds > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", r.seconds / floor_seconds);
  std::printf("  %-34s %8.3f s %9.1f M/s %9s %9.1f MB\n", what, r.seconds,
              samples / r.seconds / 1e6, ratio, static_cast<double>(r.peak_kib) / 1024.0);
}

const char* kRawChannels = "lclk=4,lframe=5,lad0=0,lad1=1,lad2=2,lad3=3";

}  // namespace

int lpc_measure_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 3, argv + argc);
  const double t = wall();
  const pid_t pid = start(args, -1, -1);
  int status = 0;
  rusage usage{};
  const bool ran = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
  const double seconds = wall() - t;
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr) return 2;
  std::fprintf(f, "%d %ld %.3f\n", ran && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               usage.ru_maxrss, seconds);
  return std::fclose(f) == 0 ? 0 : 2;
}

void print_lpc_figures(const std::string& sim, const std::string& wave) {
  std::printf("\nLPC decoding (tarvik-sim lpc), on waveforms lpc-wave draws of a stuck-EC boot:\n");
  if (!have("unzip") || !have("sigrok-cli")) {
    std::printf("  unzip or sigrok-cli is missing (scripts/deps.sh --test installs them)\n");
    return;
  }
  const bool decoder = run({sim, "lpc", "--help"}).status == 0;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarvik-lpc-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const std::string boot = dir + "/boot.jsonl";
  if (run({sim, "boot", "--ec", "stuck", "--format", "json"}, boot).status > 1) {
    std::printf("  the boot did not run\n");
    return;
  }
  const std::string sr = dir + "/boot.sr";
  const Run drawn = run({wave, "--boot", boot, "--samplerate", "1G", "-o", sr});
  const std::uint64_t samples = session_samples(sr);
  if (drawn.status != 0 || samples == 0) {
    std::printf("  lpc-wave could not draw the boot\n");
    return;
  }
  std::printf(
      "  the whole boot at 1 GHz: %.1f M samples, a %.1f MB session file (drawn in %.2f s)\n",
      static_cast<double>(samples) / 1e6, static_cast<double>(file_size(sr)) / 1e6, drawn.seconds);
  std::printf("  %-34s %10s %13s %9s %12s\n", "", "wall", "samples/s", "/inflate", "peak RSS");
  // The short runs are the best of five; sigrok-cli's, half a minute each
  // on the whole boot, of one.
  const std::string sigrok_lpc =
      "lpc:lclk=lclk:lframe=lframe:lad0=lad0:lad1=lad1:lad2=lad2:lad3=lad3";
  const Run inflate = best_of(5, {"unzip", "-p", sr});
  row("unzip -p (the inflate floor)", inflate, static_cast<double>(samples), inflate.seconds);
  if (decoder) {
    row("tarvik-sim lpc", best_of(5, {sim, "lpc", sr}), static_cast<double>(samples),
        inflate.seconds);
  } else {
    std::printf("  tarvik-sim lpc: not in this build\n");
  }
  row("sigrok-cli -P lpc", run({"sigrok-cli", "-i", sr, "-P", sigrok_lpc}),
      static_cast<double>(samples), inflate.seconds);

  // The same on its first 10 ms, where each decoder's start costs more.
  const std::string part = dir + "/part.sr";
  run({wave, "--boot", boot, "--samplerate", "1G", "--cut", "10000000", "-o", part});
  const auto part_samples = static_cast<double>(session_samples(part));
  std::printf("  its first 10 ms, %.1f M samples:\n", part_samples / 1e6);
  const Run part_inflate = best_of(5, {"unzip", "-p", part});
  row("unzip -p (the inflate floor)", part_inflate, part_samples, part_inflate.seconds);
  if (decoder)
    row("tarvik-sim lpc", best_of(5, {sim, "lpc", part}), part_samples, part_inflate.seconds);
  row("sigrok-cli -P lpc", run({"sigrok-cli", "-i", part, "-P", sigrok_lpc}), part_samples,
      part_inflate.seconds);

  // VCD as an HDL simulator writes it: every change at its picosecond.
  const std::string vcd = dir + "/boot.vcd";
  run({wave, "--boot", boot, "--samplerate", "1G", "-o", vcd});
  const auto vcd_bytes = static_cast<double>(file_size(vcd));
  if (decoder) {
    const Run r = best_of(3, {sim, "lpc", vcd});
    if (r.ran && r.status <= 1)
      std::printf("  VCD, %.1f MB of text at 1 ps: %.2f s, %.1f MB/s, peak RSS %.1f MB\n",
                  vcd_bytes / 1e6, r.seconds, vcd_bytes / r.seconds / 1e6,
                  static_cast<double>(r.peak_kib) / 1024.0);
    else
      std::printf("  VCD: tarvik-sim lpc did not run (exit %d)\n", r.status);
  }
  std::filesystem::remove(vcd);

  // Several GB: the boot 24 times over with longer idle gaps.
  const std::string big = dir + "/big.sr";
  const std::vector<std::string> big_args = {wave, "--boot",   boot, "--samplerate", "1G", "--idle",
                                             "40", "--repeat", "24"};
  std::vector<std::string> args = big_args;
  args.insert(args.end(), {"-o", big});
  run(args);
  const auto big_samples = static_cast<double>(session_samples(big));
  std::printf("  %.2f G samples (%.1f MB session file):\n", big_samples / 1e9,
              static_cast<double>(file_size(big)) / 1e6);
  if (decoder) {
    row("tarvik-sim lpc, session file", run({sim, "lpc", big}), big_samples, 0);
    // The same samples raw, through a pipe from lpc-wave.
    int fds[2];
    if (pipe(fds) == 0) {
      args = big_args;
      args.insert(args.end(), {"--format", "raw", "-o", "-"});
      const pid_t writer = start(args, -1, fds[1]);
      close(fds[1]);
      const int null_out = open("/dev/null", O_WRONLY);
      const std::string result = result_path();
      const pid_t reader = start_measured({sim, "lpc", "-", "--samplerate", "1000000000",
                                           "--unitsize", "1", "--channels", kRawChannels},
                                          fds[0], null_out, result);
      close(fds[0]);
      if (null_out >= 0) close(null_out);
      const Run r = finish(reader, result);
      int status = 0;
      waitpid(writer, &status, 0);
      row("tarvik-sim lpc -, raw on a pipe", r, big_samples, 0);
    }
  }
  std::filesystem::remove_all(dir);
}
