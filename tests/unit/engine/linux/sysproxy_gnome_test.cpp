// The system proxy over GNOME's settings through GSettings, on GSettings' memory backend:
// the desktop's own settings (dconf) are never read or written here.

#include "platform/desktop/linux/gnome_proxy.h"

#include "core/errors.h"
#include "engine/sysproxy.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace brisvane::platform {
namespace {

namespace fs = std::filesystem;

// Chosen before main, so before GIO picks its default backend once for the process.
const bool memory_backend_chosen = [] { return ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

const fs::path SYSTEM_SCHEMAS = "/usr/share/glib-2.0/schemas";
const char* const PROXY = "org.gnome.system.proxy";
// The ftp schema is listed although switching the proxy on must not touch it: a stray write there
// then shows up when dumps are compared.
const std::vector<std::string> ALL_SCHEMAS = {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                                              "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp",
                                              "org.gnome.system.proxy.socks"};

// Drops the one reference a SettingsPtr owns. unique_ptr does not call its deleter for null, so
// the empty pointer that open() returns on failure needs no check here.
struct SettingsUnref {
  void operator()(GSettings* settings) const { g_object_unref(settings); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsUnref>;

// The raw keys of a schema folder, as GNOME's own tools see them.
class RawSettings {
 public:
  explicit RawSettings(const fs::path& dir) {
    GError* error = nullptr;
    // No parent source is given, so lookups see the schemas of this folder alone and never fall
    // back to the installed ones.
    source_ = g_settings_schema_source_new_from_directory(dir.c_str(), nullptr, FALSE, &error);
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and source_ stays null.
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~RawSettings() {
    if (source_ != nullptr) {
      g_settings_schema_source_unref(source_);
    }
  }
  // The object owns one reference to the source and the destructor drops it; a copy would drop it
  // a second time.
  RawSettings(const RawSettings&) = delete;
  RawSettings& operator=(const RawSettings&) = delete;

  // Opens one schema by its id. The lookup comes first because g_settings_new() ends the whole
  // program on an unknown id, while here the test just fails with a message.
  [[nodiscard]] SettingsPtr open(const std::string& id) const {
    GSettingsSchema* schema = g_settings_schema_source_lookup(source_, id.c_str(), FALSE);
    if (schema == nullptr) {
      ADD_FAILURE() << "no schema " << id;
      return nullptr;
    }
    // The null backend means the process's default one, which the fixture has checked to be the
    // memory backend, and the null path means the schema's own. The settings object takes its own
    // reference to the schema, so the local one is dropped next.
    SettingsPtr settings(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    return settings;
  }

  // `text` in GVariant's text form, of the key's own type.
  void set(const std::string& id, const char* key, const std::string& text) const {
    const SettingsPtr settings = open(id);
    GSettingsSchema* schema = nullptr;
    // The property is handed out as a new reference, which is why the schema is released below.
    g_object_get(settings.get(), "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key);
    GError* error = nullptr;
    // Passing the key's type lets plain literals take it: 3128 becomes the integer type the port
    // key declares, and a literal that does not fit sets the error instead of storing something
    // else.
    GVariant* value =
        g_variant_parse(g_settings_schema_key_get_value_type(schema_key), text.c_str(), nullptr, nullptr, &error);
    g_settings_schema_key_unref(schema_key);
    g_settings_schema_unref(schema);
    // The streamed message is evaluated only when the assertion fails, so a null error is not
    // dereferenced. ASSERT leaves just this method; the calling test carries on.
    ASSERT_EQ(error, nullptr) << text << ": " << error->message;
    // Writing is refused, with a false result, for a key that is not writable.
    ASSERT_TRUE(g_settings_set_value(settings.get(), key, value)) << id << " " << key;
  }

  // Every key of the proxy schemas in GVariant's text form, and whether the
  // user set it.
  [[nodiscard]] std::map<std::string, std::string> dump() const {
    std::map<std::string, std::string> out;
    for (const std::string& id : ALL_SCHEMAS) {
      const SettingsPtr settings = open(id);
      GSettingsSchema* schema = nullptr;
      g_object_get(settings.get(), "settings-schema", &schema, nullptr);
      gchar** keys = g_settings_schema_list_keys(schema);
      for (gchar** key = keys; *key != nullptr; ++key) {
        // A key without a stored value yields its schema's default, so the map holds the values in
        // effect.
        GVariant* value = g_settings_get_value(settings.get(), *key);
        // FALSE leaves out type annotations: a port prints as 12080 and a mode as 'manual' with
        // its quotes, the form the expected values are written in. The text is copied into the map
        // before it is freed.
        gchar* text = g_variant_print(value, FALSE);
        out[id + "/" + *key] = text;
        g_free(text);
        g_variant_unref(value);
      }
      g_strfreev(keys);
      g_settings_schema_unref(schema);
    }
    return out;
  }

  // The memory backend keeps its values for the life of the process, so what one test or case
  // stores would be read by the next unless every key is put back to its default.
  void reset_all() const {
    for (const std::string& id : ALL_SCHEMAS) {
      const SettingsPtr settings = open(id);
      GSettingsSchema* schema = nullptr;
      g_object_get(settings.get(), "settings-schema", &schema, nullptr);
      gchar** keys = g_settings_schema_list_keys(schema);
      for (gchar** key = keys; *key != nullptr; ++key) {
        g_settings_reset(settings.get(), *key);
      }
      g_strfreev(keys);
      g_settings_schema_unref(schema);
    }
  }

 private:
  GSettingsSchemaSource* source_ = nullptr;
};

std::string backend_type() {
  return G_OBJECT_TYPE_NAME(g_settings_backend_get_default());
}

// Compiles the given schema files into `dir`.
void compile_schemas(const fs::path& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, xml] : files) {
    // The unnamed stream closes at the end of the statement, so the compiler run below reads
    // complete files.
    std::ofstream(dir / name) << xml;
  }
  const testing::ProgramRun run = testing::run_program("/usr/bin/glib-compile-schemas", {dir.string()});
  // The compiled result lands in the same folder, where a schema source looks for it. A failed
  // compile is reported with the tool's own error output.
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// Gives each test the installed GNOME schemas with all proxy keys at their defaults. The check of
// the backend has to come before the reset: on the desktop's own backend, the reset alone would
// already wipe the user's proxy settings.
class GnomeProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_backend_chosen);
    // Anything but the memory backend would be the desktop's own settings.
    if (backend_type() != "GMemorySettingsBackend") {
      // Ending the process, rather than failing one test, keeps the other tests of the program
      // from running against the real settings too.
      std::fprintf(stderr, "GSettings backend is %s, not memory: stopping\n", backend_type().c_str());
      std::abort();
    }
    ASSERT_TRUE(fs::exists(SYSTEM_SCHEMAS / "org.gnome.system.proxy.gschema.xml"))
        << "gsettings-desktop-schemas is missing (scripts/install-deps.sh installs it)";
    raw_.reset_all();
  }

  RawSettings raw_{SYSTEM_SCHEMAS};
};

const std::string TRANSLATED_DEFAULT_BYPASS =
    "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/16', '172.17.0.0/16', '172.18.0.0/16', "
    "'172.19.0.0/16', '172.20.0.0/16', '172.21.0.0/16', '172.22.0.0/16', '172.23.0.0/16', '172.24.0.0/16', "
    "'172.25.0.0/16', '172.26.0.0/16', '172.27.0.0/16', '172.28.0.0/16', '172.29.0.0/16', '172.30.0.0/16', "
    "'172.31.0.0/16', '192.168.0.0/16']";

// The value is GVariant text, so a string carries its own quotes: "'manual'" is a string, "3128" a
// number and "@as []" an empty list of strings.
struct UserSetting {
  std::string schema;
  const char* key;
  std::string value;
};

// In the record, the leading number follows the mode: 0 for none, 1 for manual, 2 for auto. The
// server text and the bypass list come after it.
struct RoundTrip {
  const char* what;
  std::vector<UserSetting> user;
  ProxyValues record;  // what the user's settings read as
};

// For each set of user settings: read them, switch the proxy on, check every raw key, restore from
// the saved record and check every raw key again.
TEST_F(GnomeProxy, EnableThenRestoreGivesTheUsersSettingsBackExactly) {
  const std::string http = "org.gnome.system.proxy.http";
  const std::string https = "org.gnome.system.proxy.https";
  const std::string socks = "org.gnome.system.proxy.socks";
  const std::string ftp = "org.gnome.system.proxy.ftp";
  // A scheme enters the record when its host is set or its port is not the default: host old.corp
  // alone reads as http=old.corp:8080, port 3128 alone as http=:3128. Three equal proxies shrink
  // to one entry without a scheme, with the IPv6 address unbracketed. Credentials, the ftp proxy
  // and the autoconfiguration URL are not in the record, so they survive only if enable and
  // restore leave them alone.
  const std::vector<RoundTrip> cases = {
      {"GNOME's defaults", {}, {0, "", "localhost;127.0.0.0/8;::1"}},
      {"one http proxy",
       {{PROXY, "mode", "'manual'"},
        {http, "host", "'proxy.corp'"},
        {http, "port", "3128"},
        {PROXY, "ignore-hosts", "['localhost', '*.corp', '10.0.0.0/8']"}},
       {1, "http=proxy.corp:3128", "localhost;*.corp;10.0.0.0/8"}},
      {"a proxy per scheme, ftp and credentials beside them",
       {{PROXY, "mode", "'manual'"},
        {http, "host", "'h.corp'"},
        {http, "port", "80"},
        {http, "use-authentication", "true"},
        {http, "authentication-user", "'ivan'"},
        {http, "authentication-password", "'secret'"},
        {https, "host", "'s.corp'"},
        {https, "port", "443"},
        {socks, "host", "'socks.corp'"},
        {socks, "port", "1080"},
        {ftp, "host", "'ftp.corp'"},
        {ftp, "port", "21"},
        {PROXY, "use-same-proxy", "false"}},
       {1, "http=h.corp:80;https=s.corp:443;socks=socks.corp:1080", "localhost;127.0.0.0/8;::1"}},
      {"automatic configuration with manual hosts kept aside",
       {{PROXY, "mode", "'auto'"},
        {PROXY, "autoconfig-url", "'http://wpad.corp/wpad.dat'"},
        {http, "host", "'old.corp'"}},
       {2, "http=old.corp:8080", "localhost;127.0.0.0/8;::1"}},
      {"switched off with leftovers and no ignored hosts",
       {{http, "port", "3128"}, {socks, "host", "'s'"}, {PROXY, "ignore-hosts", "@as []"}},
       {0, "http=:3128;socks=s:0", ""}},
      {"one IPv6 proxy for everything",
       {{PROXY, "mode", "'manual'"},
        {http, "host", "'fd00::1'"},
        {http, "port", "8080"},
        {https, "host", "'fd00::1'"},
        {https, "port", "8080"},
        {socks, "host", "'fd00::1'"},
        {socks, "port", "8080"}},
       {1, "fd00::1:8080", "localhost;127.0.0.0/8;::1"}},
  };
  const std::unique_ptr<ProxySettings> settings = gnome_proxy_settings(SYSTEM_SCHEMAS);
  ASSERT_TRUE(settings->settable());
  sysproxy::SystemProxy proxy(*settings);
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.what);
    raw_.reset_all();
    for (const UserSetting& s : c.user) {
      raw_.set(s.schema, s.key, s.value);
    }
    // Taken before anything is switched; both later comparisons are built on it.
    const std::map<std::string, std::string> users = raw_.dump();
    EXPECT_EQ(proxy.snapshot(), c.record);

    const sysproxy::Settings before = proxy.enable("127.0.0.1", 12080);
    EXPECT_EQ(before, c.record);
    // Starting from the user's own values makes the comparison cover untouched keys as well: a
    // changed ftp host, password or use-same-proxy would fail it.
    std::map<std::string, std::string> expected_on = users;
    expected_on["org.gnome.system.proxy/mode"] = "'manual'";
    expected_on["org.gnome.system.proxy/ignore-hosts"] = TRANSLATED_DEFAULT_BYPASS;
    for (const std::string& scheme : {http, https, socks}) {
      expected_on[scheme + "/host"] = "'127.0.0.1'";
      expected_on[scheme + "/port"] = "12080";
    }
    EXPECT_EQ(raw_.dump(), expected_on);
    EXPECT_EQ(proxy.local_target(), 12080);

    // The record of before travels through the session file.
    proxy.restore(sysproxy::from_json(*parse_json(dump_json(sysproxy::to_json(before)))));
    // This needs more than the proxies in use to return: for http=:3128 the host must be empty
    // again and the port 3128, and for mode auto the manual hosts kept aside must be back.
    EXPECT_EQ(raw_.dump(), users);
  }
}

TEST_F(GnomeProxy, RestoreWithoutARecordSwitchesOff) {
  const std::unique_ptr<ProxySettings> settings = gnome_proxy_settings(SYSTEM_SCHEMAS);
  sysproxy::SystemProxy proxy(*settings);
  (void)proxy.enable("127.0.0.1", 12080);
  proxy.restore();
  // Without a record, the bypass list ends up empty, not at GNOME's default of localhost and the
  // loopback addresses.
  EXPECT_EQ(proxy.snapshot(), (ProxyValues{0, "", ""}));
  EXPECT_EQ(proxy.local_target(), std::nullopt);
}

TEST_F(GnomeProxy, TheSystemsOwnSchemasAreFoundWithoutAFolder) {
  const std::unique_ptr<ProxySettings> settings = desktop_proxy_settings();
  ASSERT_TRUE(settings->settable());
  // Only the host is stored, so the 8080 read below is the default port from the installed schema.
  raw_.set("org.gnome.system.proxy.http", "host", "'seen.corp'");
  EXPECT_EQ(settings->read().server, "http=seen.corp:8080");
}

TEST_F(GnomeProxy, ValuesStoredWithAnotherTypeReadAsTheirDefaults) {
  // A schema of another program at the same paths stores values of its own types there.
  const testing::TempDir dir;
  // GSettings stores values by path, not by schema id. The forged schemas use GNOME's paths, so
  // their boolean lands where GNOME's mode is kept and their string where the http port is.
  compile_schemas(dir.path(), {{"forged.gschema.xml", R"(<schemalist>
  <schema id="test.forged" path="/system/proxy/"><key name="mode" type="b"><default>false</default></key></schema>
  <schema id="test.forged.http" path="/system/proxy/http/"><key name="port" type="s"><default>''</default></key></schema>
</schemalist>)"}});
  RawSettings forged(dir.path());
  raw_.set("org.gnome.system.proxy.http", "host", "'h'");
  forged.set("test.forged", "mode", "true");
  forged.set("test.forged.http", "port", "'3128'");

  const std::unique_ptr<ProxySettings> settings = gnome_proxy_settings(SYSTEM_SCHEMAS);
  // The boolean and the string do not have the types GNOME's schema declares, so GSettings answers
  // with the defaults: mode none, hence 0, and port 8080. The host was stored with the right type
  // and keeps its value h.
  EXPECT_EQ(settings->read(), (ProxyValues{0, "http=h:8080", "localhost;127.0.0.0/8;::1"}));
}

TEST_F(GnomeProxy, WithoutUsableSchemasNothingIsSetAndNothingBreaks) {
  // The schemas are cut into pieces so that a case can swap one piece for a flawed one and keep
  // the rest well formed. Socks stands apart from http and https because two cases leave out or
  // replace just that one.
  const std::string good_children = R"(
  <schema id="org.gnome.system.proxy.http" path="/t/http/"><key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>8080</default></key></schema>
  <schema id="org.gnome.system.proxy.https" path="/t/https/"><key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>0</default></key></schema>)";
  const std::string good_socks = R"(
  <schema id="org.gnome.system.proxy.socks" path="/t/socks/"><key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>0</default></key></schema>)";
  const std::string enum_modes = R"(<enum id="t.Mode"><value nick="none" value="0"/><value nick="manual" value="1"/>
    <value nick="auto" value="2"/></enum>)";
  const std::string good_proxy = R"(
  <schema id="org.gnome.system.proxy" path="/t/"><key name="mode" enum="t.Mode"><default>'none'</default></key>
    <key name="ignore-hosts" type="as"><default>[]</default></key></schema>)";
  struct Case {
    const char* what;
    std::string xml;  // empty: a folder without compiled schemas
  };
  // Each case lacks one thing the proxy needs: a schema, a key, a key's type or the value manual
  // among the modes. GSettings ends the process on an unknown key, so such flaws have to be found
  // before a key is used.
  const std::vector<Case> cases = {
      {"no schemas at all", ""},
      {"no socks schema", enum_modes + good_proxy + good_children},
      {"a port of another type", enum_modes + good_proxy + good_children + R"(
  <schema id="org.gnome.system.proxy.socks" path="/t/socks/"><key name="host" type="s"><default>''</default></key>
    <key name="port" type="s"><default>''</default></key></schema>)"},
      {"a mode that is a flag", R"(
  <schema id="org.gnome.system.proxy" path="/t/"><key name="mode" type="b"><default>true</default></key>
    <key name="ignore-hosts" type="as"><default>[]</default></key></schema>)" +
                                    good_children + good_socks},
      {"a mode without manual", R"(<enum id="t.Mode"><value nick="none" value="0"/><value nick="auto" value="2"/></enum>
  <schema id="org.gnome.system.proxy" path="/t/"><key name="mode" enum="t.Mode"><default>'auto'</default></key>
    <key name="ignore-hosts" type="as"><default>[]</default></key></schema>)" +
                                    good_children + good_socks},
      {"no ignore-hosts", enum_modes + R"(
  <schema id="org.gnome.system.proxy" path="/t/"><key name="mode" enum="t.Mode"><default>'manual'</default></key></schema>)" +
                              good_children + good_socks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TempDir dir;
    // Without this step the folder has no compiled schemas at all, which is the first case.
    if (!c.xml.empty()) {
      compile_schemas(dir.path(), {{"t.gschema.xml", "<schemalist>" + c.xml + "</schemalist>"}});
    }
    const std::unique_ptr<ProxySettings> settings = gnome_proxy_settings(dir.path());
    EXPECT_FALSE(settings->settable());
    // The answer is the empty one even where a default says otherwise: the last case has 'manual'
    // as its default mode and still reads as 0.
    EXPECT_EQ(settings->read(), (ProxyValues{0, "", ""}));
    // The failure has two forms: a direct write reports a system error, while enable reports that
    // the system proxy is unavailable. Restore must stay quiet, so it can be called when nothing
    // was ever switched on.
    EXPECT_THROW(settings->write({1, "127.0.0.1:12080", ""}), std::system_error);
    sysproxy::SystemProxy proxy(*settings);
    EXPECT_THROW((void)proxy.enable("127.0.0.1", 12080), SystemProxyUnavailable);
    EXPECT_NO_THROW(proxy.restore());
  }
  // The well-formed variant of the same schemas is settable: the cases above
  // fail for the flaw each one has.
  const testing::TempDir dir;
  compile_schemas(dir.path(), {{"t.gschema.xml", "<schemalist>" + enum_modes + good_proxy + good_children + good_socks +
                                                     "</schemalist>"}});
  EXPECT_TRUE(gnome_proxy_settings(dir.path())->settable());
}

TEST_F(GnomeProxy, BypassListsBecomeGnomesOwnEntries) {
  const std::unique_ptr<ProxySettings> settings = gnome_proxy_settings(SYSTEM_SCHEMAS);
  struct Case {
    const char* windows;
    const char* gnome;
  };
  // One to three whole octets before the star become a network: 10.1.2.* gives a /24. 300 is not
  // an octet and 1.2.3.4.* already has four, so both stay as written. Blanks and empty parts go,
  // and <local> is dropped in either case of letters.
  const std::vector<Case> cases = {
      {"10.1.2.*;192.168.*;10.*", "10.1.2.0/24;192.168.0.0/16;10.0.0.0/8"},
      {"127.*;::1", "127.0.0.0/8;::1"},
      {"<local>;<LOCAL>", ""},
      {"*.example.com; intranet ;;300.*;1.2.3.4.*;a.*", "*.example.com;intranet;300.*;1.2.3.4.*;a.*"},
      {"192.168.1.10", "192.168.1.10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings->bypass_list(c.windows), c.gnome) << c.windows;
  }
}

}  // namespace
}  // namespace brisvane::platform
