// The entry operations of the state store on a store of 100,000 entries (a tree ten levels
// deep of folders and documents), each beside the same statement run through the SQLite C
// API on a connection of its own with the store's settings. The raw side prepares, binds,
// steps and finalises per call (the store keeps its statements prepared) and builds the same
// EntryRow values. Fill100k writes 100,000 rows into a new file, one call per row in
// autocommit and in page transactions of 500. StoreFile reports the size of sync.db.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state/store.h"

namespace {

namespace state = yavorn::state;
using state::EntityType;
using state::EntryRow;
using state::LocalState;

// Every row built here carries this one organisation, and every query below binds it as its first
// parameter, so a lookup under another value would find nothing.
constexpr std::string_view kOrganisation = "org-1";
// A full project has 2^10 - 1 = 1,023 folders and 1,023 * 7 = 7,161 documents, 8,184 rows in all.
// The store therefore fills in the thirteenth project, which is cut short.
constexpr std::size_t kEntries = 100'000;
constexpr int kLevels = 10;
constexpr int kSubfolders = 2;
constexpr int kDocumentsPerFolder = 7;
// The folder whose descendants entries_under lists: level 4 of the first project, so 126
// folders below it and 127 folders of documents; trimming 15 of those folders to one
// document fewer leaves exactly 1,000 rows below it.
constexpr std::size_t kUnderTarget = 1'000;
// Changing the levels, the subfolders or the documents per folder changes the sum that the trim
// corrects: 126 folders + 127 * 7 documents = 1,015 rows, less 15 = 1,000. The Bench constructor
// throws when the sum no longer holds.
constexpr int kUnderLevel = 4;
constexpr int kUnderTrim = 15;

// Folders with two subfolders each down to the tenth level and seven documents in every
// folder, project after project, until the store holds kEntries rows. Every other project
// is a project register whose documents carry register columns; a third of the documents
// are hydrated and have a local baseline.
class TreeBuilder {
 public:
  // Works once per builder, since the rows are moved out at the end. The path of the target folder
  // is known only after this has run.
  std::vector<EntryRow> build() {
    for (int project = 0; rows_.size() < kEntries; ++project) {
      char name[32];
      std::snprintf(name, sizeof name, "Project %02d", project);
      folder(project, name, std::nullopt, 1);
    }
    return std::move(rows_);
  }

  const std::string& under_target() const { return under_target_; }

 private:
  // Tested before each row is added, both for folders and for documents, so the recursion unwinds
  // with exactly kEntries rows and never one more.
  bool full() const { return rows_.size() >= kEntries; }

  // Folders and documents draw from one counter, so ids are unique over the whole store. A
  // document's name, size, version and state also derive from the number just drawn.
  std::string next_id() { return "e" + std::to_string(++last_id_); }

  // Goes depth first: the folder's own row, then its documents, then its subfolders. A parent's
  // row thus comes before the rows of its children, and replaying the vector in order writes
  // parents first.
  void folder(int project, const std::string& path, const std::optional<std::string>& parent,
              int level) {
    if (full()) return;
    // Only the first folder reached at level 4 of project 0 qualifies, which is "Project
    // 00/Section 0/Section 0/Section 0". The empty test keeps its siblings from replacing it.
    const bool is_target = project == 0 && level == kUnderLevel && under_target_.empty();
    if (is_target) {
      under_target_ = path;
      in_target_ = true;
    }
    const bool register_project = project % 2 == 1;
    EntryRow row;
    row.organisation_id = std::string(kOrganisation);
    row.entity_id = next_id();
    row.entity_type = level == 1 ? EntityType::ProjectRoot : EntityType::Folder;
    row.project_id = "project-" + std::to_string(project);
    row.parent_folder_id = parent;
    row.path = path;
    // For a project root there is no slash, so rfind gives npos, and npos + 1 wraps to 0: the name
    // is then the whole path.
    row.name = path.substr(path.rfind('/') + 1);
    row.modified_at = "2024-05-01T10:00:00Z";
    // Copied before the row is moved into the vector, because the documents and subfolders below
    // still need it as their parent id.
    const std::string id = row.entity_id;
    rows_.push_back(std::move(row));

    int documents = kDocumentsPerFolder;
    // Trims only folders strictly below the target, one document each, until 15 are done. The
    // target's own documents stay at seven.
    if (in_target_ && !is_target && trimmed_ < kUnderTrim) {
      --documents;
      ++trimmed_;
    }
    for (int d = 0; d < documents && !full(); ++d) document(project, path, id, register_project);
    if (level < kLevels) {
      for (int s = 0; s < kSubfolders; ++s) {
        folder(project, path + "/Section " + std::to_string(s), id, level + 1);
      }
    }
    // Cleared once the whole subtree is done, so folders visited later are not trimmed.
    if (is_target) in_target_ = false;
  }

  void document(int project, const std::string& folder_path, const std::string& parent,
                bool register_project) {
    EntryRow row;
    row.organisation_id = std::string(kOrganisation);
    // Has to come before the name and the numeric fields, which read last_id_ as this document's
    // own number. Document 12, for example, becomes "Drawing 000012.pdf" with version 1 + 12 % 5 =
    // 3.
    row.entity_id = next_id();
    row.entity_type = register_project ? EntityType::ProjectDocument : EntityType::Document;
    row.project_id = "project-" + std::to_string(project);
    row.parent_folder_id = parent;
    char name[40];
    std::snprintf(name, sizeof name, "Drawing %06d.pdf", last_id_);
    row.name = name;
    row.path = folder_path + "/" + row.name;
    // Sizes run from 100,000 to 100,000 + 976 * 1,024 = 1,099,424 bytes and vary from row to row
    // without any randomness, so each run stores the same data.
    row.size = 100'000 + (last_id_ % 977) * 1'024;
    row.content_type = "application/pdf";
    row.checksum = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    row.version = 1 + last_id_ % 5;
    row.modified_at = "2024-05-01T10:00:00Z";
    row.read_only = register_project;
    // The local fields repeat the remote size and checksum, so a hydrated document looks unchanged
    // against its baseline. The other two thirds keep the default local state and empty local
    // fields.
    if (last_id_ % 3 == 0) {
      row.local_state = LocalState::Hydrated;
      row.local_size = row.size;
      row.local_mtime = 1'714'557'600'000 + last_id_;
      row.local_checksum = row.checksum;
    }
    if (register_project) {
      row.register_columns = state::RegisterColumns{
          "DOC-" + std::to_string(last_id_), "General arrangement", "C", "IFC", "2024-04-30"};
    }
    rows_.push_back(std::move(row));
  }

  std::vector<EntryRow> rows_;
  int last_id_ = 0;
  std::string under_target_;
  bool in_target_ = false;
  int trimmed_ = 0;
};

// The handle may be null when opening fails before SQLite could allocate one, hence the "?" in
// place of a message.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK) {
    throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "?"));
  }
}

// The store in a temp folder, filled through Store::upsert_entry, and a raw connection to
// the same file opened with the store's flags and pragmas.
struct Bench {
  std::filesystem::path folder;
  std::optional<state::Store> store;
  sqlite3* raw = nullptr;
  std::vector<EntryRow> rows;
  // Indices into rows of the entries that are documents. They stay valid because rows is never
  // resized after the constructor; the upsert benchmarks change only the version inside a row.
  std::vector<std::size_t> documents;
  std::string under;
  std::uintmax_t file_bytes = 0;

  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yavorn-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    const auto path = folder / "sync.db";

    TreeBuilder tree;
    // build() must run before under_target(), which is empty until the tree has been walked.
    rows = tree.build();
    under = tree.under_target();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].entity_type == EntityType::Document ||
          rows[i].entity_type == EntityType::ProjectDocument) {
        documents.push_back(i);
      }
    }
    {
      // The filling store lives in a block of its own so that it is closed before the file is
      // measured; while it is open, part of the data may still sit in the write-ahead log.
      auto filling = state::Store::open(path);
      if (!filling) throw std::runtime_error(filling.error().display());
      for (const EntryRow& row : rows) {
        if (auto done = filling->upsert_entry(row); !done) {
          throw std::runtime_error(done.error().display());
        }
      }
    }
    // The last connection closed checkpoints the log into the file.
    file_bytes = std::filesystem::file_size(path);

    auto opened = state::Store::open(path);
    if (!opened) throw std::runtime_error(opened.error().display());
    store.emplace(std::move(*opened));
    // Checks the trimming arithmetic against the store itself, so the row counter the benchmarks
    // report for this folder is a true one.
    auto below = store->entries_under(kOrganisation, under);
    if (!below || below->size() != kUnderTarget) {
      throw std::runtime_error("the folder for entries_under does not hold 1,000 rows");
    }

    // With NOMUTEX the connection may not be used by two threads at once, which holds as long as
    // the raw benchmarks run on one thread.
    check(sqlite3_open_v2(
              path.c_str(), &raw,
              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
              nullptr),
          raw, "open");
    // Two connections share the file, so a lock held by the other one is waited for, up to five
    // seconds, before a call fails as busy.
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_extended_result_codes(raw, 1);
    // WAL mode is kept in the file, but synchronous and foreign_keys belong to a connection and
    // have to be set again here. Without them the raw writes would run under other rules than the
    // store's.
    check(sqlite3_exec(raw,
                       "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                       "PRAGMA foreign_keys = ON;",
                       nullptr, nullptr, nullptr),
          raw, "pragmas");
  }

  // Both connections go before the folder does. The error code overload keeps a failed removal
  // from throwing out of a destructor.
  ~Bench() {
    sqlite3_close_v2(raw);
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

// Built on the first call and shared by all benchmarks. Each calls it ahead of its loop, so the
// cost of filling the store is not timed.
Bench& bench() {
  static Bench instance;
  return instance;
}

// The raw side's statement handling, in the plain form a caller of the C API writes.
class RawStatement {
 public:
  // When preparing fails the constructor throws and the destructor does not run, but then stmt_ is
  // still null and there is nothing to finalise.
  RawStatement(sqlite3* db, std::string_view sql) : db_(db) {
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr), db,
          "prepare");
  }
  ~RawStatement() { sqlite3_finalize(stmt_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the bound string must outlive
  // the last step of the statement. Binding a temporary here would leave it dangling.
  void text(int index, std::string_view value) {
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void optional_text(int index, const std::optional<std::string>& value) {
    if (value) {
      text(index, *value);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  void integer(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void optional_integer(int index, const std::optional<std::int64_t>& value) {
    if (value) {
      integer(index, *value);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }

  // True means a row is ready to read, false that the statement has finished; anything else
  // throws. A write gives no row, so one call runs it to its end.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return false;
  }

  // For columns that are not NULL. The text is fetched before its length, because that fetch may
  // convert the value, and the byte count must be that of the converted text.
  std::string column_text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::optional<std::string> column_optional_text(int column) const {
    // The type is asked before the value is read, since SQLite does not define it after a
    // conversion.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return column_text(column);
  }
  std::int64_t column_integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<std::int64_t> column_optional_integer(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return column_integer(column);
  }

  // Reads by position, so the order has to match the columns of ENTRY_SELECT. Result columns count
  // from 0 and parameters from 1: the path is column 5 here and parameter 6 in raw_upsert.
  EntryRow entry() const {
    EntryRow e;
    e.organisation_id = column_text(0);
    e.entity_id = column_text(1);
    e.entity_type =
        yavorn::wire::entity_type_from_text(column_text(2)).value_or(EntityType::Document);
    e.project_id = column_optional_text(3);
    e.parent_folder_id = column_optional_text(4);
    e.path = column_text(5);
    e.name = column_text(6);
    e.size = column_optional_integer(7);
    e.content_type = column_optional_text(8);
    e.checksum = column_optional_text(9);
    e.version = column_optional_integer(10);
    e.modified_at = column_optional_text(11);
    e.read_only = column_integer(12) != 0;
    e.local_state = state::local_state_parse(column_text(13));
    e.local_size = column_optional_integer(14);
    e.local_mtime = column_optional_integer(15);
    e.local_checksum = column_optional_text(16);
    e.pinned = column_integer(17) != 0;
    // A flag of its own tells a document with a register whose five values are all NULL from one
    // that has no register.
    if (column_integer(18) != 0) {
      e.register_columns = state::RegisterColumns{
          column_optional_text(19), column_optional_text(20), column_optional_text(21),
          column_optional_text(22), column_optional_text(23)};
    }
    return e;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The benchmarks keep the result in a static string, so joining the text is not part of the timed
// work, while preparing it is.
std::string entry_sql(std::string_view clause) {
  return std::string(state::ENTRY_SELECT) + " " + std::string(clause);
}

// Runs outside any explicit transaction, so each call commits by itself.
void raw_upsert(sqlite3* db, const EntryRow& row) {
  RawStatement s(db, state::ENTRY_UPSERT_SQL);
  // Stands in for a missing register and binds five NULLs. Being static, it lets reg refer to
  // either object without a copy.
  static const state::RegisterColumns none;
  const state::RegisterColumns& reg = row.register_columns ? *row.register_columns : none;
  s.text(1, row.organisation_id);
  s.text(2, row.entity_id);
  s.text(3, yavorn::wire::entity_type_text(row.entity_type));
  s.optional_text(4, row.project_id);
  s.optional_text(5, row.parent_folder_id);
  s.text(6, row.path);
  s.text(7, row.name);
  s.optional_integer(8, row.size);
  s.optional_text(9, row.content_type);
  s.optional_text(10, row.checksum);
  s.optional_integer(11, row.version);
  s.optional_text(12, row.modified_at);
  s.integer(13, row.read_only ? 1 : 0);
  s.text(14, state::local_state_text(row.local_state));
  s.optional_integer(15, row.local_size);
  s.optional_integer(16, row.local_mtime);
  s.optional_text(17, row.local_checksum);
  s.integer(18, row.pinned ? 1 : 0);
  s.integer(19, row.register_columns ? 1 : 0);
  s.optional_text(20, reg.document_number);
  s.optional_text(21, reg.title);
  s.optional_text(22, reg.revision);
  s.optional_text(23, reg.status);
  s.optional_text(24, reg.revision_date);
  s.step();
}

// The key is an entity id or a path, depending on the clause in sql. Only the first row is read;
// the destructor then finalises the statement.
std::optional<EntryRow> raw_lookup(sqlite3* db, const std::string& sql, std::string_view key) {
  RawStatement s(db, sql);
  s.text(1, kOrganisation);
  s.text(2, key);
  if (!s.step()) return std::nullopt;
  return s.entry();
}

// The caller binds the parameters first. The vector grows as rows arrive, as their number is not
// known beforehand.
std::vector<EntryRow> raw_listing(RawStatement& s) {
  std::vector<EntryRow> rows;
  while (s.step()) rows.push_back(s.entry());
  return rows;
}

// Turns an error into an exception, so a benchmark stops instead of timing failed calls.
template <class T>
void require(const yavorn::Result<T>& result) {
  if (!result) throw std::runtime_error(result.error().display());
}

// Each iteration writes a new version of the next document: an UPDATE through the upsert.
void UpsertEntry_Store(benchmark::State& st) {
  Bench& b = bench();
  std::size_t i = 0;
  for (auto _ : st) {
    EntryRow& row = b.rows[b.documents[i++ % b.documents.size()]];
    // Safe to dereference only because the index comes from documents: folders carry no version.
    // The raised version stays in the shared rows, so the raw benchmark continues from it and also
    // writes a changed value each time.
    row.version = *row.version + 1;
    auto done = b.store->upsert_entry(row);
    require(done);
  }
}

void UpsertEntry_Raw(benchmark::State& st) {
  Bench& b = bench();
  std::size_t i = 0;
  for (auto _ : st) {
    EntryRow& row = b.rows[b.documents[i++ % b.documents.size()]];
    row.version = *row.version + 1;
    raw_upsert(b.raw, row);
  }
}

void EntryById_Store(benchmark::State& st) {
  Bench& b = bench();
  std::size_t i = 0;
  for (auto _ : st) {
    // Steps through the rows by a stride that shares no factor with 100,000, so each row is asked
    // for once before any repeats: 0, 7,919, 15,838 and so on. Neighbouring calls therefore do not
    // hit neighbouring rows.
    auto found = b.store->entry(kOrganisation, b.rows[i++ * 7919 % b.rows.size()].entity_id);
    require(found);
    benchmark::DoNotOptimize(found);
  }
}

void EntryById_Raw(benchmark::State& st) {
  Bench& b = bench();
  static const std::string sql = entry_sql(state::ENTRY_BY_ID_CLAUSE);
  std::size_t i = 0;
  for (auto _ : st) {
    // Uses the same stride as the store's side, so both look up the same ids in the same order.
    auto found = raw_lookup(b.raw, sql, b.rows[i++ * 7919 % b.rows.size()].entity_id);
    benchmark::DoNotOptimize(found);
  }
}

void EntryByPath_Store(benchmark::State& st) {
  Bench& b = bench();
  std::size_t i = 0;
  for (auto _ : st) {
    auto found = b.store->entry_by_path(kOrganisation, b.rows[i++ * 7919 % b.rows.size()].path);
    require(found);
    benchmark::DoNotOptimize(found);
  }
}

void EntryByPath_Raw(benchmark::State& st) {
  Bench& b = bench();
  static const std::string sql = entry_sql(state::ENTRY_BY_PATH_CLAUSE);
  std::size_t i = 0;
  for (auto _ : st) {
    auto found = raw_lookup(b.raw, sql, b.rows[i++ * 7919 % b.rows.size()].path);
    benchmark::DoNotOptimize(found);
  }
}

void EntriesUnder_Store(benchmark::State& st) {
  Bench& b = bench();
  for (auto _ : st) {
    auto rows = b.store->entries_under(kOrganisation, b.under);
    require(rows);
    benchmark::DoNotOptimize(rows);
  }
  st.counters["rows"] = static_cast<double>(kUnderTarget);
}

void EntriesUnder_Raw(benchmark::State& st) {
  Bench& b = bench();
  static const std::string sql = entry_sql(state::ENTRIES_UNDER_CLAUSE);
  for (auto _ : st) {
    // Computed inside the loop so that its cost counts. It has to outlive the statement's steps,
    // because its two bounds are bound without a copy.
    const state::FolderRange range = state::folder_range(b.under);
    RawStatement s(b.raw, sql);
    s.text(1, kOrganisation);
    s.text(2, range.lower);
    s.text(3, range.upper);
    auto rows = raw_listing(s);
    benchmark::DoNotOptimize(rows);
  }
  st.counters["rows"] = static_cast<double>(kUnderTarget);
}

void EntriesParentsFirst_Store(benchmark::State& st) {
  Bench& b = bench();
  for (auto _ : st) {
    // Reads the whole organisation, so each iteration builds and frees 100,000 rows.
    auto rows = b.store->entries(kOrganisation);
    require(rows);
    benchmark::DoNotOptimize(rows);
  }
  st.counters["rows"] = static_cast<double>(kEntries);
}

void EntriesParentsFirst_Raw(benchmark::State& st) {
  Bench& b = bench();
  static const std::string sql = entry_sql(state::ENTRIES_PARENTS_FIRST_CLAUSE);
  for (auto _ : st) {
    RawStatement s(b.raw, sql);
    s.text(1, kOrganisation);
    auto rows = raw_listing(s);
    benchmark::DoNotOptimize(rows);
  }
  st.counters["rows"] = static_cast<double>(kEntries);
}

// 100,000 rows written into a new sync.db, one upsert call per row.
void Fill100k_Store(benchmark::State& st) {
  Bench& b = bench();
  for (auto _ : st) {
    const auto path = b.folder / "fill.db";
    {
      // The block closes the store before its files are deleted, and that closing falls within the
      // measured time.
      auto store = state::Store::open(path);
      require(store);
      for (const EntryRow& row : b.rows) require(store->upsert_entry(row));
    }
    std::error_code ec;
    // Removes the database and its two WAL side files. If they stayed, another pass would update
    // existing rows instead of inserting new ones.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path.string() + suffix, ec);
    }
  }
  st.counters["rows"] = static_cast<double>(b.rows.size());
}

// The same rows written as the enumeration writes them: 500 upserts to a page transaction.
void Fill100k_StorePages(benchmark::State& st) {
  Bench& b = bench();
  for (auto _ : st) {
    const auto path = b.folder / "fill.db";
    {
      auto store = state::Store::open(path);
      require(store);
      for (std::size_t start = 0; start < b.rows.size(); start += 500) {
        // 100,000 rows make 200 transactions. Each page is committed explicitly before the next
        // one begins.
        auto page = store->page_transaction();
        require(page);
        // Keeps the last page within the rows when their number is not a multiple of 500.
        const std::size_t end = std::min(b.rows.size(), start + 500);
        for (std::size_t i = start; i < end; ++i) require(store->upsert_entry(b.rows[i]));
        require(page->commit());
      }
    }
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path.string() + suffix, ec);
    }
  }
  st.counters["rows"] = static_cast<double>(b.rows.size());
}

void StoreFile(benchmark::State& st) {
  Bench& b = bench();
  // The size was taken during setup, so the loop measures nothing of interest; the result is in
  // the counters, and later upserts do not change it.
  for (auto _ : st) benchmark::DoNotOptimize(b.file_bytes);
  st.counters["entries"] = static_cast<double>(b.rows.size());
  st.counters["file_bytes"] = static_cast<double>(b.file_bytes);
  st.counters["bytes_per_entry"] =
      static_cast<double>(b.file_bytes) / static_cast<double>(b.rows.size());
}

// One iteration is enough here and for the two fills, as each fill already makes 100,000 calls.
// The others let the library choose the count.
BENCHMARK(StoreFile)->Iterations(1);
BENCHMARK(Fill100k_Store)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Fill100k_StorePages)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(UpsertEntry_Store);
BENCHMARK(UpsertEntry_Raw);
BENCHMARK(EntryById_Store);
BENCHMARK(EntryById_Raw);
BENCHMARK(EntryByPath_Store);
BENCHMARK(EntryByPath_Raw);
BENCHMARK(EntriesUnder_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(EntriesUnder_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(EntriesParentsFirst_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(EntriesParentsFirst_Raw)->Unit(benchmark::kMillisecond);

}  // namespace
