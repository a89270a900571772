/*
 * Fills a fake document service with a sample drive, writes that drive to a file, reads it back,
 * and keeps the file up to date while the service runs. Saving turns the service's items into JSON
 * under a format line and swaps the finished file into place. Loading parses the whole file first,
 * then adds the items again through the service's own calls, parents before children, and last
 * moves its id numbering past the ids it read. DriveKeeper joins the two sides: the service's
 * change observer sets a flag under a mutex, and a saver thread waits for that flag and writes the
 * whole drive again.
 */
#include "demo/demo_drive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace yavorn::demo {

using test::DocumentSpec;
using test::FakeItem;
using test::FakeKind;
using test::FakeRegister;
using test::FakeService;
using test::FolderSpec;
using test::ProjectDocumentSpec;
using test::ProjectSpec;

// Folders and the project are added before what lies in them, because the id each of those calls
// returns is passed on as the parent or project of later items. The ids are fixed words rather
// than numbers, so id_number() gives 0 for them and they never raise the numbering after a load.
void add_sample_drive(FakeService& service) {
  service.add_organisation(kOrganisation, kOrganisationName);

  service.add_document(kOrganisation, {.name = "Welcome.txt",
                                       .content = "Welcome to the Acme Engineering drive.\n"
                                                  "Files appear here as placeholders; their "
                                                  "bytes come down when a program opens "
                                                  "them.\n",
                                       .id = "doc-welcome"});
  const std::string contracts =
      service.add_folder(kOrganisation, {.name = "Contracts", .id = "folder-contracts"});
  service.add_document(kOrganisation,
                       {.name = "Supply agreement.txt",
                        .content = "Supply agreement between Acme Engineering and Northwind.\n",
                        .parent_id = contracts,
                        .id = "doc-supply"});
  const std::string drawings =
      service.add_folder(kOrganisation, {.name = "Drawings", .id = "folder-drawings"});
  const std::string site = service.add_folder(
      kOrganisation, {.name = "Site A", .parent_id = drawings, .id = "folder-site-a"});
  service.add_document(kOrganisation, {.name = "Plan.txt",
                                       .content = "Site A ground plan, revision 3.\n",
                                       .parent_id = site,
                                       .id = "doc-plan"});
  // The one sample item marked read-only, in a folder whose other content is not.
  service.add_document(kOrganisation, {.name = "Standards.txt",
                                       .content = "Company drawing standards (view only).\n",
                                       .parent_id = drawings,
                                       .id = "doc-standards",
                                       .read_only = true});

  const std::string bridge =
      service.add_project(kOrganisation, {.name = "River Bridge", .id = "project-bridge"});
  service.add_project_document(kOrganisation, bridge,
                               {.name = "General arrangement.txt",
                                .content = "River Bridge general arrangement.\n",
                                .id = "pdoc-ga",
                                .register_columns = FakeRegister{.document_number = "RB-001",
                                                                 .title = "General arrangement",
                                                                 .revision = "C",
                                                                 .status = "Approved",
                                                                 .revision_date = "2026-11-30"}});
  service.add_project_document(kOrganisation, bridge,
                               {.name = "Foundation report.txt",
                                .content = "Foundation design report.\n",
                                .id = "pdoc-foundation",
                                .register_columns = FakeRegister{.document_number = "RB-002",
                                                                 .title = "Foundation report",
                                                                 .revision = "A",
                                                                 .status = "For review",
                                                                 .revision_date = "2026-12-01"}});
  // Placed in the project's inbox and given no register columns, unlike the two project documents
  // above.
  service.add_project_document(kOrganisation, bridge,
                               {.name = "Site photos.txt",
                                .content = "Photos dropped by the site team.\n",
                                .in_inbox = true,
                                .id = "pdoc-photos",
                                .read_only = false});
}

namespace {

// The first line of every kept drive; a later form of the file gets a new one.
constexpr const char* kFormat = "yavorn-demo-drive 1";

// kind_named() searches this list, while saving writes wire_text() of whatever kind an item has. A
// kind left out here would still be saved, but the file would then be refused on loading.
constexpr FakeKind kKinds[] = {FakeKind::Folder, FakeKind::Document, FakeKind::ProjectRoot,
                               FakeKind::ProjectInbox, FakeKind::ProjectDocument};

// Being noreturn lets functions such as kind_named() end in a call to this without returning a
// value.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error(file.string() + ": " + why);
}

FakeKind kind_named(const std::filesystem::path& file, const std::string& text) {
  for (const FakeKind kind : kKinds) {
    if (test::wire_text(kind) == text) return kind;
  }
  fail(file, "unknown item kind \"" + text + "\"");
}

// Documents may hold any bytes; JSON text only UTF-8.
std::string to_base64(const std::string& bytes) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating NUL,
  // hence the extra 1. For 5 bytes this is 4 * 2 + 1 = 9; the call returns 8, not counting the
  // NUL, and the resize below drops it. Empty input needs just the NUL and ends as an empty
  // string.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Gives nullopt for text that is not base64, so the caller can name the item in its error.
std::optional<std::string> from_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts the padding as bytes.
  const auto padding = static_cast<std::size_t>(std::distance(
      text.rbegin(), std::find_if(text.rbegin(), text.rend(), [](char c) { return c != '='; })));
  // For "QQ==" the decoder returns 3 and padding is 2, which leaves the one byte that was encoded.
  // Without this, documents whose length is not a multiple of 3 would come back with zero bytes at
  // the end. Valid base64 has at most two padding characters, hence the cap.
  bytes.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(padding, 2));
  return bytes;
}

// An unset field gets no key at all, so register_from() can tell it from a field set to empty
// text.
nlohmann::json register_json(const FakeRegister& r) {
  nlohmann::json value = nlohmann::json::object();
  const auto put = [&](const char* key, const std::optional<std::string>& field) {
    if (field) value[key] = *field;
  };
  put("documentNumber", r.document_number);
  put("title", r.title);
  put("revision", r.revision);
  put("status", r.status);
  put("revisionDate", r.revision_date);
  return value;
}

FakeRegister register_from(const nlohmann::json& value) {
  const auto get = [&](const char* key) -> std::optional<std::string> {
    if (!value.contains(key)) return std::nullopt;
    return value.at(key).get<std::string>();
  };
  // Filled by position, so the order must stay that of FakeRegister's members. All five have the
  // same type, and the compiler would not notice two of them swapped.
  return {get("documentNumber"), get("title"), get("revision"), get("status"), get("revisionDate")};
}

// Optional values are left out when unset, and item_from() tests for the key to restore that
// state. A key added or renamed here has to change there too.
nlohmann::json item_json(const FakeItem& item) {
  nlohmann::json value = {{"kind", test::wire_text(item.kind)},
                          {"id", item.id},
                          {"name", item.name},
                          {"modifiedAt", item.modified_at},
                          {"readOnly", item.read_only},
                          {"locked", item.locked}};
  if (item.project_id) value["projectId"] = *item.project_id;
  // The two parent keys are written together; item_from() takes the presence of parentKind as the
  // promise that parentId is there.
  if (item.parent_kind) {
    value["parentKind"] = test::wire_text(*item.parent_kind);
    value["parentId"] = item.parent_id;
  }
  if (item.writable) value["writable"] = *item.writable;
  if (item.is_document()) {
    value["content"] = to_base64(item.content);
    value["contentType"] = item.content_type;
    value["version"] = item.version;
  }
  if (item.register_columns) value["register"] = register_json(*item.register_columns);
  return value;
}

// Keys read with at() and no test before are required: a missing key or a wrong type throws a JSON
// exception, which load_drive() turns into an error naming the file.
FakeItem item_from(const std::filesystem::path& file, const nlohmann::json& value) {
  FakeItem item;
  item.kind = kind_named(file, value.at("kind").get<std::string>());
  item.id = value.at("id").get<std::string>();
  item.name = value.at("name").get<std::string>();
  item.modified_at = value.at("modifiedAt").get<std::string>();
  item.read_only = value.at("readOnly").get<bool>();
  item.locked = value.at("locked").get<bool>();
  if (value.contains("projectId")) item.project_id = value.at("projectId").get<std::string>();
  if (value.contains("parentKind")) {
    item.parent_kind = kind_named(file, value.at("parentKind").get<std::string>());
    item.parent_id = value.at("parentId").get<std::string>();
  }
  if (value.contains("writable")) item.writable = value.at("writable").get<bool>();
  if (item.is_document()) {
    auto content = from_base64(value.at("content").get<std::string>());
    if (!content) fail(file, "the content of " + item.id + " is not base64");
    item.content = std::move(*content);
    item.content_type = value.at("contentType").get<std::string>();
    item.version = value.at("version").get<std::int64_t>();
  }
  if (value.contains("register")) item.register_columns = register_from(value.at("register"));
  return item;
}

// Adds one item whose parent is there already, then gives it the version and times it had.
void restore(FakeService& service, const FakeItem& item, const std::vector<FakeItem>& all) {
  // An empty parent_kind compares unequal to Folder, so items at the top count as not under a
  // folder. A parent that is a project or an inbox is not passed as a folder id either; project_id
  // and in_inbox say where such items belong.
  const bool under_folder = item.parent_kind == FakeKind::Folder;
  switch (item.kind) {
    case FakeKind::Folder:
      service.add_folder(kOrganisation,
                         {.name = item.name,
                          .parent_id = under_folder ? std::optional(item.parent_id) : std::nullopt,
                          .project_id = item.project_id,
                          .id = item.id,
                          .read_only = item.read_only,
                          .writable = item.writable});
      break;
    case FakeKind::Document:
      service.add_document(
          kOrganisation, {.name = item.name,
                          .content = item.content,
                          .parent_id = under_folder ? std::optional(item.parent_id) : std::nullopt,
                          .id = item.id,
                          .content_type = item.content_type,
                          .read_only = item.read_only,
                          .writable = item.writable,
                          .locked = item.locked});
      break;
    case FakeKind::ProjectRoot: {
      ProjectSpec spec{.name = item.name, .id = item.id};
      // add_project() makes the inbox along with the project, so the inbox's name has to be known
      // now. It is taken from the inbox's own record, which has the same id as the project.
      for (const FakeItem& other : all) {
        if (other.kind == FakeKind::ProjectInbox && other.id == item.id) {
          spec.inbox_name = other.name;
        }
      }
      service.add_project(kOrganisation, spec);
      break;
    }
    case FakeKind::ProjectInbox:
      break;  // made with its project
    case FakeKind::ProjectDocument:
      service.add_project_document(
          kOrganisation, item.project_id.value_or(""),
          {.name = item.name,
           .content = item.content,
           .folder_id = under_folder ? std::optional(item.parent_id) : std::nullopt,
           .in_inbox = item.parent_kind == FakeKind::ProjectInbox,
           .id = item.id,
           .content_type = item.content_type,
           .read_only = item.read_only,
           .register_columns = item.register_columns});
      break;
  }
  // The calls above pass no version or modification time, and some pass no writable or locked
  // state, so these are set on the finished item. An inbox reaches this step too, although nothing
  // was added for it.
  service.modify(kOrganisation, item.kind, item.id, [&](FakeItem& made) {
    made.version = item.version;
    made.modified_at = item.modified_at;
    made.writable = item.writable;
    made.locked = item.locked;
  });
}

// The number a generated id ("doc-12") ends in.
std::uint64_t id_number(const std::string& id) {
  const std::size_t dash = id.rfind('-');
  // An id without a dash, or with nothing after it, counts as 0, which leaves the maximum in
  // load_drive() unchanged.
  if (dash == std::string::npos || dash + 1 == id.size()) return 0;
  std::uint64_t n = 0;
  for (std::size_t i = dash + 1; i < id.size(); ++i) {
    // A non-digit makes the whole result 0, so "folder-contracts" gives 0 and "doc-12" gives 12.
    // The limit is tested before multiplying: with n at most UINT64_MAX / 20, n * 10 + 9 still
    // fits.
    if (id[i] < '0' || id[i] > '9' || n > UINT64_MAX / 20) return 0;
    n = n * 10 + static_cast<std::uint64_t>(id[i] - '0');
  }
  return n;
}

}  // namespace

// Throws if the file cannot be written or put in place; the constructor of DriveKeeper lets that
// through, its saver thread reports it.
void save_drive(const FakeService& service, const std::filesystem::path& file) {
  nlohmann::json items = nlohmann::json::array();
  for (const FakeItem& item : service.items(kOrganisation)) items.push_back(item_json(item));
  const nlohmann::json drive = {
      {"organisation", kOrganisation}, {"name", kOrganisationName}, {"items", std::move(items)}};
  // The new text goes to a file beside the old one and is renamed over it when complete. A write
  // that fails halfway thus leaves the last good drive as it was.
  const std::filesystem::path next = file.string() + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << kFormat << '\n' << drive.dump(1) << '\n';
    // Pushes out the buffered text so that the check below also sees errors from the actual write.
    // The enclosing block closes the stream before the rename.
    out.flush();
    if (!out) fail(next, std::strerror(errno));
  }
  std::error_code error;
  std::filesystem::rename(next, file, error);
  if (error) fail(file, error.message());
}

// Returns false when there is no such file, so the caller can start a new drive, and true once the
// drive is loaded. A file that exists but cannot be used throws instead of passing for a missing
// one.
bool load_drive(FakeService& service, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(file)) return false;
    fail(file, "cannot be read");
  }
  std::string first;
  // Takes the format line off the stream, which leaves exactly the JSON for parse() below. An
  // empty file gives an empty line and is refused.
  std::getline(in, first);
  if (first != kFormat)
    fail(file, "not a kept demo drive (its first line is not \"" + std::string(kFormat) + "\")");
  // The items are all read into this list before the service is touched, so broken JSON or a bad
  // field leaves the service as it was.
  std::vector<FakeItem> items;
  std::string name;
  try {
    const nlohmann::json drive = nlohmann::json::parse(in);
    if (drive.at("organisation").get<std::string>() != kOrganisation) {
      // Throws a runtime_error, which the handler below does not catch, so the message arrives
      // unchanged.
      fail(file, "the drive of another organisation");
    }
    name = drive.at("name").get<std::string>();
    for (const auto& value : drive.at("items")) items.push_back(item_from(file, value));
  } catch (const nlohmann::json::exception& e) {
    fail(file, e.what());
  }

  service.add_organisation(kOrganisation, name);
  // Parents before their children: an item moved into a folder made after it comes later.
  std::set<std::pair<FakeKind, std::string>> made;
  // These pointers stay valid because the items vector is not changed after this point.
  std::vector<const FakeItem*> waiting;
  for (const FakeItem& item : items) waiting.push_back(&item);
  // Goes over the list until nothing waits. If the file lists Plan.txt, Site A and Drawings in
  // that order, the first pass makes Drawings, the second Site A and the third Plan.txt. When
  // parents already come first, one pass is enough.
  while (!waiting.empty()) {
    std::vector<const FakeItem*> later;
    for (const FakeItem* item : waiting) {
      if (item->parent_kind && !made.count({*item->parent_kind, item->parent_id})) {
        later.push_back(item);
        continue;
      }
      restore(service, *item, items);
      made.insert({item->kind, item->id});
      // The inbox exists as soon as its project does, so documents in it need not wait for the
      // inbox's own record.
      if (item->kind == FakeKind::ProjectRoot) made.insert({FakeKind::ProjectInbox, item->id});
    }
    // A pass that made nothing would repeat forever. It means a parent is not in the file, or that
    // folders contain each other in a circle.
    if (later.size() == waiting.size()) {
      fail(file, "the item " + later.front()->id + " is in a folder the file does not hold");
    }
    waiting = std::move(later);
  }

  // Ids the service makes from now on must not be one of these.
  std::uint64_t highest = 0;
  for (const FakeItem& item : items) highest = std::max(highest, id_number(item.id));
  service.number_ids_above(highest);
  return true;
}

// The first save runs here, before the thread starts, so a file that cannot be written makes
// construction fail instead of being reported later from the thread. The observer is set last,
// when the thread it wakes exists.
DriveKeeper::DriveKeeper(FakeService& service, std::filesystem::path file, Tell tell)
    : service_(service), file_(std::move(file)), tell_(std::move(tell)) {
  save_drive(service_, file_);
  saver_ = std::thread([this] { run(); });
  service_.set_change_observer([this](const FakeItem& item, bool deleted) {
    // Called before mu_ is taken, so a slow listener does not hold up the saver thread.
    if (tell_) tell_(item, deleted);
    {
      std::lock_guard lock(mu_);
      unsaved_ = true;
    }
    changed_.notify_one();
  });
}

// The order matters: first the observer goes, so no new change is flagged, then the thread is told
// to stop, then it is joined. A change flagged before that is still written, so this can wait for
// a whole save.
DriveKeeper::~DriveKeeper() {
  // No change is told once this returns.
  service_.set_change_observer({});
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_one();
  saver_.join();
}

void DriveKeeper::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return unsaved_ || stopping_; });
    // Reached without unsaved changes only when stopping. If both flags are set, the drive is
    // saved once more and the next round returns.
    if (!unsaved_) return;
    // Cleared before saving, not after: a change that arrives during the save sets it again and
    // leads to another save. Changes that pile up meanwhile share that one save, since the whole
    // drive is written each time.
    unsaved_ = false;
    // The observer needs mu_ to flag a change, so holding it during the save would block whoever
    // is changing the service until the file is written.
    lock.unlock();
    try {
      save_drive(service_, file_);
    } catch (const std::exception& e) {
      std::cerr << "the drive was not saved: " << e.what() << std::endl;
    }
    lock.lock();
  }
}

}  // namespace yavorn::demo
