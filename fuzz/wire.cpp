// Arbitrary bytes through the JSON text layer and every top-level record reader.
//
// Besides crashes, hangs and sanitizer reports, the target aborts when the readers disagree
// with each other or with an independent parser, since such a disagreement is a reading bug:
// - a whole value read with `read_any` must be accepted exactly when nlohmann accepts the
//   text, and then equal nlohmann's value;
// - a record can only be read from a text that is well-formed JSON, and can never report a
//   fault later in the text than the syntax fault a plain skip finds;
// - what is read back from a stored credential or part-URL list writes and reads back the same;
// - floating-point values name themselves in a form that reads back as the same number;
// - the message of an error answer is always valid UTF-8, and is the first of `message`,
//   `error_description`, `error` that nlohmann finds holding a string in an object body;
// - reading past a value whole (`check_value`) fails exactly where `read_any` fails.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "wire/change_feed.h"
#include "wire/document_records.h"
#include "wire/drive_entry.h"
#include "wire/error_answer.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/multipart.h"
#include "wire/organisation.h"
#include "wire/read_grant.h"
#include "wire/record_reader.h"
#include "wire/token.h"
#include "wire/upload_answer.h"

namespace {

using namespace yavorn;
using namespace yavorn::wire;

[[noreturn]] void disagree(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_wire: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Where a plain skip of the whole text stops: none when the text is one well-formed value.
struct SkipOutcome {
  bool ok = false;
  std::size_t offset = 0;
};

SkipOutcome skip_whole(std::string_view text) {
  JsonReader r(text);
  if (r.skip_value() && r.finish()) return {true, 0};
  return {false, r.error_offset()};
}

// Reads `text` as a whole document of T and checks the outcome against the plain skip.
template <class T>
void record(std::string_view text, const SkipOutcome& skip) {
  JsonReader r(text);
  T value{};
  const bool ok = read_value(r, value) && r.finish();
  if (ok && !skip.ok) disagree("a record read from a text that does not skip:", text);
  if (!ok && !skip.ok && r.error_offset() > skip.offset) {
    disagree("a record fault past the text's syntax fault:", r.error().text());
  }
}

void check_float_names(const nlohmann::json& value, int depth) {
  if (depth > 200) return;
  if (value.is_number_float()) {
    const double f = value.get<double>();
    const std::string shown = format_float(f);
    double back = 0;
    const auto res = std::from_chars(shown.data(), shown.data() + shown.size(), back);
    if (res.ec != std::errc() || res.ptr != shown.data() + shown.size() ||
        std::signbit(back) != std::signbit(f) || back != f) {
      disagree("a floating-point value names itself as", shown);
    }
  }
  if (value.is_structured()) {
    for (const auto& element : value) check_float_names(element, depth + 1);
  }
}

// `read_any` against nlohmann on texts both treat alike: valid UTF-8, no byte-order mark
// (nlohmann skips one), no NUL byte (nlohmann takes one for the end of the input), within the
// depth limit.
void whole_value(std::string_view text) {
  if (!utf8::is_valid(text) || text.starts_with("\xEF\xBB\xBF")) return;
  if (text.find('\0') != std::string_view::npos) return;
  JsonReader r(text);
  r.require_valid_utf8();
  nlohmann::json ours;
  const bool ok = read_any(r, ours, kDefaultDepthLimit) && r.finish();
  if (!ok && r.error().message == "recursion limit exceeded") return;
  const bool theirs_ok = nlohmann::json::accept(text);
  if (ok != theirs_ok) {
    disagree(ok ? "accepted what nlohmann refuses:" : "refused what nlohmann accepts:",
             ok ? std::string_view() : std::string_view(r.error().text()));
  }
  JsonReader checked(text);
  checked.require_valid_utf8();
  const bool checked_ok = checked.check_value() && checked.finish();
  if (checked_ok != ok || (!ok && checked.error() != r.error())) {
    disagree("check_value and read_any differ:", checked_ok ? "" : checked.error().text());
  }
  if (!ok) return;
  const nlohmann::json theirs = nlohmann::json::parse(text);
  if (ours != theirs) disagree("a value differs from nlohmann's");
  check_float_names(ours, 0);
  if (theirs.is_object()) {
    for (const char* key : {"message", "error_description", "error"}) {
      const auto it = theirs.find(key);
      if (it == theirs.end() || !it->is_string()) continue;
      if (error_body_message(text) != it->get_ref<const std::string&>()) {
        disagree("an error body's message is not its first string key:", key);
      }
      break;
    }
  }
}

void stored_texts(std::string_view text) {
  if (const auto list = read_part_url_list(text)) {
    const auto again = read_part_url_list(write_part_url_list(*list));
    if (!again || *again != *list) disagree("a part-URL list does not read back");
  }
  if (const auto credential = read_stored_credential(text)) {
    const auto again = read_stored_credential(write_stored_credential(*credential));
    if (!again || *again != *credential) disagree("a credential does not read back");
  }
}

void error_answers(std::string_view body) {
  if (!utf8::is_valid(error_body_message(body))) disagree("an error message is not UTF-8");
  const EngineError forbidden = forbidden_error(body);
  if (!utf8::is_valid(forbidden.message())) disagree("a forbidden message is not UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  error_answers(bytes);
  stored_texts(bytes);
  whole_value(bytes);

  // Records are read from text: an answer body is made text first.
  const std::string text = utf8::is_valid(bytes) ? std::string(bytes) : utf8::to_lossy(bytes);
  const SkipOutcome skip = skip_whole(text);
  record<DeltaPage>(text, skip);
  record<TreePage>(text, skip);
  record<OrganisationsResponse>(text, skip);
  record<DriveProjectsResponse>(text, skip);
  record<ApiData<DocumentRow>>(text, skip);
  record<ApiData<FolderRow>>(text, skip);
  record<ApiData<DocumentPatched>>(text, skip);
  record<ApiData<FolderCreated>>(text, skip);
  record<DriveRead>(text, skip);
  record<ProjectCheckout>(text, skip);
  record<TokenResponse>(text, skip);
  record<OauthError>(text, skip);
  record<DriveWritten>(text, skip);
  record<DriveCreated>(text, skip);
  record<InboxDropped>(text, skip);
  record<MultipartStart>(text, skip);
  record<std::vector<PartUrl>>(text, skip);
  record<EntityType>(text, skip);
  return 0;
}
