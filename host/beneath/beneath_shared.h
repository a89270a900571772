// What the units of acting beneath a root share (beneath.cpp: roots, resolution and acts;
// beneath_kept.cpp: the folders kept open beneath a root). Not for use outside host/beneath.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "host/beneath/beneath.h"

namespace yavorn::host::beneath::detail {

tl::expected<struct stat, int> stat_of(int fd);
// Whether the walk would cross a mount at `fd`: another device than the top, or the root of a
// mount of the same file system (a bind mount), where the kernel can tell.
bool crosses_mount(int fd, const struct stat& st, dev_t top);
// The names of a relative path, "" and "." left out.
std::vector<std::string_view> names_of(std::string_view relative);
// The item `fd` stands for, once fstat shows it is a regular file or folder (and `expected`).
tl::expected<Item, int> checked(Fd fd, const std::optional<Identity>& expected);
// Notes the names of a path about to be handed to the kernel to resolve.
void resolving(std::string_view path);

// Drops every kept folder and watch (those beneath a root being attached or detached among them).
void forget_kept(const Fd* root);
// Whether a relative path is plain names: no "." or "..", no empty name, so that it names one
// folder as a key.
bool plain(std::string_view relative);
// The folder `relative` (plain names) beneath `root`, O_PATH | O_DIRECTORY: kept, or opened
// from the kept folder just above it, or from the root. Its fstat in `seen` when asked.
tl::expected<std::shared_ptr<const Fd>, int> folder_beneath(const std::shared_ptr<const Fd>& root,
                                                            std::string_view relative,
                                                            struct stat* seen = nullptr);

}  // namespace yavorn::host::beneath::detail
