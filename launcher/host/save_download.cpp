/*
 * Carries each WebKit download from its start to the file that the user chose. Every download gets
 * a Save, which its three signal handlers share: one opens the dialog and, once a name is
 * accepted, points WebKit at a temporary file; one reports a failure and removes that file; the
 * last copies it to the target through save_file and deletes the Save. WebKit emits "finished"
 * after "failed" too, so the Save is freed in that one place.
 */
#include "launcher/host/save_download.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/common/unique_fd.h"
#include "launcher/host/gobject_owner.h"

namespace kavro::host {
namespace {

constexpr const char* kDialogTitle = "Save as file";
constexpr const char* kFailureTitle = "Not saved";

// One download from its start to its end; deleted once WebKit says it finished.
struct Save {
  // A reference of its own, dropped when the Save is deleted.
  GObjectOwner<WebKitDownload> download;
  std::string name;  // the file's name: the one offered, then the one chosen
  std::filesystem::path target;
  std::filesystem::path received;  // WebKit's copy, private to this user; empty until made
  bool told = false;               // a failure was told already, or the tester cancelled
};

GtkWindow* window_of(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  // For a widget that is in no window GTK returns the topmost widget it has, possibly the view
  // itself, hence the type check below. With null the dialogs open without a parent.
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void tell_failure(Save& save, const std::string& text) {
  // Cancelling a download makes WebKit emit "failed"; on_failed sees this flag and does not open a
  // second message.
  save.told = true;
  GtkWidget* message = gtk_message_dialog_new(
      window_of(save.download.get()),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s could not be saved", save.name.c_str());
  // The text goes in as an argument, not as the format, because it may hold percent signs.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(message), kFailureTitle);
  // The message is shown without waiting, so it has to destroy itself when it is answered.
  g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(message);
}

void drop_received(Save& save) {
  if (save.received.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(save.received, ignored);
  // An empty path makes a second call do nothing: after a failure both on_failed and on_finished
  // come by.
  save.received.clear();
}

// Where the dialog starts: the user's Downloads folder, else the home folder.
std::string start_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

// WebKit writes what the page offers into a private file of its own; the launcher writes the
// tester's file from it, so a failure there comes with the system's own text.
void chosen(Save& save, GtkFileChooser* chooser) {
  const GText file(gtk_file_chooser_get_filename(chooser));
  // GTK gives null when the choice has no path on the local file system.
  if (!file) {
    tell_failure(save, "Choose a folder on this computer.");
    webkit_download_cancel(save.download.get());
    return;
  }
  save.target = file.get();
  save.name = save.target.filename().string();
  GError* error = nullptr;
  char* received = nullptr;
  const int fd = g_file_open_tmp("kavro-save-XXXXXX", &received, &error);  // mode 0600
  if (fd < 0) {
    tell_failure(save, error->message);
    g_error_free(error);
    webkit_download_cancel(save.download.get());
    return;
  }
  ::close(fd);
  // Recorded before WebKit learns the destination, so whichever handler runs next knows which file
  // to remove.
  save.received = received;
  g_free(received);
  const GText uri(g_filename_to_uri(save.received.c_str(), nullptr, nullptr));
  webkit_download_set_allow_overwrite(save.download.get(), TRUE);  // the file made just now
  webkit_download_set_destination(save.download.get(), uri.get());
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto& save = *static_cast<Save*>(data);
  save.name = suggested && *suggested ? suggested : "download.txt";
  // GTK labels the buttons, in the desktop's language.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      kDialogTitle, window_of(download), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  gtk_file_chooser_set_local_only(files, TRUE);
  gtk_file_chooser_set_current_folder(files, start_folder().c_str());
  gtk_file_chooser_set_current_name(files, save.name.c_str());
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto& save = *static_cast<Save*>(data);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen(save, GTK_FILE_CHOOSER(dialog));
                     } else {
                       // The user's own Cancel counts as told, so the "failed" that follows stays
                       // silent.
                       save.told = true;
                       webkit_download_cancel(save.download.get());
                     }
                     // A native dialog is no widget and no parent window owns it; this drops the
                     // reference that its creation returned.
                     g_object_unref(dialog);
                   }),
                   &save);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;  // the destination is set once the tester has answered
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& save = *static_cast<Save*>(data);
  // Comes before the early returns, so a cancelled download loses its partial file too. The path
  // is then empty, which keeps on_finished from saving it.
  drop_received(save);
  if (save.told) return;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;
  tell_failure(save, error && error->message ? error->message : "The download failed.");
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* save = static_cast<Save*>(data);
  if (!save->received.empty()) {
    if (auto saved = save_file(save->received, save->target); !saved) {
      tell_failure(*save, saved.error().text());
    }
    drop_received(*save);
  }
  // Disconnected before the delete, so that no handler is left holding a pointer to the freed
  // Save.
  g_signal_handlers_disconnect_by_data(download, save);
  delete save;
}

}  // namespace

void save_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     auto* save = new Save;
                     // From here the Save belongs to the signal handlers; on_finished deletes it.
                     save->download = add_ref(download);
                     g_signal_connect(download, "decide-destination",
                                      G_CALLBACK(on_decide_destination), save);
                     g_signal_connect(download, "failed", G_CALLBACK(on_failed), save);
                     g_signal_connect(download, "finished", G_CALLBACK(on_finished), save);
                   }),
                   nullptr);
}

std::expected<void, IoError> save_file(const std::filesystem::path& from,
                                       const std::filesystem::path& target) {
  // Takes the code as an argument, so errno is read right at the failing call, before a closing
  // descriptor can change it.
  const auto failed = [](int code) { return std::unexpected(IoError::from_errno(code)); };
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failed(errno);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // g_mkstemp_full replaces the X's in place, so temp then holds the real name for the rename or
  // the unlink.
  std::string temp = (target.parent_path() / ".kavro-save-XXXXXX.part").string();
  // 0666 before the umask, as any new file gets.
  const UniqueFd out(g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0666));
  if (!out) return failed(errno);
  // Every failure after the temporary file exists leaves through this one result, so a single
  // unlink below covers them all.
  const auto written = [&]() -> std::expected<void, IoError> {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return failed(errno);
      if (got == 0) break;
      // A write may take less than it was given: of 65536 bytes the first may store 40000, and the
      // next then starts at offset 40000 with 25536 left.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return failed(errno);
        done += put;
      }
    }
    // Flushed before the rename; the other way round, a power cut could leave the chosen name on a
    // file whose bytes never reached the disk.
    if (::fsync(out.get()) != 0) return failed(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The new name lasts through a power cut once its folder is flushed too.
  if (const UniqueFd folder(
          ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder) {
    ::fsync(folder.get());
  }
  return {};
}

}  // namespace kavro::host
