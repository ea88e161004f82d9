// The serial driver at register level, on the simulated PC.

#include "serial/serial.h"

#include <gtest/gtest.h>

#include "tests/sim/sim.h"

namespace {

class Serial : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
};

TEST_F(Serial, OpenInstallsTheHandlerAndReceives) {
    serial_open(9600, 1);
    sim::send("hi");
    cpu_idle();
    EXPECT_EQ(serial_get(), 'h');
    EXPECT_EQ(serial_get(), 'i');
    EXPECT_EQ(serial_get(), -1);
}

}  // namespace
