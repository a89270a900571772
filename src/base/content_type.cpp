#include "base/content_type.h"

#include <array>
#include <string>
#include <utility>

namespace yavorn {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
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
}};

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const auto extension = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  // Every known extension is three or four ASCII letters. ASCII lower-casing is enough: the
  // only other character whose lower case is ASCII is the Kelvin sign, and no extension here
  // holds a "k".
  if (extension.size() < 3 || extension.size() > 4) return "application/octet-stream";
  std::string lowered(extension);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, type] : kTypes) {
    if (lowered == known) return type;
  }
  return "application/octet-stream";
}

}  // namespace yavorn
