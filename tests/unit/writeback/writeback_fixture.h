#pragma once
// A write-back over a real store (temp sync.db, a clock the test sets) and the real platform
// adapter, with an event queue the test reads.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/event_queue.h"
#include "hydration/hydrator.h"
#include "platform/cloud_filter.h"
#include "remote/client_slot.h"
#include "state/store.h"
#include "support/temp_dir.h"
#include "writeback/writeback.h"

namespace yavorn::writeback::testing {

class WritebackTest : public ::testing::Test {
 protected:
  WritebackTest() {
    auto opened = state::Store::open(dir / "data" / "sync.db", [this] { return now.load(); });
    EXPECT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    slot = std::make_shared<remote::ClientSlot>();
    platform = platform::CloudFilter::create(*store, hydration::Hydrator::create(*store, slot),
                                             "/opt/yavorn/yavorn-sync,0", dir / "data");
    writeback =
        Writeback::create(*store, platform, slot, "LAPTOP-7", [this] { return now.load(); });
    auto [s, r] = make_event_queue();
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
    writeback->set_event_sender(*sender);
  }

  // Every event sent so far, as compact JSON; the queue is closed by this.
  std::vector<std::string> events() {
    sender.reset();
    std::vector<std::string> out;
    while (auto e = receiver->pop()) out.push_back(e->dump());
    return out;
  }

  // The organisation's queued rows as "kind payload".
  // Each queued row as its kind and what it does: the payload without the state it is checked
  // against before sending (an edit's or a move's base, a delete's name and folder), which
  // queued_as_stored shows.
  std::vector<std::string> queued(const std::string& organisation_id) {
    std::vector<std::string> out;
    for (const std::string& row : queued_as_stored(organisation_id)) {
      const auto space = row.find(' ');
      auto op = WriteOp::deserialize(row.substr(space + 1));
      if (!op) {
        out.push_back(row);
        continue;
      }
      std::visit(
          [](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, WriteOp::Upload> ||
                          std::is_same_v<V, WriteOp::Rename>) {
              v.base.reset();
            } else if constexpr (std::is_same_v<V, WriteOp::Delete>) {
              if (v.base) {
                v.base->name.reset();
                v.base->parent_id.reset();
              }
            }
          },
          op->op);
      out.push_back(row.substr(0, space) + " " + op->serialize());
    }
    return out;
  }
  std::vector<std::string> queued_as_stored(const std::string& organisation_id) {
    std::vector<std::string> out;
    auto rows = store->pending_ops(organisation_id);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.kind + " " + row.payload);
    return out;
  }

  yavorn::test::TempDir dir;
  std::atomic<std::int64_t> now{1'741'478'400};  // 2025-03-09 00:00:00 UTC
  std::optional<state::Store> store;
  std::shared_ptr<remote::ClientSlot> slot;
  std::shared_ptr<platform::CloudFilter> platform;
  std::shared_ptr<Writeback> writeback;
  std::optional<EventSender> sender;
  std::optional<EventReceiver> receiver;
};

}  // namespace yavorn::writeback::testing
