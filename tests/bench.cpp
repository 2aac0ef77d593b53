// How fast the simulator boots the module, side by side for both executors,
// and what the image costs per boot. A report: it prints figures and never
// fails on one.
//
//   bench [--seconds S] [--jobs N]
//   bench --lpc      the LPC decoding figures alone
//
// S: how long each figure is measured (default 1). N: processes for the
// all-cores figure (default: every core this machine has). Then how fast
// `tarvik-sim check` reads a capture in each of its formats, and last how
// fast `tarvik-sim lpc` decodes a logic analyzer's recording.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>
#include <zlib.h>

#include "ImageCompare.h"
#include "RandomBoard.h"
#include "Scenarios.h"
#include "bench_lpc.h"
#include "capture/Capture.h"
#include "cli/Commands.h"
#include "cli/Sha256.h"

namespace {

using tarvik::sim::Board;
using tarvik::sim::BootPlan;
using tarvik::sim::BootResult;
using tarvik::sim::Executor;

constexpr std::uint64_t kFirstSeed = 0x5EED000000000000ull;

double g_seconds = 1.0;

const tarvik::test::Scenario& scenario(const char* name) {
  for (const auto& s : tarvik::test::whole_boot_scenarios())
    if (s.name == name) return s;
  std::fprintf(stderr, "bench: no scenario %s\n", name);
  std::exit(2);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Rate {
  double per_second = 0;
  double accesses_per_boot = 0;
  [[nodiscard]] double ns_per_access() const {
    return per_second > 0 && accesses_per_boot > 0 ? 1e9 / (per_second * accesses_per_boot) : 0;
  }
};

// Boots `next()` gives, one after another on one executor, for g_seconds.
template <typename Next>
Rate measure(Executor& executor, Next&& next) {
  std::uint64_t boots = 0;
  std::uint64_t accesses = 0;
  const double start = now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) {
      const auto& [config, cmos, plan] = next();
      Board board(config, cmos);
      executor.boot(board, plan);
      accesses += board.trace().size();
      ++boots;
    }
    elapsed = now() - start;
  } while (elapsed < g_seconds);
  return {static_cast<double>(boots) / elapsed,
          static_cast<double>(accesses) / static_cast<double>(boots)};
}

struct Case {
  tarvik::sim::BoardConfig config;
  tarvik::sim::CmosContents cmos;
  BootPlan plan;
};

Rate scenario_rate(Executor& executor, const char* name) {
  const auto& s = scenario(name);
  const Case c{s.config, s.cmos, s.plan};
  return measure(executor, [&]() -> const Case& { return c; });
}

// The random boards in the mix the differential test draws.
Rate random_rate(Executor& executor) {
  std::vector<Case> boards;
  for (std::uint64_t i = 0; i < 512; ++i) {
    auto rb = tarvik::test::random_board(kFirstSeed + i);
    boards.push_back({rb.config, rb.cmos, rb.plan});
  }
  std::size_t at = 0;
  return measure(executor, [&]() -> const Case& { return boards[at++ % boards.size()]; });
}

// One board as the differential test checks it: the host build, the image
// shadowed in RAM, the image in place and the image moved to RAM when memory
// is installed, and the traces compared.
bool check_board(std::uint64_t seed, Executor& native, Executor& shadowed, Executor& in_place) {
  const auto rb = tarvik::test::random_board(seed);
  Board a(rb.config, rb.cmos);
  native.boot(a, rb.plan);
  Board b(rb.config, rb.cmos);
  shadowed.boot(b, rb.plan);
  Board c(rb.config, rb.cmos);
  in_place.boot(c, rb.plan);
  tarvik::sim::BootPlan moved_plan = rb.plan;
  moved_plan.runs_from = tarvik::sim::RunsFrom::Moved;
  Board d(rb.config, rb.cmos);
  in_place.boot(d, moved_plan);
  return tarvik::test::same_trace(a.trace(), b.trace()) &&
         tarvik::test::same_trace_in_place_until_memory(c.trace(), d.trace()) &&
         (rb.config.cut_after ||
          tarvik::test::same_trace_but_refills_once_moved(a.trace(), c.trace(), d.trace()));
}

// Boards per second over `jobs` processes, each on its own seeds. The
// executors keep per-process state, so the work is split by fork.
double boards_on_all_cores(unsigned jobs, unsigned& mismatches) {
  std::vector<pid_t> children;
  std::vector<int> pipes;
  const double start = now();
  for (unsigned j = 0; j < jobs; ++j) {
    int fds[2];
    if (pipe(fds) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto native = tarvik::sim::make_native_executor();
      tarvik::sim::ImageOptions shadow_options;
      shadow_options.writable = true;
      auto shadowed = tarvik::sim::make_image_executor(shadow_options);
      auto in_place = tarvik::sim::make_image_executor();
      std::uint64_t counts[2] = {0, 0};
      std::uint64_t seed = kFirstSeed + (std::uint64_t{j} << 32);
      while (now() - start < g_seconds) {
        for (int i = 0; i < 8; ++i) {
          counts[1] += !check_board(seed++, *native, *shadowed, *in_place);
          ++counts[0];
        }
      }
      const ssize_t written = write(fds[1], counts, sizeof counts);
      _exit(written == sizeof counts ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      break;
    }
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  std::uint64_t boards = 0;
  mismatches = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::uint64_t counts[2] = {0, 0};
    if (read(pipes[i], counts, sizeof counts) == sizeof counts) {
      boards += counts[0];
      mismatches += static_cast<unsigned>(counts[1]);
    }
    close(pipes[i]);
    waitpid(children[i], nullptr, 0);
  }
  return static_cast<double>(boards) / (now() - start);
}

void print_figures() {
  std::printf("Image run in place, per scenario:\n");
  std::printf("  %-26s %12s %8s %9s\n", "scenario", "instructions", "stack", "accesses");
  auto image = tarvik::sim::make_image_executor();
  for (const auto& s : tarvik::test::whole_boot_scenarios()) {
    Board board(s.config, s.cmos);
    const BootResult r = image->boot(board, s.plan);
    std::printf("  %-26s %12llu %8u %9zu%s\n", s.name.c_str(),
                static_cast<unsigned long long>(r.instructions), r.peak_stack, board.trace().size(),
                r.ok() ? "" : "  (fault)");
  }
}

// The tool as a user runs it: one whole process per boot, from exec to exit,
// with its output thrown away.
void print_tool_wall_time() {
  constexpr int kRuns = 30;
  char* const argv[] = {const_cast<char*>(TARVIK_SIM_TOOL), const_cast<char*>("boot"),
                        const_cast<char*>("--trace"), const_cast<char*>("none"), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const double start = now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, TARVIK_SIM_TOOL, &quiet, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s boot --trace none: did not run cleanly\n\n", TARVIK_SIM_TOOL);
      posix_spawn_file_actions_destroy(&quiet);
      return;
    }
    ms.push_back((now() - start) * 1000.0);
  }
  posix_spawn_file_actions_destroy(&quiet);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "tarvik-sim boot --trace none, wall time over %d runs: median %.1f ms, best %.1f ms\n", kRuns,
      ms[kRuns / 2], ms.front());
  std::printf("  %s\n\n", TARVIK_SIM_TOOL);
}

// ---- capture readers ----------------------------------------------------

// A capture of a boot on a stuck EC (about 100,000 accesses) in each format:
// JSON Lines as `boot --format json` writes it, the QEMU trace lines of its
// port accesses, and CSV.
struct CaptureFiles {
  std::string dir;
  std::string jsonl, qemu, csv;
  ~CaptureFiles() {
    for (const std::string* f : {&jsonl, &qemu, &csv})
      if (!f->empty()) std::remove(f->c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A boot on a stuck EC by default; `ec_busy_polls` 49,999 on an S3 resume
// makes about the most accesses one boot of the module makes.
bool make_captures(CaptureFiles& files, unsigned ec_busy_polls = tarvik::sim::kEcNever,
                   bool s3 = false) {
  std::string dir = "/tmp/tarvik-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return false;
  files.dir = dir;
  tarvik::cli::BootCommand command;
  command.board.ec_busy_polls = ec_busy_polls;
  command.variant.s3 = s3;
  command.cmos = {tarvik::inputs::CmosSource::Kind::Valid, ""};
  command.executor.kind = tarvik::inputs::ExecutorKind::Native;
  command.output.json = true;
  std::ostringstream out, err;
  tarvik::cli::run_boot_command(command, out, err);
  files.jsonl = dir + "/boot.jsonl";
  if (!write_file(files.jsonl, out.str())) return false;

  tarvik::inputs::InputError error;
  auto reader = tarvik::capture::CaptureReader::open(files.jsonl, std::nullopt, error);
  if (!reader) return false;
  std::string qemu, csv = "space,dir,width,address,value\n";
  tarvik::capture::CaptureAccess a;
  while (reader->next(a)) {
    const bool read = a.dir == tarvik::sim::Dir::Read;
    ((((((((csv += a.space == tarvik::sim::Space::Io ? "io," : "mem,") +=
           read ? "read," : "write,") += std::to_string(a.width)) += ',') +=
        tarvik::sim::hex(a.address)) += ',') += tarvik::sim::hex(a.value)) += '\n');
    if (a.space != tarvik::sim::Space::Io) continue;
    char line[160];
    std::snprintf(line, sizeof line,
                  "memory_region_ops_%s cpu 0 mr 0x55d0c2a3e000 addr 0x%x value 0x%x size %u "
                  "name 'io'\n",
                  read ? "read" : "write", a.address, a.value, a.width / 8u);
    qemu += line;
  }
  files.qemu = dir + "/boot.trace";
  files.csv = dir + "/boot.csv";
  return !reader->failed() && write_file(files.qemu, qemu) && write_file(files.csv, csv);
}

struct ParseRate {
  double lines_per_second = 0;
  // Lines per second of this thread's CPU time: on a machine busy with
  // other work, the figure that compares from run to run.
  double lines_per_cpu_second = 0;
  double bytes_per_line = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The capture read start to end, again and again for g_seconds.
ParseRate parse_rate(const std::string& path, tarvik::capture::CaptureFormat format) {
  std::uint64_t lines = 0;
  std::uint64_t passes = 0;
  const double start = now();
  const double cpu_start = thread_cpu_seconds();
  double elapsed = 0;
  do {
    tarvik::inputs::InputError error;
    auto reader = tarvik::capture::CaptureReader::open(path, format, error);
    if (!reader) return {};
    tarvik::capture::CaptureAccess a;
    while (reader->next(a)) {
    }
    if (reader->failed() || reader->lines() == 0) return {};
    lines += reader->lines();
    ++passes;
    elapsed = now() - start;
  } while (elapsed < g_seconds);
  const double cpu = thread_cpu_seconds() - cpu_start;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<double>(in.tellg());
  return {static_cast<double>(lines) / elapsed, static_cast<double>(lines) / cpu,
          bytes * static_cast<double>(passes) / static_cast<double>(lines)};
}

// simdjson alone on the same file: its DOM parser over the file in 1 MiB
// batches, every field the JSON Lines reader reads taken from each line and
// the hex numbers converted with std::from_chars. What a reader built on it
// could reach at best, in this process on this core. `read_each_pass`: the
// file is read again for every pass, into the same buffer, as the reader
// reads it; otherwise it is read once and held in memory.
ParseRate simdjson_field_rate(const std::string& path, bool read_each_pass) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  simdjson::padded_string json(text);
  simdjson::dom::parser parser;
  parser.threaded = false;  // one core, as the reader
  std::uint64_t lines = 0;
  std::uint64_t passes = 0;
  std::uint64_t sum = 0;
  const auto hex_number = [&sum](std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    std::uint64_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n, 16);
    sum += n;
  };
  const double start = now();
  const double cpu_start = thread_cpu_seconds();
  double elapsed = 0;
  do {
    if (read_each_pass) {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) return {};
      const std::size_t got = std::fread(json.data(), 1, json.size(), f);
      std::fclose(f);
      if (got != json.size()) return {};
    }
    simdjson::dom::document_stream stream;
    if (parser.parse_many(json, 1u << 20).get(stream) != simdjson::SUCCESS) return {};
    for (auto doc : stream) {
      simdjson::dom::object object;
      if (doc.get_object().get(object) != simdjson::SUCCESS) return {};
      for (const simdjson::dom::key_value_pair field : object) {
        const std::string_view key = field.key;
        if (key == "type" || key == "space" || key == "dir" || key == "view") {
          std::string_view s;
          if (field.value.get_string().get(s) == simdjson::SUCCESS) sum += s.size();
        } else if (key == "width") {
          std::uint64_t n = 0;
          if (field.value.get_uint64().get(n) == simdjson::SUCCESS) sum += n;
        } else if (key == "address" || key == "value") {
          std::string_view s;
          if (field.value.get_string().get(s) == simdjson::SUCCESS) hex_number(s);
        }
      }
      ++lines;
    }
    ++passes;
    elapsed = now() - start;
  } while (elapsed < g_seconds);
  const double cpu = thread_cpu_seconds() - cpu_start;
  if (lines == 0 || sum == 0) return {};
  return {
      static_cast<double>(lines) / elapsed, static_cast<double>(lines) / cpu,
      static_cast<double>(text.size()) * static_cast<double>(passes) / static_cast<double>(lines)};
}

void print_capture_rates() {
  CaptureFiles files;
  if (!make_captures(files)) {
    std::printf("\nCapture parse speed: cannot write the captures in /tmp\n");
    return;
  }
  std::printf("\nCapture parse speed, one core (a boot on a stuck EC):\n");
  std::printf("  %-8s %10s %12s %14s\n", "format", "bytes/line", "lines/s", "lines/cpu-s");
  const std::pair<const char*, const std::string*> rows[] = {
      {"jsonl", &files.jsonl}, {"qemu", &files.qemu}, {"csv", &files.csv}};
  ParseRate reader;
  for (const auto& [name, path] : rows) {
    const ParseRate r = parse_rate(*path, *tarvik::capture::parse_capture_format(name));
    if (path == &files.jsonl) reader = r;
    std::printf("  %-8s %10.0f %12.0f %14.0f\n", name, r.bytes_per_line, r.lines_per_second,
                r.lines_per_cpu_second);
  }
  const ParseRate bare = simdjson_field_rate(files.jsonl, false);
  const ParseRate bare_read = simdjson_field_rate(files.jsonl, true);
  std::printf("  %-8s %10.0f %12.0f %14.0f  (the file held in memory)\n", "simdjson",
              bare.bytes_per_line, bare.lines_per_second, bare.lines_per_cpu_second);
  std::printf("  %-8s %10.0f %12.0f %14.0f  (the file read for each pass)\n", "simdjson",
              bare_read.bytes_per_line, bare_read.lines_per_second, bare_read.lines_per_cpu_second);
  // JSON Lines go through simdjson's DOM parser, which runs this kernel.
  // The ratios are of CPU time, which holds on a busy machine.
  const auto share = [&](const ParseRate& of) {
    return of.lines_per_cpu_second > 0 ? reader.lines_per_cpu_second / of.lines_per_cpu_second
                                       : 0.0;
  };
  std::printf(
      "  jsonl: simdjson %s kernel; the reader at %.2fx of simdjson's own field read, %.2fx "
      "of it with the file read each pass\n",
      simdjson::get_active_implementation()->name().c_str(), share(bare), share(bare_read));
}

// How fast --version hashes the image: Nettle's SHA-256 over it, again and
// again for g_seconds.
void print_sha256_rate() {
  std::ifstream in(TARVIK_IMAGE_PATH, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string image = bytes.str();
  if (image.empty()) {
    std::printf("\nSHA-256: cannot read %s\n", TARVIK_IMAGE_PATH);
    return;
  }
  // Hashed in one piece of at least 1 MiB, so the figure is the hash's, not the call's.
  std::string data;
  while (data.size() < (1u << 20)) data += image;
  std::uint64_t hashed = 0;
  const double start = now();
  double elapsed = 0;
  do {
    tarvik::cli::sha256_hex(data);
    hashed += data.size();
    elapsed = now() - start;
  } while (elapsed < g_seconds);
  std::printf("\nSHA-256 (Nettle), one core: %.0f MB/s\n",
              static_cast<double>(hashed) / elapsed / 1e6);
}

// ---- long captures --------------------------------------------------------

// A capture of `lines` lines: a boot on a stuck EC as CSV, with other code's
// POST-code writes and serial-port reads in runs between the module's
// accesses (one run after every 64th), so that most of it is skipped.
bool write_long_capture(const std::string& csv, const std::string& path, std::uint64_t lines) {
  std::vector<std::string> module;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) module.push_back(line);
  const std::uint64_t runs = (module.size() + 63) / 64;
  if (module.empty() || lines <= module.size()) return false;
  const std::uint64_t others = lines - module.size();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fputs("space,dir,width,address,value\n", f);
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < module.size(); ++i) {
    std::fputs(module[i].c_str(), f);
    std::fputc('\n', f);
    if (i % 64 != 0) continue;
    const std::uint64_t run = i / 64;
    const std::uint64_t until = others * (run + 1) / runs;
    for (; written < until; ++written)
      std::fputs(written % 2 ? "io,read,8,0x3FD,0x60\n" : "io,write,8,0x80,0x42\n", f);
  }
  return std::fclose(f) == 0;
}

// The same boot with `after` accesses of other code after each of the
// module's: however short the runs, the page must not grow with them.
bool write_interleaved_capture(const std::string& csv, const std::string& path,
                               std::uint64_t after) {
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fputs("space,dir,width,address,value\n", f);
  while (std::getline(in, line)) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    for (std::uint64_t i = 0; i < after; ++i)
      std::fputs(i % 2 ? "io,read,8,0x3FD,0x60\n" : "io,write,8,0x80,0x42\n", f);
  }
  return std::fclose(f) == 0;
}

// One run of the tool with its output in `out`: its peak resident set and
// wall time. A child's peak counts the memory of the process it was spawned
// from (the kernel keeps the larger), so the tool is started by a fresh
// copy of this program in --measure mode, which holds next to nothing.
struct ToolRun {
  bool ok = false;   // it ran and exited 0 or 1
  bool ran = false;  // it ran and exited
  int status = -1;
  double seconds = 0;
  long peak_kib = 0;
  long long out_bytes = 0;
};

bool spawn_and_wait(const char* program, std::vector<char*> argv, const char* out, int& status,
                    rusage& usage) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (out != nullptr)
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = 0;
  const bool ran = posix_spawn(&pid, program, &files, nullptr, argv.data(), environ) == 0 &&
                   wait4(pid, &status, 0, &usage) == pid;
  posix_spawn_file_actions_destroy(&files);
  return ran;
}

// bench --measure OUT RESULT ARGS...: runs the tool with ARGS, its output in
// OUT, and writes "status peak-KiB seconds" to RESULT.
int measure_main(int argc, char** argv) {
  std::vector<char*> args = {const_cast<char*>(TARVIK_SIM_TOOL)};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  int status = 0;
  rusage usage{};
  const double start = now();
  const bool ran = spawn_and_wait(TARVIK_SIM_TOOL, args, argv[2], status, usage);
  const double seconds = now() - start;
  std::FILE* f = std::fopen(argv[3], "w");
  if (f == nullptr) return 2;
  std::fprintf(f, "%d %ld %.3f\n", ran && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               usage.ru_maxrss, seconds);
  return std::fclose(f) == 0 ? 0 : 2;
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string& out) {
  const std::string result = out + ".result";
  std::vector<std::string> all = {"tarvik_bench", "--measure", out, result};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  ToolRun r;
  int status = 0;
  rusage usage{};
  if (!spawn_and_wait("/proc/self/exe", argv, nullptr, status, usage) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return r;
  int tool_status = -1;
  std::FILE* f = std::fopen(result.c_str(), "r");
  if (f == nullptr) return r;
  const bool read = std::fscanf(f, "%d %ld %lf", &tool_status, &r.peak_kib, &r.seconds) == 3;
  std::fclose(f);
  std::remove(result.c_str());
  r.ran = read && tool_status >= 0;
  r.status = tool_status;
  r.ok = r.ran && tool_status <= 1;
  struct stat st {};
  if (stat(out.c_str(), &st) == 0) r.out_bytes = st.st_size;
  return r;
}

// Inputs that ask for more memory than check gives them: refused, at what
// peak. An xz header that asks for a 3 GiB dictionary, and a JSON Lines line
// whose field holds 32,700 nested arrays.
void print_refused_inputs(const std::string& dir) {
  std::printf("\n  inputs refused for what they would take:\n");
  std::printf("  %-44s %8s %12s %10s\n", "input", "status", "peak RSS MB", "seconds");
  const std::string plain = dir + "/small.csv", packed = plain + ".xz", big = dir + "/big.xz";
  std::string bytes;
  if (write_file(plain, "space,dir,width,address,value\nio,read,8,0x73,0\n") &&
      std::system(("xz --lzma2=dict=1MiB -kf " + plain).c_str()) == 0) {
    std::ifstream in(packed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The block header after the 12-byte stream header: its size, flags, the
  // LZMA2 filter and its dictionary-size byte, padding, CRC-32.
  if (bytes.size() > 24 && bytes.substr(14, 2) == std::string("\x21\x01")) {
    const std::size_t header = (static_cast<unsigned char>(bytes[12]) + 1) * 4;
    bytes[16] = 39;  // 3 GiB
    const auto crc = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(bytes.data() + 12), static_cast<uInt>(header - 4)));
    for (int i = 0; i < 4; ++i)
      bytes[12 + header - 4 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
  } else {
    bytes.clear();
  }
  const std::string nested = dir + "/nested.jsonl";
  const bool have_nested =
      write_file(nested, R"({"type":"access","note":)" + std::string(32'700, '[') +
                             std::string(32'700, ']') + "}\n");
  const std::pair<const char*, std::string> inputs[] = {
      {"xz asking for a 3 GiB dictionary", !bytes.empty() && write_file(big, bytes) ? big : ""},
      {"JSON Lines line of 32,700 nested arrays", have_nested ? nested : ""}};
  for (const auto& [name, path] : inputs) {
    if (path.empty()) {
      std::printf("  %-44s cannot write the input\n", name);
      continue;
    }
    const std::string out = dir + "/refused.out";
    const ToolRun r = run_tool({"check", "--executor", "native", path}, out);
    std::remove(out.c_str());
    if (!r.ran) {
      std::printf("  %-44s did not run\n", name);
      continue;
    }
    std::printf("  %-44s %8d %12.1f %10.2f\n", name, r.status,
                static_cast<double>(r.peak_kib) / 1024.0, r.seconds);
  }
  for (const std::string& f : {plain, packed, big, nested}) std::remove(f.c_str());
}

void print_long_captures() {
  CaptureFiles files;
  if (!make_captures(files)) {
    std::printf("\nLong captures: cannot write the captures in /tmp\n");
    return;
  }
  std::ifstream csv_in(files.csv, std::ios::binary);
  const std::string csv((std::istreambuf_iterator<char>(csv_in)), std::istreambuf_iterator<char>());
  std::printf(
      "\ncheck on long captures (a stuck-EC boot, the rest other code's accesses in runs):\n");
  std::printf("  %-10s %-6s %12s %12s %10s\n", "lines", "format", "output KB", "peak RSS MB",
              "seconds");
  for (const std::uint64_t lines : {1'000'000ull, 10'000'000ull}) {
    const std::string capture = files.dir + "/long.csv";
    if (!write_long_capture(csv, capture, lines)) {
      std::printf("  %-10llu cannot write the capture\n", static_cast<unsigned long long>(lines));
      continue;
    }
    for (const char* format : {"html", "text", "json"}) {
      const std::string out = files.dir + "/long.out";
      // The capture was made by the native executor; so is its check.
      const ToolRun r =
          run_tool({"check", "--executor", "native", "--format", format, capture}, out);
      std::remove(out.c_str());
      if (!r.ok) {
        std::printf("  %-10llu %-6s did not run cleanly\n", static_cast<unsigned long long>(lines),
                    format);
        continue;
      }
      std::printf("  %-10llu %-6s %12.1f %12.1f %10.2f\n", static_cast<unsigned long long>(lines),
                  format, static_cast<double>(r.out_bytes) / 1e3,
                  static_cast<double>(r.peak_kib) / 1024.0, r.seconds);
    }
    std::remove(capture.c_str());
  }
  print_refused_inputs(files.dir);
  CaptureFiles largest;
  std::string largest_csv;
  if (make_captures(largest, 49'999, true)) {
    std::ifstream in(largest.csv, std::ios::binary);
    largest_csv.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::printf("\n  a boot's accesses with other code's after each of them:\n");
  std::printf("  %-22s %-10s %-10s %12s %12s %10s\n", "boot", "after each", "lines", "page KB",
              "peak RSS MB", "seconds");
  for (const auto& [boot, text] : {std::pair<const char*, const std::string*>{"stuck EC", &csv},
                                   {"slow EC, S3 (largest)", &largest_csv}}) {
    for (const std::uint64_t after : {1ull, 7ull, 8ull, 64ull}) {
      const std::string& boot_csv = *text;
      const std::string capture = files.dir + "/interleaved.csv";
      if (boot_csv.empty() || !write_interleaved_capture(boot_csv, capture, after)) {
        std::printf("  %-22s %-10llu cannot write the capture\n", boot,
                    static_cast<unsigned long long>(after));
        continue;
      }
      const std::string out = files.dir + "/interleaved.html";
      const ToolRun r =
          run_tool({"check", "--executor", "native", "--format", "html", capture}, out);
      std::remove(out.c_str());
      std::remove(capture.c_str());
      const std::uint64_t lines =
          static_cast<std::uint64_t>(std::count(boot_csv.begin(), boot_csv.end(), '\n')) - 1;
      if (!r.ok) {
        std::printf("  %-22s %-10llu did not run cleanly\n", boot,
                    static_cast<unsigned long long>(after));
        continue;
      }
      std::printf("  %-22s %-10llu %-10llu %12.1f %12.1f %10.2f\n", boot,
                  static_cast<unsigned long long>(after),
                  static_cast<unsigned long long>(lines * (after + 1)),
                  static_cast<double>(r.out_bytes) / 1e3, static_cast<double>(r.peak_kib) / 1024.0,
                  r.seconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--measure") == 0) return measure_main(argc, argv);
  if (argc >= 4 && std::strcmp(argv[1], "--lpc-measure") == 0) return lpc_measure_main(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--lpc") == 0) {
    print_lpc_figures(TARVIK_SIM_TOOL, TARVIK_LPC_WAVE_TOOL);
    return 0;
  }
  // check's output size and memory on long captures alone.
  if (argc == 2 && std::strcmp(argv[1], "--long-captures") == 0) {
    print_long_captures();
    return 0;
  }
  // The capture readers alone, for profiling them.
  if (argc >= 2 && std::strcmp(argv[1], "--captures") == 0) {
    if (argc == 4 && std::strcmp(argv[2], "--seconds") == 0) g_seconds = std::atof(argv[3]);
    if (g_seconds <= 0) return 2;
    print_capture_rates();
    return 0;
  }
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--jobs") == 0) jobs = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (g_seconds <= 0 || jobs == 0) {
    std::fprintf(
        stderr,
        "usage: bench [--seconds S] [--jobs N] | --captures [--seconds S] | --long-captures\n");
    return 2;
  }
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  std::printf("note: this is not a Release build without sanitizers; figures are low\n\n");
#endif

  auto native = tarvik::sim::make_native_executor();
  auto image = tarvik::sim::make_image_executor();
  struct Row {
    const char* name;
    Rate native;
    Rate image;
  };
  std::vector<Row> rows;
  for (const char* name : {"NormalBootBlankCmos", "S3RequestPendingH", "StuckEc"})
    rows.push_back({name, scenario_rate(*native, name), scenario_rate(*image, name)});
  rows.push_back({"random boards", random_rate(*native), random_rate(*image)});

  std::printf("Boots per second, one core (%.1f s each):\n", g_seconds);
  std::printf("  %-24s %9s %12s %12s %8s %10s %10s\n", "boot", "accesses", "native/s", "image/s",
              "image", "native", "image");
  std::printf("  %-24s %9s %12s %12s %8s %10s %10s\n", "", "per boot", "", "", "/native",
              "ns/access", "ns/access");
  for (const Row& r : rows) {
    std::printf("  %-24s %9.0f %12.0f %12.0f %8.3f %10.1f %10.1f\n", r.name,
                r.native.accesses_per_boot, r.native.per_second, r.image.per_second,
                r.image.per_second / r.native.per_second, r.native.ns_per_access(),
                r.image.ns_per_access());
  }

  unsigned mismatches = 0;
  const double boards = boards_on_all_cores(jobs, mismatches);
  std::printf("\nRandom boards per second, %u processes: %.0f  (%u trace mismatches)\n", jobs,
              boards, mismatches);
  std::printf(
      "  a board: the host build, the image shadowed, in place and moved at memory,\n"
      "  each booted once, and the traces compared\n\n");
  print_tool_wall_time();
  print_figures();
  print_capture_rates();
  print_long_captures();
  print_sha256_rate();
  print_lpc_figures(TARVIK_SIM_TOOL, TARVIK_LPC_WAVE_TOOL);
  return 0;
}
