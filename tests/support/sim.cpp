#include "support/sim.h"

#include "host/common/faults.h"

namespace yavorn::host::sim {

namespace {

std::int32_t hresult_of(const IoError& error) {
  return error.hresult();
}

}  // namespace

// ---- Program ----------------------------------------------------------------------------

Program::Program(fs::Handle handle, Identity who)
    : handle_(std::move(handle)), who_(std::move(who)), token_(new_requester_token()) {}

tl::expected<Program, IoError> Program::open(std::string_view path, std::uint32_t access,
                                             std::uint32_t share, std::uint32_t disposition,
                                             Identity who) {
  auto handle = fs::create_file(path, access, share, disposition, 0);
  if (!handle) return tl::unexpected(handle.error());
  return Program(std::move(*handle), std::move(who));
}

tl::expected<std::vector<std::uint8_t>, IoError> Program::read(std::uint64_t offset,
                                                               std::size_t length) {
  RequesterScope scope(Requester{who_.process_id, who_.image_path, token_});
  std::vector<std::uint8_t> buffer(length);
  auto n = fs::read(handle_, offset, buffer);
  if (!n) return tl::unexpected(n.error());
  buffer.resize(*n);
  return buffer;
}

tl::expected<std::size_t, IoError> Program::write(std::uint64_t offset,
                                                  std::span<const std::uint8_t> data) {
  RequesterScope scope(Requester{who_.process_id, who_.image_path, token_});
  return fs::write(handle_, offset, data);
}

tl::expected<void, IoError> Program::close() {
  return handle_.close();
}

std::size_t Program::abort() const {
  return abort_requests(token_);
}

// ---- Shell ------------------------------------------------------------------------------

Shell::Shell(Identity who) : who_(std::move(who)) {}

Requester Shell::requester() const {
  return Requester{who_.process_id, who_.image_path, 0};
}

tl::expected<void, std::int32_t> Shell::remove(std::string_view path) const {
  const std::string posix = fs::to_posix_path(path);
  const auto found = fs::find_first(posix);
  if (!found) return tl::unexpected(hresult_of(found.error()));
  const std::uint32_t attributes = found->attributes;
  const bool directory = (attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!directory && (attributes & fs::FILE_ATTRIBUTE_READONLY) != 0) {
    return tl::unexpected(E_ACCESSDENIED);
  }
  // A link to a folder goes as a link; what it leads to stays.
  const bool link =
      fs::is_name_surrogate(*found) && found->reparse_tag == fs::IO_REPARSE_TAG_SYMLINK;
  std::int32_t status = 0;
  {
    RequesterScope scope(requester());
    status = raise_notify_delete(posix, directory);
  }
  if (status != STATUS_SUCCESS) return tl::unexpected(hresult_from_nt(status));
  const auto done = directory && !link ? fs::remove_directory(posix) : fs::delete_file(posix);
  if (!done) return tl::unexpected(hresult_of(done.error()));
  return {};
}

tl::expected<void, std::int32_t> Shell::remove_tree(std::string_view path) const {
  const std::string posix = fs::to_posix_path(path);
  const auto found = fs::find_first(posix);
  if (!found) return tl::unexpected(hresult_of(found.error()));
  // Never down through a link or a mount point: what lies there is another tree.
  if ((found->attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0 && !fs::is_name_surrogate(*found)) {
    const auto children = fs::list_directory(posix);
    if (!children) return tl::unexpected(hresult_of(children.error()));
    for (const auto& child : *children) {
      if (auto done = remove_tree(posix + "/" + child.name); !done) return done;
    }
  }
  return remove(posix);
}

tl::expected<void, std::int32_t> Shell::rename(std::string_view from, std::string_view to) const {
  const std::string source = fs::to_posix_path(from);
  const std::string target = fs::to_posix_path(to);
  const auto attributes = fs::get_attributes(source);
  if (!attributes) return tl::unexpected(hresult_of(attributes.error()));
  const bool directory = (*attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!directory && (*attributes & fs::FILE_ATTRIBUTE_READONLY) != 0) {
    return tl::unexpected(E_ACCESSDENIED);
  }
  std::int32_t status = 0;
  {
    RequesterScope scope(requester());
    status = raise_notify_rename(source, target, directory);
  }
  if (status != STATUS_SUCCESS) return tl::unexpected(hresult_from_nt(status));
  const auto done = fs::move(source, target, false);
  if (!done) return tl::unexpected(hresult_of(done.error()));
  return {};
}

tl::expected<void, std::int32_t> Shell::create_file(std::string_view path,
                                                    std::span<const std::uint8_t> content) const {
  auto handle = fs::create_file(path, fs::GENERIC_WRITE, fs::FILE_SHARE_READ, fs::CREATE_NEW, 0);
  if (!handle) return tl::unexpected(hresult_of(handle.error()));
  if (!content.empty()) {
    const auto written = fs::write(*handle, 0, content);
    if (!written) return tl::unexpected(hresult_of(written.error()));
  }
  if (auto closed = handle->close(); !closed) return tl::unexpected(hresult_of(closed.error()));
  return {};
}

tl::expected<void, std::int32_t> Shell::create_directory(std::string_view path) const {
  const auto done = fs::create_directory(path);
  if (!done) return tl::unexpected(hresult_of(done.error()));
  return {};
}

tl::expected<void, std::int32_t> Shell::set_pin(std::string_view path,
                                                std::uint32_t pin_state) const {
  const auto attributes = fs::get_attributes(path);
  if (!attributes) return tl::unexpected(hresult_of(attributes.error()));
  std::uint32_t wanted = *attributes & ~(fs::FILE_ATTRIBUTE_PINNED | fs::FILE_ATTRIBUTE_UNPINNED);
  if (pin_state == 1) wanted |= fs::FILE_ATTRIBUTE_PINNED;
  if (pin_state == 2) wanted |= fs::FILE_ATTRIBUTE_UNPINNED;
  const auto done = fs::set_attributes(path, wanted);
  if (!done) return tl::unexpected(hresult_of(done.error()));
  return {};
}

// ---- Provider ---------------------------------------------------------------------------

tl::expected<std::unique_ptr<Provider>, std::int32_t> Provider::connect(std::string_view root,
                                                                        Handlers handlers,
                                                                        std::uint32_t flags) {
  std::unique_ptr<Provider> provider(new Provider(std::move(handlers)));
  std::vector<CfCallbackRegistration> table;
  if (provider->handlers_.fetch_data) table.push_back({CF_CALLBACK_TYPE_FETCH_DATA, &on_fetch});
  if (provider->handlers_.cancel_fetch_data) {
    table.push_back({CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &on_cancel});
  }
  if (provider->handlers_.notify_delete) {
    table.push_back({CF_CALLBACK_TYPE_NOTIFY_DELETE, &on_delete});
  }
  if (provider->handlers_.notify_rename) {
    table.push_back({CF_CALLBACK_TYPE_NOTIFY_RENAME, &on_rename});
  }
  table.push_back({CF_CALLBACK_TYPE_NONE, nullptr});
  CfConnectionKey key = 0;
  const std::int32_t hr = cf_connect_sync_root(root, table, provider.get(), flags, &key);
  if (hr != S_OK) return tl::unexpected(hr);
  provider->key_ = key;
  provider->connected_ = true;
  return provider;
}

Provider::~Provider() {
  disconnect();
}

std::int32_t Provider::disconnect() {
  if (!connected_) return S_OK;
  connected_ = false;
  return cf_disconnect_sync_root(key_);
}

CfOperationInfo Provider::keys_of(const CfCallbackInfo& info) {
  return CfOperationInfo{0, info.connection_key, info.transfer_key, info.request_key};
}

std::int32_t Provider::transfer(const CfOperationInfo& keys, std::int64_t offset,
                                std::span<const std::uint8_t> bytes) {
  CfOperationInfo op = keys;
  op.type = CF_OPERATION_TYPE_TRANSFER_DATA;
  CfOperationParameters p;
  p.buffer = bytes.data();
  p.offset = offset;
  p.length = static_cast<std::int64_t>(bytes.size());
  return cf_execute(op, p);
}

std::int32_t Provider::fail(const CfOperationInfo& keys, std::int64_t offset, std::int64_t length,
                            std::int32_t status) {
  CfOperationInfo op = keys;
  op.type = CF_OPERATION_TYPE_TRANSFER_DATA;
  CfOperationParameters p;
  p.completion_status = status;
  p.offset = offset;
  p.length = length;
  return cf_execute(op, p);
}

std::int32_t Provider::acknowledge(const CfOperationInfo& keys, std::uint32_t type,
                                   std::int32_t status) {
  CfOperationInfo op = keys;
  op.type = type;
  CfOperationParameters p;
  p.completion_status = status;
  return cf_execute(op, p);
}

void Provider::on_fetch(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  static_cast<const Provider*>(info->callback_context)
      ->handlers_.fetch_data(*info, params->fetch_data);
}

void Provider::on_cancel(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  static_cast<const Provider*>(info->callback_context)
      ->handlers_.cancel_fetch_data(*info, params->cancel);
}

void Provider::on_delete(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  static_cast<const Provider*>(info->callback_context)
      ->handlers_.notify_delete(*info, params->delete_);
}

void Provider::on_rename(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  static_cast<const Provider*>(info->callback_context)
      ->handlers_.notify_rename(*info, params->rename);
}

// ---- Injection, journal, faults ---------------------------------------------------------

InjectResult inject(std::string_view root, std::uint32_t type, CfCallbackInfo info,
                    CfCallbackParameters parameters) {
  return inject_callback(root, type, std::move(info), std::move(parameters));
}

Journal::Journal() : shared_(std::make_shared<Shared>()) {
  std::weak_ptr<Shared> weak = shared_;
  set_execute_observer([weak](const ExecuteRecord& record) {
    const auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard guard(shared->mu);
    shared->records.push_back(record);
    shared->cv.notify_all();
  });
}

Journal::~Journal() {
  set_execute_observer(nullptr);
}

std::vector<ExecuteRecord> Journal::records() const {
  std::lock_guard guard(shared_->mu);
  return shared_->records;
}

std::vector<ExecuteRecord> Journal::executes() const {
  std::vector<ExecuteRecord> out;
  for (auto& r : records()) {
    if (!r.progress) out.push_back(std::move(r));
  }
  return out;
}

bool Journal::wait_for(const std::function<bool(const std::vector<ExecuteRecord>&)>& holds,
                       std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return holds(shared_->records); });
}

void Journal::clear() {
  std::lock_guard guard(shared_->mu);
  shared_->records.clear();
}

void inject_fault(std::string operation, std::int32_t code, std::uint32_t count) {
  faults::inject(std::move(operation), code, count);
}

void clear_faults() {
  faults::clear();
}

}  // namespace yavorn::host::sim
