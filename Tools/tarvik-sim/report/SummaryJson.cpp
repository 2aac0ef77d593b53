// The boot as JSON Lines: a header object, one object an access, and the
// summary; the fields are documented in docs/.
#include "report/SummaryJson.h"

#include "meaning/Annotate.h"

namespace tarvik::report {

Json boot_header_json(const models::BootInput& input, const inputs::BoardSettings& board) {
  Json j;
  j["type"] = "boot";
  j["boot"] = input.index;
  j["name"] = input.name;
  j["executor"] = input.executor;
  j["board"] = board.profile;
  j["runs_from"] = std::string(sim::to_string(input.runs_from));
  j["s3"] = input.variant.s3;
  j["request"] = input.variant.request;
  j["cut_after"] = input.variant.cut_after ? Json(*input.variant.cut_after) : Json(nullptr);
  std::string cmos;
  for (unsigned cell = 0xE0; cell < 0x100; ++cell)
    (cmos += (cell == 0xE0 ? "" : " ")) += sim::hex(input.cmos_before.bytes[cell], 2).substr(2);
  j["cmos_before"] = cmos;
  return j;
}

Json access_json(const sim::Access& a, const std::string& meaning) {
  Json j;
  j["type"] = "access";
  j["seq"] = a.seq;
  j["space"] = std::string(sim::to_string(a.space));
  j["dir"] = a.dir == sim::Dir::Read ? "read" : a.dir == sim::Dir::Write ? "write" : "event";
  j["width"] = a.width;
  j["address"] =
      sim::is_bus(a) ? Json(sim::hex(a.address, a.space == sim::Space::Io ? 4 : 8)) : Json(nullptr);
  j["value"] = sim::hex(a.value, a.width == 0 ? 8 : a.width / 4);
  j["device"] = a.device;
  j["reg"] = a.reg;
  j["dropped"] = a.dropped;
  j["meaning"] = meaning;
  return j;
}

Json summary_json(const models::Summary& s) {
  auto change = [](const models::Summary::Change& c, const char* key, int digits,
                   int value_digits) {
    Json j;
    j[key] = sim::hex(c.address, digits);
    j["before"] = sim::hex(c.before, value_digits);
    j["after"] = sim::hex(c.after, value_digits);
    return j;
  };
  Json j;
  j["type"] = "summary";
  j["boot"] = s.input.index;
  j["board"] = {{"pch_device_id", sim::hex(s.device_id, 4)},
                {"pch", s.variant},
                {"s3_by_registers", s.s3_by_registers},
                {"dmi_locked", s.dmi_locked}};
  j["decoded"] = {{"lpc_bridge", s.decoded.device_id},
                  {"pm", s.decoded.pm},
                  {"dmi", s.decoded.dmi},
                  {"cmos", s.decoded.cmos},
                  {"ec", s.decoded.ec},
                  {"board_controller", s.decoded.board_ctl}};
  j["accesses"] = s.accesses;
  j["events"] = s.events;
  j["dropped_writes"] = s.dropped_writes;

  Json windows = Json::array();
  for (unsigned i = 0; i < 4; ++i) {
    const auto& w = s.io_windows[i];
    windows.push_back({{"slot", i},
                       {"before", sim::hex(w.before, 8)},
                       {"value", sim::hex(w.after, 8)},
                       {"dmi_mirror", sim::hex(w.mirror, 8)},
                       {"decoded", meaning::decode_gen_io(w.after)}});
  }
  j["lpc"] = {{"io_windows", windows},
              {"memory_window",
               {{"before", sim::hex(s.memory_window.before, 8)},
                {"value", sim::hex(s.memory_window.after, 8)},
                {"dmi_mirror", sim::hex(s.memory_window.mirror, 8)},
                {"decoded", meaning::decode_gen_mem(s.memory_window.after)}}}};

  std::string bytes;
  for (unsigned cell = 0xE0; cell < 0x100; ++cell)
    (bytes += (cell == 0xE0 ? "" : " ")) += sim::hex(s.cmos.bytes[cell], 2).substr(2);
  Json fields = Json::array();
  for (const auto& f : s.cmos_fields) {
    fields.push_back({{"name", f.name},
                      {"byte", sim::hex(f.byte, 2)},
                      {"shift", f.shift},
                      {"width", f.width},
                      {"value", f.value},
                      {"default", f.default_value}});
  }
  Json cmos_changed = Json::array();
  for (const auto& c : s.cmos_changes) cmos_changed.push_back(change(c, "cell", 2, 2));
  j["cmos"] = {{"signature_valid", s.cmos.bytes[0xF8] == 0xA5},
               {"request", models::request_name(s.request)},
               {"bytes", bytes},
               {"fields", fields},
               {"changed", cmos_changed}};

  Json commands = Json::array();
  for (const auto& c : s.ec_commands) {
    Json data = Json::array();
    for (std::uint8_t d : c.data) data.push_back(sim::hex(d, 2));
    commands.push_back({{"command", sim::hex(c.command, 2)},
                        {"data", data},
                        {"complete", c.complete},
                        {"abandoned", c.abandoned},
                        {"known", c.known}});
  }
  Json ram = Json::array();
  for (const auto& c : s.ec_ram_changes) ram.push_back(change(c, "address", 4, 2));
  j["ec"] = {
      {"commands", commands},
      {"ram_changed", ram},
      {"status_reads", s.ec_status_reads},
      {"ram_write_guarded", s.ec_ram_write_bytes == 0 ? Json(nullptr) : Json(s.ec_ram_guarded)}};

  Json ldn;
  for (unsigned i = 0; i < models::kBoardCtlRegs.size(); ++i)
    ldn[sim::hex(models::kBoardCtlRegs[i], 2)] = sim::hex(s.board_ctl_regs[i], 2);
  j["board_controller"] = {{"selected_device", sim::hex(s.board_ctl_device, 2)}, {"ldn_0x0F", ldn}};

  Json gpio = Json::array();
  for (const auto& g : s.gpio_smi) gpio.push_back(change(g, "address", 8, 8));
  j["gpio_smi"] = gpio;
  j["smi_en"] = {{"before", sim::hex(s.smi_en_before, 8)}, {"after", sim::hex(s.smi_en_after, 8)}};
  j["interrupts"] = {{"before", s.interrupts_before}, {"after", s.interrupts_after}};

  Json callbacks = Json::array();
  for (auto st : s.callback_statuses) callbacks.push_back(inputs::status_name(st));
  Json services = Json::array();
  for (const auto& svc : s.services)
    services.push_back(
        {{"seq", svc.seq}, {"service", svc.name}, {"status", inputs::status_name(svc.status)}});
  j["statuses"] = {
      {"entry", s.entry_status ? Json(inputs::status_name(*s.entry_status)) : Json(nullptr)},
      {"callbacks", callbacks},
      {"services", services}};

  Json breaches = Json::array();
  for (const auto& b : s.breaches)
    breaches.push_back({{"seq", b.seq}, {"kind", b.kind}, {"detail", b.detail}});
  j["breaches"] = breaches;
  Json events = Json::array();
  for (const auto& e : s.board_events)
    events.push_back({{"seq", e.seq}, {"kind", e.kind}, {"detail", e.detail}});
  j["board_events"] = events;
  j["faults"] = s.faults;
  return j;
}

}  // namespace tarvik::report
