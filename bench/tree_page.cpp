// Reading one page of a drive's full listing (500 entries, about 250 KB) into `TreePage`, next
// to nlohmann's DOM parse of the same text, which builds values only and checks no record.
// Both report bytes per second; the record reader should be at least as fast as the DOM.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/change_feed.h"
#include "wire/record_reader.h"

namespace {

// A small deterministic generator, so every run reads the same page.
class Numbers {
 public:
  // An xorshift step: each line folds a shifted copy of the state into itself. The state must not
  // be zero, since zero would give zero forever; from any other start it never gets there.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // The result lies in 0 to n - 1, and n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

// Shapes 128 drawn bits as a version 4 UUID: the third group starts with a fixed 4, and 0x8000
// over 14 random bits makes the fourth group start with 8, 9, a or b.
std::string uuid(Numbers& n) {
  const std::uint64_t a = n.next();
  const std::uint64_t b = n.next();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                     0x8000 | (b >> 48 & 0x3FFF), b & 0xFFFFFFFFFFFF);
}

// Some words have accented letters, so the page contains multi-byte UTF-8 and not just ASCII.
constexpr const char* kWords[] = {
    "Harbour", "Bridge", "Façade", "Level",  "Drainage", "Structural",   "Tender",
    "Pläne",   "Survey", "Report", "Review", "Minutes",  "Électrique",   "Site",
    "Phase 2", "Final",  "Markup", "North",  "Schedule", "Coordination",
};
// Runs parallel to kTypes: one index picks both the extension and the content type, so the two
// lists must keep the same length and order.
constexpr const char* kExtensions[] = {".pdf", ".docx", ".xlsx", ".dwg", ".ifc", ".png"};
constexpr const char* kTypes[] = {
    "application/pdf",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/acad",
    "application/x-step",
    "image/png",
};

std::string words(Numbers& n, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(' ');
    out += kWords[n.below(std::size(kWords))];
  }
  return out;
}

// Has the form of a 32-byte digest in base64, 43 symbols and one pad, but it is random and belongs
// to no content.
std::string checksum(Numbers& n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (int i = 0; i < 43; ++i) out.push_back(kAlphabet[n.below(64)]);
  return out + "=";
}

std::string timestamp(Numbers& n) {
  // Days stop at 28 so that the date exists in every month.
  return fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", 1 + n.below(12), 1 + n.below(28),
                     n.below(24), n.below(60), n.below(60), n.below(1000));
}

// One page as the service writes it: folders, drive documents, and project register documents
// with their five columns, in a realistic mix.
std::string tree_page_text(std::size_t entries) {
  Numbers n;
  const std::string project = uuid(n);
  // Starts with one folder that is not itself an entry of the page, so the first entries have a
  // parent to name.
  std::vector<std::pair<std::string, std::string>> folders = {{uuid(n), "Organisation/Shared"}};
  std::string text = R"({"entries":[)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) text.push_back(',');
    // These are references into the vector, which the emplace_back in the folder branch may
    // reallocate. Nothing may use them after that call.
    const auto& [parent_id, parent_path] = folders[n.below(folders.size())];
    // Of ten values, 0 and 1 give a folder, 2 to 5 a drive document and 6 to 9 a register
    // document, so about 20, 40 and 40 per cent.
    const std::size_t kind = n.below(10);
    if (kind < 2) {
      // The entry's index at the end keeps folder names distinct even when the same two words are
      // drawn again.
      const std::string name = words(n, 2) + " " + std::to_string(i);
      const std::string id = uuid(n);
      const std::string path = parent_path + "/" + name;
      // Doubled braces are fmt's escape for a literal brace; a single pair marks a value.
      text += fmt::format(
          R"({{"entityType":"folder","entityId":"{}","parentFolderId":"{}","path":"{}",)"
          R"("name":"{}","modifiedAt":"{}","readOnly":false,"writable":true}})",
          id, parent_id, path, name, timestamp(n));
      // Later entries can now be placed in this folder, so paths grow deeper along the page, and a
      // listed parent comes before its children.
      folders.emplace_back(id, path);
    } else if (kind < 6) {
      const std::size_t ext = n.below(std::size(kExtensions));
      const std::string name =
          words(n, 3) + " v" + std::to_string(n.below(9) + 1) + kExtensions[ext];
      text += fmt::format(
          R"({{"entityType":"document","entityId":"{}","parentFolderId":"{}","path":"{}/{}",)"
          R"("name":"{}","size":{},"contentType":"{}","modifiedAt":"{}","checksum":"{}",)"
          R"("version":{},"readOnly":false,"writable":{}}})",
          uuid(n), parent_id, parent_path, name, name, n.below(50000000), kTypes[ext], timestamp(n),
          checksum(n), 1 + n.below(40), n.below(4) != 0 ? "true" : "false");
    } else {
      const std::string number =
          fmt::format("HBR-{}-DWG-{:04}", n.below(2) ? "STR" : "ARC", n.below(10000));
      const std::string title = words(n, 4);
      const std::string name = number + " " + title + ".pdf";
      // The backslashes in the status are part of the raw string and reach the JSON as escapes, so
      // both parsers also have to unescape a string.
      text += fmt::format(
          R"({{"entityType":"project-document","entityId":"{}","projectId":"{}",)"
          R"("parentFolderId":null,"path":"Projects/Harbour Bridge/Register/{}","name":"{}",)"
          R"("size":{},"contentType":"application/pdf","modifiedAt":"{}","checksum":"{}",)"
          R"("version":{},"readOnly":true,"register":{{"documentNumber":"{}","title":"{}",)"
          R"("revision":"C{:02}","status":"Issued for \"Construction\"","revisionDate":"2024-{:02}-{:02}"}}}})",
          uuid(n), project, name, name, n.below(90000000), timestamp(n), checksum(n),
          1 + n.below(12), number, title, n.below(20), 1 + n.below(12), 1 + n.below(28));
    }
  }
  text += R"(],"cursor":")" + uuid(n) + R"("})";
  return text;
}

const std::string& page() {
  // Built once, on the first call, so both benchmarks read the very same text and neither times
  // its making.
  static const std::string text = tree_page_text(500);
  return text;
}

void BM_TreePageRecords(benchmark::State& state) {
  const std::string& text = page();
  {
    // Reads the page once before timing. A reader that gave up early would otherwise look fast.
    const auto check = yavorn::wire::read_answer<yavorn::wire::TreePage>(text);
    if (!check || check->entries.size() != 500) {
      state.SkipWithError("the page does not read as 500 entries");
      return;
    }
  }
  // The parsed page is destroyed at the end of each pass, so freeing its memory is timed too, as
  // it is for the DOM.
  for (auto _ : state) {
    auto tree = yavorn::wire::read_answer<yavorn::wire::TreePage>(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["page_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TreePageRecords);

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = page();
  for (auto _ : state) {
    // Throws on malformed text, so this side needs no check of its own that the page parses.
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse);

}  // namespace
