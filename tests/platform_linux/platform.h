// The Linux platform in process, started once for the process with the keyboard left alone:
// what each of this folder's suites of the platform's modules stands on.

#pragma once

#include <chrono>
#include <filesystem>

#include "gtest/gtest.h"
#include "platform/linux/linux_pc.h"
#include "pc/pc.h"
#include "tests/e2e/pty_harness.h"

namespace platform_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Platform : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        linux_set_program_name("linux_platform_test");
        linux_keyboard(false);
        linux_start();
    }
    void SetUp() override {
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        linux_take_working_dir();
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        linux_take_working_dir();
    }

    e2e::TempDir dir_;
    std::filesystem::path old_dir_;
};

}  // namespace platform_test
