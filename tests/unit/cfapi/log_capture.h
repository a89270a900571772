#pragma once
// Catches what the binding logs while it lives: the process-wide logger writes to a file in a
// temp folder, and `lines` stops it and reads back every line written.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_dir.h"

namespace yavorn::cfapi::test_support {

class LogCapture {
 public:
  LogCapture() {
    log::OpenError error;
    guard_ = log::open_writer({.folder = dir_.path()}, error);
    EXPECT_TRUE(guard_) << error.text();
    log::install(*log::Filter::parse("trace"), guard_);
  }
  ~LogCapture() { log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far; logging stops here.
  std::vector<std::string> lines() {
    log::uninstall();
    guard_.release();
    std::vector<std::string> out;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      std::istringstream in(yavorn::test::read_file(file.path()));
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  // The lines that hold `text`.
  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  yavorn::test::TempDir dir_;
  log::WriterGuard guard_;
};

}  // namespace yavorn::cfapi::test_support
