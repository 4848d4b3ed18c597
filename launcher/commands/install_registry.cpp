/*
 * Keeps one map entry per running install and ties its life to a guard. begin_install inserts the
 * entry and hands out the guard, report_progress writes through that guard, and end_install, which
 * the destructor also calls, erases it. progress and cancel look entries up by campaign id under
 * the same mutex.
 */
#include "launcher/commands/install_registry.h"

#include <utility>

namespace kavro::commands {

std::optional<InstallProgress> InstallRegistry::progress(std::string_view campaign_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(campaign_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.progress;
}

bool InstallRegistry::cancel(std::string_view campaign_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(campaign_id);
  if (it == entries_.end()) return false;
  // Works from a const method because the entry itself stays as it is; the request goes to the
  // flag that the guard shares.
  install::request_cancel(it->second.cancel);
  return true;
}

InstallGuard::InstallGuard(std::string campaign_id, std::shared_ptr<InstallRegistry> registry,
                           install::CancelFlag cancel)
    : campaign_id_(std::move(campaign_id)),
      registry_(std::move(registry)),
      cancel_(std::move(cancel)) {}

InstallGuard::InstallGuard(InstallGuard&& other) noexcept
    : campaign_id_(std::move(other.campaign_id_)),
      registry_(std::exchange(other.registry_, nullptr)),
      cancel_(other.cancel_) {}

InstallGuard::~InstallGuard() {
  end_install(*this);
}

std::optional<InstallGuard> begin_install(const std::shared_ptr<InstallRegistry>& registry,
                                          std::string_view campaign_id) {
  std::string key(campaign_id);
  install::CancelFlag flag = install::new_cancel_flag();
  {
    std::lock_guard lock(registry->mutex_);
    if (registry->entries_.contains(key)) return std::nullopt;
    registry->entries_.emplace(key, InstallEntry{flag, InstallProgress{}});
  }
  // Built after the lock is released: a guard destroyed under the lock would lock the same mutex
  // again in end_install.
  return InstallGuard(std::move(key), registry, std::move(flag));
}

void end_install(InstallGuard& guard) {
  // The local pointer outlives the lock below, so the mutex still exists when it is unlocked, even
  // if this was the last owner.
  const std::shared_ptr<InstallRegistry> registry = std::exchange(guard.registry_, nullptr);
  if (registry == nullptr) return;
  std::lock_guard lock(registry->mutex_);
  registry->entries_.erase(guard.campaign_id_);
}

void report_progress(const InstallGuard& guard, const install::Progress& progress) {
  if (guard.registry_ == nullptr) return;
  std::lock_guard lock(guard.registry_->mutex_);
  const auto it = guard.registry_->entries_.find(guard.campaign_id_);
  if (it != guard.registry_->entries_.end()) it->second.progress = InstallProgress::from(progress);
}

}  // namespace kavro::commands
