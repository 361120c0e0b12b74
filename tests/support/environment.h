#pragma once
// Setting and removing variables of the test process's own environment,
// where the C runtime (and so OpenSSL's getenv) and the children read them.

#include <cstdlib>
#include <string>

namespace brisvane::testing {

// The variable that names the temporary folder, and the separator of PATH.
#ifdef _WIN32
inline constexpr const char* TEMPORARY_FOLDER_VARIABLE = "TMP";
inline constexpr const char* PATH_SEPARATOR = ";";
#else
inline constexpr const char* TEMPORARY_FOLDER_VARIABLE = "TMPDIR";
inline constexpr const char* PATH_SEPARATOR = ":";
#endif

inline void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_environment(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");  // an empty value removes the variable
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace brisvane::testing
