#pragma once
// Setting a variable of the test process's own environment, where the C
// runtime (and so OpenSSL's getenv) reads it.

#include <cstdlib>
#include <string>

namespace brisvane::testing {

inline void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace brisvane::testing
