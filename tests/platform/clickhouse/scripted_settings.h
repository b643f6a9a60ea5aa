#pragma once

// The client settings of the tests against the scripted server: its database and user,
// and time limits short enough that an exchange that hangs fails its test instead of
// stalling the run.

#include "platform/clickhouse/settings.h"

#include <chrono>
#include <string>

namespace chtest {

// Without an address, for a test that learns it later.
inline clickhouse::Settings ScriptedSettings() {
    using namespace std::chrono_literals;
    clickhouse::Settings s;
    s.database = "quorvane";
    s.user = "default";
    s.dialTimeout = 5s;
    s.helloTimeout = 5s;
    s.readTimeout = 5s;
    return s;
}

inline clickhouse::Settings ScriptedSettings(const std::string& address) {
    clickhouse::Settings s = ScriptedSettings();
    s.addresses = {address};
    return s;
}

}  // namespace chtest
