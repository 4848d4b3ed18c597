/*
 * Maps the page's update commands to calls on the Updater. A check remembers the update it finds
 * and gives the page a number for it; the other commands bring that number back to recall the
 * update. Bad numbers and missing packages are refused at once on the caller's thread, while
 * fetching and installing run as tasks that answer when done.
 */
#include "launcher/host/update_commands.h"

#include <memory>
#include <utility>

namespace kavro::host {
namespace {

using commands::Json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The update's number as the page sends it back: a non-negative integer.
std::optional<std::uint64_t> read_rid(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find("rid");
  if (it == arguments.end()) return std::nullopt;
  // Unsigned comes first because is_number_integer is true for unsigned values too, and those
  // above the int64 range would not survive the signed read.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The range is tested before the cast, which is undefined for values that do not fit; NaN
    // fails it too. Below 2^53 a double holds each integer exactly. 3.0 gives 3, while 2.5
    // truncates to 2, differs and is refused.
    if (d >= 0 && d < 9007199254740992.0 &&
        d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

}  // namespace

bool handle_update_command(Updater& updater, commands::TaskRunner& tasks, commands::Call& call) {
  if (call.name == kUpdaterCheckCommand) {
    // A std::function must be copyable, which a unique_ptr capture would prevent, hence the shared
    // reply.
    tasks.spawn([updater, reply = std::shared_ptr<commands::Reply>(std::move(call.reply))] {
      auto found = updater.check();
      if (!found) return reply->reject(Json(found.error().message));
      if (!*found) return reply->resolve(Json(nullptr));
      const Update& update = **found;
      Json answer = Json::object();
      answer["rid"] = updater.remember(update);
      answer["version"] = update.version;
      answer["currentVersion"] = update.current_version;
      answer["notes"] = optional_text(update.notes);
      answer["date"] = optional_text(update.date);
      reply->resolve(std::move(answer));
    });
    return true;
  }
  const bool download = call.name == kUpdaterDownloadCommand;
  const bool install = call.name == kUpdaterInstallCommand;
  if (!download && !install && call.name != kUpdaterDownloadAndInstallCommand) return false;
  // Taken only once the name is known to be ours, so a call that is turned down keeps its reply.
  std::unique_ptr<commands::Reply> reply = std::move(call.reply);
  const auto rid = read_rid(call.arguments);
  if (!rid) {
    reply->reject(Json("the update's handle (rid) is missing or not a number"));
    return true;
  }
  auto update = updater.recall(*rid);
  if (!update) {
    reply->reject(Json("no update with this handle: look for an update again"));
    return true;
  }
  Package package = install ? updater.kept(*rid) : nullptr;
  if (install && !package) {
    reply->reject(Json("this update has not been downloaded: download it first"));
    return true;
  }
  tasks.spawn([updater, rid = *rid, download, install, update = std::move(*update),
               package = std::move(package),
               reply = std::shared_ptr<commands::Reply>(std::move(reply))] {
    // Starts out as success, so a download that was kept falls through to the null answer.
    std::expected<void, UpdateError> done;
    if (download) {
      auto fetched = updater.download(update);
      if (!fetched) return reply->reject(Json(fetched.error().message));
      updater.keep(rid, std::move(*fetched));
    } else if (install) {
      done = updater.install(update, package);
      // Only a successful install drops the package; after a failure the page can retry without
      // downloading again.
      if (done) updater.forget_kept(rid);
    } else {
      done = updater.download_and_install(update);
    }
    if (!done) return reply->reject(Json(done.error().message));
    reply->resolve(Json(nullptr));
  });
  return true;
}

}  // namespace kavro::host
