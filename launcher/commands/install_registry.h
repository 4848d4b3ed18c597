// The registry of running installs: campaign id to the install's cancel flag and its latest
// progress, behind one mutex. The install command holds an InstallGuard for its campaign from
// before its first broker call to its end; the progress and cancel commands only read and flag.
//
// Threads: any. The mutex is held for one map operation at a time and never while anything
// blocks; begin_install, report_progress and the guard's release run on the install's worker
// thread, install_progress and cancel on the event-loop thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/install/cancel_flag.h"
#include "core/install/progress.h"
#include "launcher/commands/command_records.h"

namespace kavro::commands {

struct InstallEntry {
  install::CancelFlag cancel;  // the flag the running install polls
  InstallProgress progress;    // the latest snapshot; Checking and zeros until the engine reports
};

class InstallGuard;

class InstallRegistry {
 public:
  InstallRegistry() = default;
  InstallRegistry(const InstallRegistry&) = delete;
  InstallRegistry& operator=(const InstallRegistry&) = delete;

  // A copy of the campaign's latest snapshot; none when no install of it runs.
  std::optional<InstallProgress> progress(std::string_view campaign_id) const;

  // Sets the running install's flag; false when none runs.
  bool cancel(std::string_view campaign_id) const;

 private:
  friend class InstallGuard;
  friend std::optional<InstallGuard> begin_install(const std::shared_ptr<InstallRegistry>&,
                                                   std::string_view);
  friend void end_install(InstallGuard&);
  friend void report_progress(const InstallGuard&, const install::Progress&);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, InstallEntry, Hash, std::equal_to<>> entries_;
};

// Proof that the install command holds its campaign's entry. Releasing it (destruction, on
// every way out including unwinding) removes the entry; a moved-from guard holds nothing.
class InstallGuard {
 public:
  InstallGuard(InstallGuard&& other) noexcept;
  InstallGuard& operator=(InstallGuard&&) = delete;
  InstallGuard(const InstallGuard&) = delete;
  ~InstallGuard();

  const std::string& campaign_id() const { return campaign_id_; }
  const install::CancelFlag& cancel() const { return cancel_; }

 private:
  friend std::optional<InstallGuard> begin_install(const std::shared_ptr<InstallRegistry>&,
                                                   std::string_view);
  friend void end_install(InstallGuard&);
  friend void report_progress(const InstallGuard&, const install::Progress&);
  InstallGuard(std::string campaign_id, std::shared_ptr<InstallRegistry> registry,
               install::CancelFlag cancel);

  std::string campaign_id_;
  std::shared_ptr<InstallRegistry> registry_;
  install::CancelFlag cancel_;
};

// A new entry (a fresh flag, Checking and zeros) and its guard; none, with the existing entry
// left untouched, when the campaign already has one.
[[nodiscard]] std::optional<InstallGuard> begin_install(
    const std::shared_ptr<InstallRegistry>& registry, std::string_view campaign_id);

// Removes the guard's entry now; the guard then holds nothing. Also what its release does.
void end_install(InstallGuard& guard);

// Overwrites the entry's snapshot with the engine's report; copies, allocates nothing.
void report_progress(const InstallGuard& guard, const install::Progress& progress);

}  // namespace kavro::commands
