// The stores' loaders must take any file: torn, foreign, hostile.

#include "core/state.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const Result& result : state::results_from_text(text).results) {
    // Whatever loads must survive its own round trip.
    if (!(Result::from_dict(result.to_dict()) == result)) {
      std::abort();
    }
    (void)result.protection();
    (void)dump_json(result.to_dict());
  }

  (void)dump_json(state::session_from_text(text), JSON_INDENT_2);

  const state::LoadedSettings loaded = state::settings_from_text(text);
  for (const auto& [key, value] : state::default_settings().items()) {
    if (!loaded.settings.contains(key)) {
      std::abort();
    }
  }
  (void)dump_json(loaded.settings, JSON_INDENT_2);
  return 0;
}
