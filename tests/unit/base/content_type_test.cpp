#include "base/content_type.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace yavorn {
namespace {

constexpr std::string_view kOctets = "application/octet-stream";

TEST(ContentType, KnowsEachExtensionInAnyLetterCase) {
  const std::vector<std::pair<std::string, std::string_view>> known = {
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"dwg", "application/acad"},
      {"dxf", "application/dxf"},
      {"ifc", "application/x-step"},
      {"zip", "application/zip"},
  };
  for (const auto& [extension, type] : known) {
    std::string upper = extension;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    std::string mixed = extension;
    mixed[0] = upper[0];
    for (const auto& name :
         {"file." + extension, "Plans 2024/v1.2 " + upper + "." + upper, "x." + mixed}) {
      EXPECT_EQ(content_type_for(name), type) << name;
    }
  }
}

TEST(ContentType, TakesTheTextAfterTheLastDot) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"REPORT.PDF", "application/pdf"},
      {"photo.JPEG", "image/jpeg"},
      {"a.zip.pdf", "application/pdf"},
      {".zip", "application/zip"},
      // a name without a dot is its own extension
      {"pdf", "application/pdf"},
      {"Csv", "text/csv"},
      {"archive.tar.gz", kOctets},
      {"slides.ppt", kOctets},
      {"Makefile", kOctets},
      {"report.pdf.", kOctets},
      {"", kOctets},
      {"x.pd", kOctets},
      {"x.pdfx", kOctets},
      {"x. pdf", kOctets},
      {"x.pdf ", kOctets},
      {"x.p\xC3\xA4"
       "f",
       kOctets},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(content_type_for(name), type) << name;
  }
}

}  // namespace
}  // namespace yavorn
