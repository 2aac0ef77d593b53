// The one place libsigrok is used. It is opened with dlopen on the first
// session file, so that nothing else pays for loading it and its
// dependencies (glib, libusb, libftdi, ...), and a machine without it gets a
// message instead of a loader error. Its header is used for the types only.
#include <dlfcn.h>
#include <libsigrok/libsigrok.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "lpc/Readers.h"

namespace tarvik::lpc {

namespace {

constexpr const char* kLibrary = "libsigrok.so.4";

struct Api {
  decltype(&sr_init) init = nullptr;
  decltype(&sr_exit) exit = nullptr;
  decltype(&sr_log_loglevel_set) log_loglevel_set = nullptr;
  decltype(&sr_log_callback_set) log_callback_set = nullptr;
  decltype(&sr_log_callback_set_default) log_callback_set_default = nullptr;
  decltype(&sr_session_load) session_load = nullptr;
  decltype(&sr_session_destroy) session_destroy = nullptr;
  decltype(&sr_session_dev_list) session_dev_list = nullptr;
  decltype(&sr_session_datafeed_callback_add) datafeed_callback_add = nullptr;
  decltype(&sr_session_start) session_start = nullptr;
  decltype(&sr_session_run) session_run = nullptr;
  decltype(&sr_session_stop) session_stop = nullptr;
  decltype(&sr_dev_inst_channels_get) dev_inst_channels_get = nullptr;
  decltype(&sr_dev_inst_driver_get) dev_inst_driver_get = nullptr;
  decltype(&sr_dev_close) dev_close = nullptr;
  decltype(&sr_config_get) config_get = nullptr;
  decltype(&sr_strerror) strerror = nullptr;
  // glib, which libsigrok brings along.
  decltype(&g_variant_get_uint64) variant_get_uint64 = nullptr;
  decltype(&g_variant_unref) variant_unref = nullptr;
  decltype(&g_slist_free) slist_free = nullptr;
};

template <typename F>
bool resolve(void* handle, const char* symbol, F& out, std::string& why) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  if (!out && why.empty()) why = std::string(kLibrary) + " has no " + symbol;
  return out != nullptr;
}

// Loaded once and kept: a process reads few files, and unloading glib is
// not safe.
const Api* load_api(std::string& why) {
  static Api api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      failure = std::string("reading a session file needs libsigrok, which cannot be loaded (") +
                (e ? e : kLibrary) + "); install libsigrok4 (scripts/deps.sh)";
      return;
    }
    std::string w;
    bool ok = resolve(h, "sr_init", api.init, w);
    ok = resolve(h, "sr_exit", api.exit, w) && ok;
    ok = resolve(h, "sr_log_loglevel_set", api.log_loglevel_set, w) && ok;
    ok = resolve(h, "sr_log_callback_set", api.log_callback_set, w) && ok;
    ok = resolve(h, "sr_log_callback_set_default", api.log_callback_set_default, w) && ok;
    ok = resolve(h, "sr_session_load", api.session_load, w) && ok;
    ok = resolve(h, "sr_session_destroy", api.session_destroy, w) && ok;
    ok = resolve(h, "sr_session_dev_list", api.session_dev_list, w) && ok;
    ok = resolve(h, "sr_session_datafeed_callback_add", api.datafeed_callback_add, w) && ok;
    ok = resolve(h, "sr_session_start", api.session_start, w) && ok;
    ok = resolve(h, "sr_session_run", api.session_run, w) && ok;
    ok = resolve(h, "sr_session_stop", api.session_stop, w) && ok;
    ok = resolve(h, "sr_dev_inst_channels_get", api.dev_inst_channels_get, w) && ok;
    ok = resolve(h, "sr_dev_inst_driver_get", api.dev_inst_driver_get, w) && ok;
    ok = resolve(h, "sr_config_get", api.config_get, w) && ok;
    ok = resolve(h, "sr_dev_close", api.dev_close, w) && ok;
    ok = resolve(h, "sr_strerror", api.strerror, w) && ok;
    ok = resolve(h, "g_variant_get_uint64", api.variant_get_uint64, w) && ok;
    ok = resolve(h, "g_variant_unref", api.variant_unref, w) && ok;
    ok = resolve(h, "g_slist_free", api.slist_free, w) && ok;
    if (!ok) failure = w;
  });
  why = failure;
  return failure.empty() ? &api : nullptr;
}

// What one read carries through libsigrok's callbacks.
struct Feed {
  const Api* api = nullptr;
  sr_session* session = nullptr;
  sr_dev_inst* device = nullptr;
  SampleSink* sink = nullptr;
  unsigned unitsize = 0;
  std::uint64_t bytes = 0;
  bool stopped = false;
  std::string problem;  // ours, found in a packet
  std::string logged;   // libsigrok's first error message
  std::exception_ptr thrown;
};

int on_log(void* data, int level, const char* format, va_list args) {
  auto* feed = static_cast<Feed*>(data);
  if (level <= SR_LOG_ERR && feed->logged.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    feed->logged = text;
  }
  return SR_OK;
}

void on_packet(const sr_dev_inst* /*device*/, const sr_datafeed_packet* packet, void* data) {
  auto* feed = static_cast<Feed*>(data);
  if (feed->stopped || packet->type != SR_DF_LOGIC) return;
  const auto* logic = static_cast<const sr_datafeed_logic*>(packet->payload);
  auto stop = [&] {
    feed->stopped = true;
    feed->api->session_stop(feed->session);
  };
  if (logic->unitsize != feed->unitsize || logic->length % feed->unitsize != 0) {
    feed->problem = "libsigrok handed over " + std::to_string(logic->length) + " bytes of " +
                    std::to_string(logic->unitsize) + "-byte samples; the metadata says " +
                    std::to_string(feed->unitsize);
    stop();
    return;
  }
  try {
    const bool more = feed->sink->samples(static_cast<const std::uint8_t*>(logic->data),
                                          logic->length / feed->unitsize);
    feed->bytes += logic->length;
    if (!more) stop();
  } catch (...) {
    // Nothing may unwind through libsigrok's C frames.
    feed->thrown = std::current_exception();
    stop();
  }
}

}  // namespace

bool read_session_with_libsigrok(const std::string& path, const SessionFacts& facts,
                                 SampleSink& sink, RecordingError& error) {
  error = {};
  std::string why;
  const Api* api = load_api(why);
  if (!api) {
    error = {path, why};
    return false;
  }
  Feed feed;
  feed.api = api;
  feed.sink = &sink;
  feed.unitsize = facts.unitsize;

  sr_context* ctx = nullptr;
  api->log_loglevel_set(SR_LOG_ERR);
  api->log_callback_set(on_log, &feed);
  struct Cleanup {
    const Api* api;
    sr_context*& ctx;
    Feed& feed;
    ~Cleanup() {
      // sr_session_load opened the file's device; destroying the session
      // leaves it open.
      if (feed.device) api->dev_close(feed.device);
      if (feed.session) api->session_destroy(feed.session);
      if (ctx) api->exit(ctx);
      api->log_callback_set_default();
    }
  } cleanup{api, ctx, feed};

  auto failed = [&](const std::string& what, int code) {
    error = {path, what + ": " + api->strerror(code) +
                       (feed.logged.empty() ? "" : " (libsigrok: " + feed.logged + ")")};
    return false;
  };
  if (const int rc = api->init(&ctx); rc != SR_OK) return failed("libsigrok did not start", rc);
  if (const int rc = api->session_load(ctx, path.c_str(), &feed.session); rc != SR_OK)
    return failed("libsigrok cannot load it", rc);

  GSList* devices = nullptr;
  if (const int rc = api->session_dev_list(feed.session, &devices); rc != SR_OK || !devices)
    return failed("libsigrok finds no device in it", rc == SR_OK ? SR_ERR : rc);
  auto* device = static_cast<sr_dev_inst*>(devices->data);
  api->slist_free(devices);
  feed.device = device;

  StreamInfo info;
  info.unitsize = facts.unitsize;
  info.source = path;
  for (GSList* l = api->dev_inst_channels_get(device); l; l = l->next) {
    const auto* ch = static_cast<const sr_channel*>(l->data);
    if (ch->type != SR_CHANNEL_LOGIC || ch->index < 0) continue;
    const auto index = static_cast<std::size_t>(ch->index);
    if (index >= facts.unitsize * 8) continue;
    if (info.channels.size() <= index) info.channels.resize(index + 1);
    info.channels[index] = ch->name ? ch->name : "";
  }
  for (std::size_t bit = 0; bit < info.channels.size(); ++bit)
    if (info.channels[bit].empty()) info.channels[bit] = std::to_string(bit);

  GVariant* rate = nullptr;
  if (const int rc = api->config_get(api->dev_inst_driver_get(device), device, nullptr,
                                     SR_CONF_SAMPLERATE, &rate);
      rc != SR_OK || !rate)
    return failed("libsigrok gives no sample rate", rc == SR_OK ? SR_ERR : rc);
  info.samplerate_hz = api->variant_get_uint64(rate);
  api->variant_unref(rate);
  if (info.samplerate_hz != facts.samplerate_hz) {
    error = {path, "libsigrok reads a sample rate of " + std::to_string(info.samplerate_hz) +
                       " Hz where the metadata says " + std::to_string(facts.samplerate_hz)};
    return false;
  }

  if (!sink.begin(info)) return true;
  if (const int rc = api->datafeed_callback_add(feed.session, on_packet, &feed); rc != SR_OK)
    return failed("libsigrok refused the data callback", rc);
  if (const int rc = api->session_start(feed.session); rc != SR_OK)
    return failed("libsigrok cannot start reading it", rc);
  const int run = api->session_run(feed.session);
  if (!feed.stopped) api->session_stop(feed.session);
  if (feed.thrown) std::rethrow_exception(feed.thrown);
  if (!feed.problem.empty()) {
    error = {path, feed.problem};
    return false;
  }
  if (feed.stopped) return true;
  if (run != SR_OK) return failed("libsigrok broke off reading it", run);
  if (!feed.logged.empty() || feed.bytes != facts.sample_bytes) {
    error = {path, "libsigrok handed over " + std::to_string(feed.bytes) + " of the " +
                       std::to_string(facts.sample_bytes) + " sample bytes its zip directory " +
                       "gives" + (feed.logged.empty() ? "" : " (libsigrok: " + feed.logged + ")")};
    return false;
  }
  sink.end();
  return true;
}

}  // namespace tarvik::lpc
