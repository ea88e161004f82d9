// What every protocol test starts from. The line form the tests check against is
// tests/support/wire.h; the scripted peer is tests/support/host.h.

#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "tests/support/wire.h"

// Every protocol test: a fresh simulated PC, a tick limit that stops a hung core, and the port
// opened inside each run.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Runs body on the simulated PC with COM1 open; fails the test if the run was stopped.
    void run(const std::function<void()>& body);
    static void set_check(wire::Check c);
    // Builds type byte and payload at next_slot, as a sender does, and sends it.
    static std::int16_t send(std::string_view body);
    // Bytes received but not yet read by the core, in the ring or still on the line.
    static std::size_t unread();
};
