// Test support: a host with the core and data services installed and made
// current (log captured, a step begun), and a data library over a folder of
// the test's own that holds its input files; output data sets go to its
// "out" subfolder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "module/abi/host_globals.h"
#include "platform/core/host.h"
#include "platform/core/install.h"
#include "platform/data/data_services.h"
#include "platform/data/library.h"

namespace kov::testing {

class DataLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("kov-data-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    install_core(host_);
    install_data(host_);
    saved_ = kovdorv::host_context;
    kovdorv::host_context = host_.context();
    host_.log().set_capture(true);
    host_.log().set_log_stream(nullptr);
    host_.begin_step();
    DataLibraryOptions o;
    o.data_dir = dir_;
    o.out_dir = dir_ / "out";
    lib_ = std::make_unique<DataLibrary>(o, reporter_);
  }
  void TearDown() override {
    lib_.reset();
    kovdorv::host_context = saved_;
    std::filesystem::remove_all(dir_);
  }

  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  Host host_;
  HostDataReporter reporter_{host_};
  kovdorv::HostContext* saved_ = nullptr;
  std::filesystem::path dir_;
  std::unique_ptr<DataLibrary> lib_;
};

}  // namespace kov::testing
