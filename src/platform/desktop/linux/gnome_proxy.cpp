// GNOME's proxy settings (org.gnome.system.proxy) through GSettings, mapped
// to the three values of platform/system_proxy.h and back.
//
// GSettings ends the process when it is asked for a schema or a key that
// does not exist, so every schema is looked up and every key checked for its
// type before the first GSettings object is made; anything unexpected makes
// the settings not settable instead.

#include "platform/desktop/linux/gnome_proxy.h"

#include <gio/gio.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brisvane::platform {

namespace {

constexpr const char* PROXY_SCHEMA = "org.gnome.system.proxy";
// The schemes the server text carries, in the order of its entries.
constexpr std::array<const char*, 3> SCHEMES = {"http", "https", "socks"};
constexpr std::array<const char*, 3> MODES = {"none", "manual", "auto"};  // by the value of "enable"

struct Unref {
  void operator()(GSettings* settings) const { g_object_unref(settings); }
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
  void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
  void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

Owned<GVariant> sunk(GVariant* value) {
  return Owned<GVariant>(g_variant_ref_sink(value));
}

// GSettings objects deliver their change notices to the main context that
// was the thread's default when they were made. A context of our own, drained
// before it goes, keeps those notices from piling up in a context that
// nobody runs (a command line, a worker thread).
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

 private:
  GMainContext* context_;
};

// The key when the schema has it with exactly this type.
Owned<GSettingsSchemaKey> typed_key(GSettingsSchema* schema, const char* name, const char* type) {
  if (schema == nullptr || g_settings_schema_has_key(schema, name) == FALSE) {
    return nullptr;
  }
  Owned<GSettingsSchemaKey> key(g_settings_schema_get_key(schema, name));
  if (g_variant_type_equal(g_settings_schema_key_get_value_type(key.get()), G_VARIANT_TYPE(type)) == FALSE) {
    return nullptr;
  }
  return key;
}

bool accepts(GSettingsSchemaKey* key, GVariant* value) {
  const Owned<GVariant> held = sunk(value);
  return g_settings_schema_key_range_check(key, held.get()) != FALSE;
}

struct Endpoint {
  std::string host;
  int port = 0;
};

// What one scheme's entry of a server text says; no value: its default.
struct EndpointWrite {
  std::optional<std::string> host;
  std::optional<int> port;
};

// One key to write: its new value, or none to take back its default.
struct Change {
  GSettings* settings = nullptr;
  const char* key = nullptr;
  Owned<GVariant> value;
};

std::vector<std::string_view> server_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool boundary = i == text.size() || text[i] == ';' || text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                          text[i] == '\n' || text[i] == '\v' || text[i] == '\f';
    if (boundary) {
      if (i > start) {
        entries.push_back(text.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return entries;
}

std::optional<int> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? std::optional<int>(value) : std::nullopt;
}

std::array<EndpointWrite, SCHEMES.size()> parse_server(std::string_view text) {
  std::array<EndpointWrite, SCHEMES.size()> out;
  for (std::string_view entry : server_entries(text)) {
    std::string_view rest = entry;
    std::optional<std::size_t> only;
    if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      const std::string_view scheme = entry.substr(0, eq);
      rest = entry.substr(eq + 1);
      for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
        if (scheme == SCHEMES[i]) {
          only = i;
        }
      }
      if (!only) {
        continue;  // ftp= and the like: not ours to write
      }
    }
    const std::size_t colon = rest.rfind(':');
    EndpointWrite endpoint;
    endpoint.host = std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      endpoint.port = port_number(rest.substr(colon + 1));
    }
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      if (!only || *only == i) {
        out[i] = endpoint;
      }
    }
  }
  return out;
}

std::vector<std::string> split_bypass(std::string_view text) {
  std::vector<std::string> entries;
  if (text.empty()) {
    return entries;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t semicolon = text.find(';', start);
    entries.emplace_back(text.substr(start, semicolon - start));
    if (semicolon == std::string_view::npos) {
      return entries;
    }
    start = semicolon + 1;
  }
}

bool is_octet(std::string_view text) {
  const std::optional<int> value = text.size() <= 3 ? port_number(text) : std::nullopt;
  return value && *value <= 255;
}

// "10.*" -> "10.0.0.0/8", "192.168.*" -> "192.168.0.0/16", "10.1.2.*" ->
// "10.1.2.0/24"; no value for anything else.
std::optional<std::string> wildcard_range(std::string_view entry) {
  if (entry.size() < 3 || entry.substr(entry.size() - 2) != ".*") {
    return std::nullopt;
  }
  const std::string_view prefix = entry.substr(0, entry.size() - 2);
  std::vector<std::string_view> octets;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = prefix.find('.', start);
    octets.push_back(prefix.substr(start, dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (octets.size() > 3) {
    return std::nullopt;
  }
  std::string out;
  for (std::string_view octet : octets) {
    if (!is_octet(octet)) {
      return std::nullopt;
    }
    out.append(octet).push_back('.');
  }
  for (std::size_t i = octets.size(); i < 4; ++i) {
    out += "0.";
  }
  out.pop_back();
  return out + "/" + std::to_string(octets.size() * 8);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

class GnomeProxySettings final : public ProxySettings {
 public:
  explicit GnomeProxySettings(Owned<GSettingsSchemaSource> source) : source_(std::move(source)) {
    if (source_ == nullptr) {
      return;
    }
    proxy_.reset(g_settings_schema_source_lookup(source_.get(), PROXY_SCHEMA, TRUE));
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      const std::string id = std::string(PROXY_SCHEMA) + "." + SCHEMES[i];
      schemes_[i].reset(g_settings_schema_source_lookup(source_.get(), id.c_str(), TRUE));
    }
    settable_ = keys_known();
  }

  [[nodiscard]] bool settable() const override { return settable_; }

  [[nodiscard]] ProxyValues read() override {
    ProxyValues values;
    if (!settable_) {
      return values;
    }
    const PrivateContext context;
    const Owned<GSettings> proxy(g_settings_new_full(proxy_.get(), nullptr, nullptr));
    const std::string mode = string_value(proxy.get(), "mode");
    for (std::size_t i = 0; i < MODES.size(); ++i) {
      if (mode == MODES[i]) {
        values.enable = static_cast<std::uint32_t>(i);
      }
    }
    std::array<Endpoint, SCHEMES.size()> endpoints;
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      const Owned<GSettings> scheme(g_settings_new_full(schemes_[i].get(), nullptr, nullptr));
      endpoints[i].host = string_value(scheme.get(), "host");
      endpoints[i].port = int_value(scheme.get(), "port");
    }
    values.server = server_text(endpoints);
    gchar** hosts = g_settings_get_strv(proxy.get(), "ignore-hosts");
    for (gchar** host = hosts; *host != nullptr; ++host) {
      if (host != hosts) {
        values.bypass += ';';
      }
      values.bypass += *host;
    }
    g_strfreev(hosts);
    return values;
  }

  void write(const ProxyValues& values) override {
    if (!settable_) {
      throw std::system_error(ENOTSUP, std::generic_category(), "нет настроек прокси GNOME (org.gnome.system.proxy)");
    }
    const PrivateContext context;
    const Owned<GSettings> proxy(g_settings_new_full(proxy_.get(), nullptr, nullptr));
    std::array<Owned<GSettings>, SCHEMES.size()> schemes;
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      schemes[i].reset(g_settings_new_full(schemes_[i].get(), nullptr, nullptr));
    }
    // Checked before anything is written, so that a locked key leaves the
    // settings as they were rather than half changed.
    require_writable(proxy.get(), "mode");
    require_writable(proxy.get(), "ignore-hosts");
    for (const Owned<GSettings>& scheme : schemes) {
      require_writable(scheme.get(), "host");
      require_writable(scheme.get(), "port");
    }

    const char* mode = values.enable < MODES.size() ? MODES[values.enable] : MODES[0];
    const std::array<EndpointWrite, SCHEMES.size()> endpoints = parse_server(values.server);
    const std::vector<std::string> bypass = split_bypass(values.bypass);
    std::vector<const gchar*> hosts;
    hosts.reserve(bypass.size() + 1);
    for (const std::string& host : bypass) {
      hosts.push_back(host.c_str());
    }
    hosts.push_back(nullptr);

    std::vector<Change> changes;
    changes.push_back({proxy.get(), "ignore-hosts", sunk(g_variant_new_strv(hosts.data(), -1))});
    changes.push_back({proxy.get(), "mode", sunk(g_variant_new_string(mode))});
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      const EndpointWrite& endpoint = endpoints[i];
      changes.push_back(
          {schemes[i].get(), "host", endpoint.host ? sunk(g_variant_new_string(endpoint.host->c_str())) : nullptr});
      changes.push_back(
          {schemes[i].get(), "port", endpoint.port ? sunk(g_variant_new_int32(*endpoint.port)) : nullptr});
    }

    // Each object's changes reach the settings as one; programs watching
    // them never see the manual mode with the hosts of before, since the
    // hosts change first when it goes on and last when it goes off.
    g_settings_delay(proxy.get());
    for (const Owned<GSettings>& scheme : schemes) {
      g_settings_delay(scheme.get());
    }
    for (const Change& change : changes) {
      if (change.value == nullptr) {
        g_settings_reset(change.settings, change.key);
      } else if (g_settings_set_value(change.settings, change.key, change.value.get()) == FALSE) {
        throw std::system_error(EINVAL, std::generic_category(),
                                std::string("GNOME не принял настройку прокси: ") + change.key);
      }
    }
    if (values.enable != 1) {
      g_settings_apply(proxy.get());
    }
    for (const Owned<GSettings>& scheme : schemes) {
      g_settings_apply(scheme.get());
    }
    if (values.enable == 1) {
      g_settings_apply(proxy.get());
    }
    g_settings_sync();

    // dconf stores the change later, through its service on the session bus,
    // and drops it when that fails (no bus, say): only reading the values
    // back tells whether they were kept.
    for (const Change& change : changes) {
      const Owned<GVariant> now(g_settings_get_value(change.settings, change.key));
      const Owned<GVariant> wanted(change.value != nullptr ? g_variant_ref(change.value.get())
                                                           : g_settings_get_default_value(change.settings, change.key));
      if (wanted == nullptr || g_variant_equal(now.get(), wanted.get()) == FALSE) {
        throw std::system_error(EIO, std::generic_category(),
                                std::string("GNOME не сохранил настройку прокси: ") + change.key);
      }
    }
  }

  [[nodiscard]] std::string bypass_list(std::string_view windows_form) const override {
    std::vector<std::string> out;
    const auto add = [&out](std::string entry) {
      for (const std::string& present : out) {
        if (present == entry) {
          return;
        }
      }
      out.push_back(std::move(entry));
    };
    for (const std::string& raw : split_bypass(windows_form)) {
      const std::string entry = trimmed(raw);
      if (entry.empty() || same_text_ignoring_case(entry, "<local>")) {
        continue;
      }
      if (const std::optional<std::string> range = wildcard_range(entry)) {
        add(*range);
        if (*range == "127.0.0.0/8") {
          add("::1");
        }
      } else {
        add(entry);
      }
    }
    std::string joined;
    for (const std::string& entry : out) {
      if (!joined.empty()) {
        joined += ';';
      }
      joined += entry;
    }
    return joined;
  }

 private:
  bool keys_known() {
    if (proxy_ == nullptr) {
      return false;
    }
    const Owned<GSettingsSchemaKey> mode = typed_key(proxy_.get(), "mode", "s");
    if (mode == nullptr || typed_key(proxy_.get(), "ignore-hosts", "as") == nullptr) {
      return false;
    }
    for (const char* name : MODES) {
      if (!accepts(mode.get(), g_variant_new_string(name))) {
        return false;
      }
    }
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      const Owned<GSettingsSchemaKey> port = typed_key(schemes_[i].get(), "port", "i");
      if (port == nullptr || typed_key(schemes_[i].get(), "host", "s") == nullptr ||
          !accepts(port.get(), g_variant_new_int32(0)) || !accepts(port.get(), g_variant_new_int32(65535))) {
        return false;
      }
      const Owned<GVariant> fallback(g_settings_schema_key_get_default_value(port.get()));
      default_ports_[i] = g_variant_get_int32(fallback.get());
    }
    return true;
  }

  static std::string string_value(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out(value);
    g_free(value);
    return out;
  }

  static int int_value(GSettings* settings, const char* key) { return g_settings_get_int(settings, key); }

  static void require_writable(GSettings* settings, const char* key) {
    if (g_settings_is_writable(settings, key) == FALSE) {
      throw std::system_error(EACCES, std::generic_category(),
                              std::string("настройка прокси GNOME закрыта для записи: ") + key);
    }
  }

  [[nodiscard]] std::string server_text(const std::array<Endpoint, SCHEMES.size()>& endpoints) const {
    const auto entry = [](const Endpoint& endpoint) { return endpoint.host + ":" + std::to_string(endpoint.port); };
    if (!endpoints[0].host.empty() && endpoints[0].host == endpoints[1].host &&
        endpoints[0].host == endpoints[2].host && endpoints[0].port == endpoints[1].port &&
        endpoints[0].port == endpoints[2].port) {
      return entry(endpoints[0]);
    }
    std::string text;
    for (std::size_t i = 0; i < SCHEMES.size(); ++i) {
      if (endpoints[i].host.empty() && endpoints[i].port == default_ports_[i]) {
        continue;
      }
      if (!text.empty()) {
        text += ';';
      }
      text += std::string(SCHEMES[i]) + "=" + entry(endpoints[i]);
    }
    return text;
  }

  Owned<GSettingsSchemaSource> source_;
  Owned<GSettingsSchema> proxy_;
  std::array<Owned<GSettingsSchema>, SCHEMES.size()> schemes_;
  std::array<int, SCHEMES.size()> default_ports_{};
  bool settable_ = false;
};

}  // namespace

std::unique_ptr<ProxySettings> gnome_proxy_settings(const std::filesystem::path& schema_dir) {
  GError* error = nullptr;
  Owned<GSettingsSchemaSource> source(
      g_settings_schema_source_new_from_directory(schema_dir.c_str(), nullptr, FALSE, &error));
  if (error != nullptr) {
    g_error_free(error);  // no schemas there: not settable
  }
  return std::make_unique<GnomeProxySettings>(std::move(source));
}

std::unique_ptr<ProxySettings> desktop_proxy_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // none when no schema is installed
  return std::make_unique<GnomeProxySettings>(
      Owned<GSettingsSchemaSource>(source != nullptr ? g_settings_schema_source_ref(source) : nullptr));
}

}  // namespace brisvane::platform
