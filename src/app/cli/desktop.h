#pragma once
// What the connection commands need of the desktop, handed in by the
// executable's composition root: the system proxy (over the desktop's own
// settings) and whether this process has administrator rights. Tests and
// the lab hand in settings that are not the desktop's.

#include "engine/connector.h"
#include "engine/sysproxy.h"

namespace brisvane::cli {

struct Desktop {
  sysproxy::SystemProxy& system_proxy;
  connector::IsAdmin is_admin;
};

}  // namespace brisvane::cli
