// Reading a scenario file: the board, the boots and their expectations,
// every error naming the file, line and field.
#include "inputs/Scenario.h"

#include <filesystem>

#include "inputs/Nvram.h"
#include "inputs/TomlSupport.h"

namespace tarvik::inputs {
namespace {

// Turns a scenario's TOML into a Scenario, stopping at the first error. One parser object serves
// one file: the root is read first, then the board, then each boot with its expectations, and each
// step writes into the structure its caller passes in. The executor must be known before the
// board, whose runs_from depends on it. CMOS files named in a scenario are read once here as a
// check, and their contents are loaded separately through load_cmos.
constexpr NumberRule kCellRule{"a CMOS cell (the upper bank)", 0x80, 0xFF, true};
constexpr NumberRule kEcRamRule{"an EC RAM address", 0, 0xFFFF, true};
constexpr NumberRule kLogicalDeviceRule{"a logical device", 0, 0xFF, true};
constexpr NumberRule kPcrRule{"a private configuration address", 0xFD000000u, 0xFDFFFFFFu, true};

// Returns a reference to one of its arguments' regions, so the node or the fallback must outlive
// the use.
const toml::source_region& where(const toml::node* node, const toml::source_region& fallback) {
  return node != nullptr ? node->source() : fallback;
}

// The parse methods share one convention: false means that reader_ holds the error, and the caller
// returns at once without adding its own. True means that the output was filled in.
class ScenarioParser {
 public:
  // The scenario's own directory is kept to resolve relative CMOS file names. For a bare "a.toml"
  // it is empty, and such names then stay relative to the working directory.
  explicit ScenarioParser(const std::string& path)
      : reader_(path), base_dir_(std::filesystem::path(path).parent_path().string()) {}

  LoadedScenario load() { return load_root(reader_.parse()); }
  LoadedScenario load_text(std::string_view text) { return load_root(reader_.parse_text(text)); }

 private:
  // The Scenario is built locally and handed over only when the whole file was accepted, so a
  // half-filled one never reaches the caller.
  LoadedScenario load_root(const std::optional<toml::table>& root) {
    if (!root) return {std::nullopt, reader_.error()};
    Scenario s;
    s.file = reader_.file();
    if (parse_root(*root, s)) return {std::move(s), {}};
    return {std::nullopt, reader_.error()};
  }

  bool parse_root(const toml::table& root, Scenario& s) {
    // Unknown keys are refused before anything is read, so a misspelled option is an error and not
    // silently a default.
    if (!reader_.only_keys(root, "", {"description", "executor", "board", "boot"})) return false;
    std::optional<std::string> description, executor;
    if (!reader_.get_string(root, "", "description", description) ||
        !reader_.get_string(root, "", "executor", executor))
      return false;
    s.description = description.value_or("");
    // Settled before the board is parsed, because parse_board tests runs_from against s.executor.
    // If the key is absent, the default of Scenario stays.
    if (executor) {
      if (*executor == "image") {
        s.executor = ExecutorKind::Image;
      } else if (*executor == "native") {
        s.executor = ExecutorKind::Native;
      } else {
        return reader_.fail(root.get("executor")->source(), "executor",
                            "must be \"image\" or \"native\"");
      }
    }
    // The board table is optional; without it s.board keeps its defaults.
    if (const toml::node* board = root.get("board")) {
      if (!board->is_table()) return reader_.fail(board->source(), "board", "must be a table");
      if (!parse_board(*board->as_table(), s)) return false;
    }
    const toml::node* boots = root.get("boot");
    // Also refuses a single [boot] table and an array holding anything but tables, which is what
    // lets the loop below use as_table() without a null check.
    if (boots == nullptr || !boots->is_array_of_tables() || boots->as_array()->empty()) {
      return reader_.fail(where(boots, root.source()), "boot",
                          "a scenario needs at least one [[boot]] table");
    }
    // Counted from one, both in error fields ("boot[1]") and in default names ("boot 1").
    unsigned index = 0;
    for (const toml::node& node : *boots->as_array()) {
      ++index;
      ScenarioBoot boot;
      if (!parse_boot(*node.as_table(), "boot[" + std::to_string(index) + "]", boot)) return false;
      // A name given as "" gets the default as well, since parse_boot turns an absent name into an
      // empty one.
      if (boot.name.empty()) boot.name = "boot " + std::to_string(index);
      s.boots.push_back(std::move(boot));
    }
    return true;
  }

  bool parse_board(const toml::table& t, Scenario& s) {
    const std::string p = "board";
    // This list must also hold the keys that parse_registers reads, since that method does no key
    // check of its own on this table.
    if (!reader_.only_keys(t, p,
                           {"profile",
                            "pch",
                            "cmos",
                            "ec",
                            "dmi_locked",
                            "lpc_slots",
                            "boot_mode_fails",
                            "notify_fails",
                            "interrupts",
                            "runs_from",
                            "cmos_cells",
                            "boot_mode",
                            "reg_a4",
                            "memory_window",
                            "acpi_base",
                            "pm1_sts",
                            "pm1_cnt",
                            "smi_en",
                            "pcr",
                            "board_controller",
                            "ec_stuck_after",
                            "ec_status_bits"}))
      return false;
    if (!parse_registers(t, p, s)) return false;
    // A reference into the scenario, so the settings below land in s.board directly.
    BoardSettings& b = s.board;
    std::optional<std::string> profile, ec, cmos, runs_from;
    if (!reader_.get_string(t, p, "profile", profile) || !reader_.get_string(t, p, "ec", ec) ||
        !reader_.get_string(t, p, "runs_from", runs_from) ||
        !reader_.get_string(t, p, "cmos", cmos) ||
        !reader_.get_bool(t, p, "dmi_locked", b.dmi_locked) ||
        !reader_.get_bool(t, p, "boot_mode_fails", b.boot_mode_fails) ||
        !reader_.get_bool(t, p, "notify_fails", b.notify_fails) ||
        !reader_.get_bool(t, p, "interrupts", b.interrupts_on))
      return false;
    if (profile) b.profile = *profile;
    // Two forms are taken: an integer is a device ID limited to 16 bits by its rule, so the cast
    // loses nothing, and a string goes through parse_pch.
    if (const toml::node* pch = t.get("pch")) {
      if (pch->is_integer()) {
        std::uint64_t id = 0;
        if (!reader_.as_uint(*pch, "board.pch", kDeviceIdRule, id)) return false;
        b.pch_id = static_cast<std::uint16_t>(id);
      } else if (pch->is_string()) {
        auto id = parse_pch(pch->as_string()->get());
        if (!id) return reader_.fail(pch->source(), "board.pch", id.error.what);
        b.pch_id = *id.value;
      } else {
        return reader_.fail(pch->source(), "board.pch",
                            "must be \"h\", \"lp\", \"unknown\" or a device ID like 0xA143");
      }
    }
    if (ec) {
      auto polls = parse_ec(*ec);
      // The key is known to exist, because `ec` was filled from it, so t.get("ec") is not null
      // here.
      if (!polls) return reader_.fail(t.get("ec")->source(), "board.ec", polls.error.what);
      b.ec_busy_polls = *polls.value;
    }
    if (cmos && !cmos_source(*cmos, t.get("cmos")->source(), "board.cmos", s.cmos)) return false;
    if (runs_from) {
      // This local hides the helper function where() for the rest of the block, so the errors here
      // ask the node for its source themselves.
      auto where = parse_runs_from(*runs_from);
      if (!where) {
        return reader_.fail(t.get("runs_from")->source(), "board.runs_from", where.error.what);
      }
      // The host build keeps its stores: it runs the module from RAM only.
      if (s.executor == ExecutorKind::Native && *where.value != sim::RunsFrom::Ram) {
        return reader_.fail(t.get("runs_from")->source(), "board.runs_from",
                            "the native executor runs the module from ram only, not " + *runs_from +
                                " (the file's executor is native)");
      }
      b.runs_from = where.value;
    }
    if (const toml::node* slots = t.get("lpc_slots")) {
      if (!slots->is_table()) {
        return reader_.fail(slots->source(), "board.lpc_slots",
                            "must be a table like { 0 = 0x00040081 }");
      }
      // Remembers how each slot was written, so that "1" and "0x1" in one table are caught as the
      // same slot.
      std::map<std::uint64_t, std::string> spelled;
      for (const auto& [key, value] : *slots->as_table()) {
        const std::string field = "board.lpc_slots." + std::string(key.str());
        std::uint64_t slot = 0, reg = 0;
        if (!reader_.key_number(key, field, kLpcSlotRule, slot) ||
            !reader_.as_uint(value, field, kWord32Rule, reg) ||
            !once(spelled, slot, key, field, "slot"))
          return false;
        // kLpcSlotRule has limited `slot` to 0 to 3 before it is used as an index.
        b.lpc_slots[slot] = static_cast<std::uint32_t>(reg);
      }
    }
    // An unknown profile is an error of the file, not of the boot.
    if (!make_board_config(b, {})) {
      // Runs after all of `b` is filled in. The configuration itself is thrown away here; the
      // second call only fetches the message.
      return reader_.fail(where(t.get("profile"), t.source()), "board.profile",
                          make_board_config(b, {}).error.what);
    }
    return true;
  }

  // The power-on register values of a board that a capture showed.
  bool parse_registers(const toml::table& t, const std::string& p, Scenario& s) {
    // Most values go into the board's registers, but cmos_cells goes into the scenario itself.
    BoardRegisters& r = s.board.registers;
    if (!number_map(t, p, "cmos_cells", kCellRule, kByteRule, s.cmos_cells) ||
        !number_map(t, p, "pcr", kPcrRule, kWord32Rule, r.pcr))
      return false;
    if (const toml::node* bc = t.get("board_controller")) {
      if (!bc->is_table())
        return reader_.fail(bc->source(), p + ".board_controller",
                            "must be a table like { 0x0F = { 0x30 = 0x01 } }");
      // Two levels: the outer key is the device, the inner keys are its registers. { 0x0F = { 0x30
      // = 0x01 } } stores 0x01 under the pair (0x0F, 0x30).
      for (const auto& [device, regs] : *bc->as_table()) {
        const std::string field = p + ".board_controller." + std::string(device.str());
        std::uint64_t ldn = 0;
        if (!reader_.key_number(device, field, kLogicalDeviceRule, ldn)) return false;
        if (!regs.is_table())
          return reader_.fail(regs.source(), field, "must be a table like { 0x30 = 0x01 }");
        // A fresh map for each device; its entries are then copied under the pair of device and
        // register.
        std::map<std::uint8_t, std::uint8_t> values;
        // number_map looks its table up by key, so it gets the outer table and the device's key as
        // written, not the parsed number.
        if (!number_map(*bc->as_table(), p + ".board_controller", device.str(), kByteRule,
                        kByteRule, values))
          return false;
        for (const auto& [reg, value] : values)
          r.board_ctl[{static_cast<std::uint8_t>(ldn), reg}] = value;
      }
    }
    std::optional<std::uint64_t> v;
    struct Field {
      std::string_view key;
      NumberRule rule;
    };
    constexpr NumberRule k16{"a 16-bit register", 0, 0xFFFF, true};
    // A new field needs three changes: an entry here, a line in the chain of ifs below, and its
    // key in parse_board's list.
    const Field fields[] = {{"boot_mode", {"a boot mode", 0, 0xFFFFFFFF, true}},
                            {"reg_a4", k16},
                            {"memory_window", kWord32Rule},
                            {"acpi_base", kWord32Rule},
                            {"pm1_sts", k16},
                            {"pm1_cnt", k16},
                            {"smi_en", kWord32Rule},
                            {"ec_stuck_after", {"EC bytes", 0, 1'000'000, false}},
                            {"ec_status_bits", kByteRule}};
    for (const Field& f : fields) {
      // `v` is shared by all the fields; without the reset, an absent key would take the value of
      // the field before it.
      v.reset();
      if (!reader_.get_uint(t, p, f.key, f.rule, v)) return false;
      if (!v) continue;
      // No rule in the table goes past 0xFFFFFFFF, and the fields cast down to 16 or 8 bits have
      // rules of 0xFFFF and 0xFF, so no bits are lost.
      const auto n = static_cast<std::uint32_t>(*v);
      if (f.key == "boot_mode") r.boot_mode = n;
      if (f.key == "reg_a4") r.lpc_reg_a4 = static_cast<std::uint16_t>(n);
      if (f.key == "memory_window") r.lpc_gen_mem = n;
      if (f.key == "acpi_base") r.acpi_base_reg = n;
      if (f.key == "pm1_sts") r.pm1_sts = static_cast<std::uint16_t>(n);
      if (f.key == "pm1_cnt") r.pm1_cnt = static_cast<std::uint16_t>(n);
      if (f.key == "smi_en") r.smi_en = n;
      if (f.key == "ec_stuck_after") r.ec_stuck_after = n;
      if (f.key == "ec_status_bits") r.ec_status_bits = static_cast<std::uint8_t>(n);
    }
    return true;
  }

  bool cmos_source(const std::string& text, const toml::source_region& at, const std::string& field,
                   CmosSource& out) {
    // parse_cmos_source returns a value for every text, so the result is used without a test.
    auto source = parse_cmos_source(text, base_dir_);
    if (source->kind == CmosSource::Kind::File) {
      // The file is read now so that a bad one is reported at the line naming it, before any boot
      // runs. Its contents are dropped and only the source is kept; load_cmos reads the file
      // again.
      CmosFile file = read_cmos_file(source->path);
      if (!file.contents) {
        return reader_.fail(at, field,
                            "\"" + text + "\" is neither blank, valid nor a readable CMOS file (" +
                                file.error.format() + ")");
      }
    }
    out = *source;
    return true;
  }

  bool parse_boot(const toml::table& t, const std::string& p, ScenarioBoot& boot) {
    if (!reader_.only_keys(t, p,
                           {"name", "s3", "request", "cut_after", "callbacks", "cmos", "expect"}))
      return false;
    std::optional<std::string> name, cmos;
    std::optional<std::uint64_t> cut, callbacks;
    if (!reader_.get_string(t, p, "name", name) || !reader_.get_bool(t, p, "s3", boot.variant.s3) ||
        !reader_.get_bool(t, p, "request", boot.variant.request) ||
        !reader_.get_uint(t, p, "cut_after", kCutAfterRule, cut) ||
        !reader_.get_uint(t, p, "callbacks", kCallbacksRule, callbacks) ||
        !reader_.get_string(t, p, "cmos", cmos))
      return false;
    // Left empty if absent; parse_root then supplies "boot N".
    boot.name = name.value_or("");
    // Passed on as an optional, so no cut stays distinct from a cut after 0.
    boot.variant.cut_after = cut;
    if (callbacks) boot.variant.memory_installs = static_cast<unsigned>(*callbacks);
    // boot.cmos is set only if the key is given, which keeps a boot without a source of its own
    // apart from one that names it.
    if (cmos) {
      CmosSource source;
      if (!cmos_source(*cmos, t.get("cmos")->source(), p + ".cmos", source)) return false;
      boot.cmos = source;
    }
    if (const toml::node* expect = t.get("expect")) {
      if (!expect->is_table())
        return reader_.fail(expect->source(), p + ".expect", "must be a table");
      // Filled separately and moved in only once the whole table was accepted.
      Expectation e;
      if (!parse_expect(*expect->as_table(), p + ".expect", e)) return false;
      boot.expect = std::move(e);
    }
    return true;
  }

  // TOML keys are strings, so 0xF8 and 248 are two keys for one number: the
  // second is an error that names both, not a silent overwrite.
  bool once(std::map<std::uint64_t, std::string>& spelled, std::uint64_t number,
            const toml::key& key, const std::string& field, const char* what) {
    // emplace leaves an existing entry alone, so on a repeat it->second is still the first
    // spelling, and the message can quote both.
    const auto [it, fresh] = spelled.emplace(number, std::string(key.str()));
    if (fresh) return true;
    return reader_.fail(
        key.source(), field,
        std::string(what) + " given twice, as " + it->second + " and as " + std::string(key.str()));
  }

  // An absent table counts as success and leaves `out` untouched, so callers need no test of their
  // own. The casts to Key and Value rely on the caller choosing rules whose ranges fit those
  // types, such as kByteRule for an 8-bit value.
  template <typename Key, typename Value>
  bool number_map(const toml::table& t, const std::string& p, std::string_view key,
                  const NumberRule& key_spec, const NumberRule& value_spec,
                  std::map<Key, Value>& out) {
    const toml::node* node = t.get(key);
    if (node == nullptr) return true;
    const std::string field = join_field(p, key);
    if (!node->is_table())
      return reader_.fail(node->source(), field, "must be a table like { 0xF8 = 0xA5 }");
    std::map<std::uint64_t, std::string> spelled;
    for (const auto& [k, v] : *node->as_table()) {
      const std::string entry = field + "." + std::string(k.str());
      std::uint64_t at = 0, value = 0;
      if (!reader_.key_number(k, entry, key_spec, at) ||
          !reader_.as_uint(v, entry, value_spec, value) ||
          !once(spelled, at, k, entry, "the same key is"))
        return false;
      // Entries stored before a later one fails stay in `out`; this does no harm because load_root
      // then discards the whole scenario.
      out[static_cast<Key>(at)] = static_cast<Value>(value);
    }
    return true;
  }

  bool parse_expect(const toml::table& t, const std::string& p, Expectation& e) {
    if (!reader_.only_keys(t, p,
                           {"cmos", "ec_ram", "windows", "pcr", "smi_en", "interrupts",
                            "resume_notices", "no_breaches"}))
      return false;
    if (!number_map(t, p, "cmos", kCellRule, kByteRule, e.cmos) ||
        !number_map(t, p, "ec_ram", kEcRamRule, kByteRule, e.ec_ram) ||
        !number_map(t, p, "pcr", kPcrRule, kWord32Rule, e.pcr))
      return false;
    if (const toml::node* windows = t.get("windows")) {
      if (!windows->is_table()) {
        return reader_.fail(windows->source(), p + ".windows",
                            "must be a table like { io0 = 0x001C0241, memory = 0xFEFF0001 }");
      }
      // Checked before the loop, so the names stored below can only be from this list.
      if (!reader_.only_keys(*windows->as_table(), p + ".windows",
                             {"io0", "io1", "io2", "io3", "memory", "dmi_io0", "dmi_io1", "dmi_io2",
                              "dmi_io3", "dmi_memory"}))
        return false;
      for (const auto& [k, v] : *windows->as_table()) {
        std::uint64_t value = 0;
        if (!reader_.as_uint(v, p + ".windows." + std::string(k.str()), kWord32Rule, value))
          return false;
        // The keys here are names, not numbers, and TOML itself forbids a repeated key, so once()
        // is not needed.
        e.windows[std::string(k.str())] = static_cast<std::uint32_t>(value);
      }
    }
    std::optional<std::uint64_t> smi_en, notices;
    // These are plain bools and cannot show whether the key was there. Presence is tested
    // separately below, so "interrupts = false" becomes an expectation while an absent key sets
    // nothing.
    bool interrupts = false, no_breaches = true;
    if (!reader_.get_uint(t, p, "smi_en", kWord32Rule, smi_en) ||
        !reader_.get_uint(t, p, "resume_notices", kNoticesRule, notices) ||
        !reader_.get_bool(t, p, "interrupts", interrupts) ||
        !reader_.get_bool(t, p, "no_breaches", no_breaches))
      return false;
    if (smi_en) e.smi_en = static_cast<std::uint32_t>(*smi_en);
    if (t.get("interrupts")) e.interrupts = interrupts;
    if (t.get("no_breaches")) e.no_breaches = no_breaches;
    // Copied as an optional: no key means no expectation, which differs from expecting 0 notices.
    e.resume_notices = notices;
    return true;
  }

  TomlReader reader_;
  std::string base_dir_;
};

}  // namespace

std::optional<sim::CmosContents> load_cmos(const CmosSource& source, InputError& error) {
  switch (source.kind) {
    case CmosSource::Kind::Blank:
      return sim::CmosContents::blank();
    case CmosSource::Kind::Valid:
      return sim::CmosContents::valid_defaults();
    case CmosSource::Kind::File:
      // Only a file needs reading; the two built-in contents have returned already.
      break;
  }
  CmosFile file = read_cmos_file(source.path);
  // `error` is written only on failure, and the empty optional returned below is what tells the
  // caller to look at it.
  if (!file.contents) error = file.error;
  return file.contents;
}

std::optional<CmosSource> parse_cmos_source(const std::string& text, const std::string& base_dir) {
  // The two words are matched exactly and win over files of the same name; a file called "blank"
  // can be given as "./blank".
  if (text == "blank") return CmosSource{CmosSource::Kind::Blank, ""};
  if (text == "valid") return CmosSource{CmosSource::Kind::Valid, ""};
  std::filesystem::path path(text);
  // With base "cfg", "nvram.toml" becomes "cfg/nvram.toml". An absolute path is kept as it is, and
  // so is a relative one if the base is empty.
  if (path.is_relative() && !base_dir.empty()) path = std::filesystem::path(base_dir) / path;
  return CmosSource{CmosSource::Kind::File, path.string()};
}

LoadedScenario load_scenario(const std::string& path) { return ScenarioParser(path).load(); }

LoadedScenario load_scenario_text(std::string_view text, const std::string& path) {
  // The text comes from the caller, but `path` still matters: its directory is the base for
  // relative CMOS file names.
  return ScenarioParser(path).load_text(text);
}

}  // namespace tarvik::inputs
