// The reference for the start-up benchmark: a bare GTK 3 + WebKitGTK window of the launcher's
// size that serves one small page from a custom scheme and answers one script message, then
// reports and ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "bench/startup/process_memory.h"

namespace {

// The script posts its message while the page is parsed, so the message marks that the page loaded
// and its script ran. The handler name "bare" must match the one registered in main.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head><body>"
    "<p>bare</p><script>window.webkit.messageHandlers.bare.postMessage({cmd:'list_games'})"
    "</script></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // An ephemeral context keeps no website data on disk, so a run inherits no cache from an earlier
  // one.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(
      context, "bare",
      [](WebKitURISchemeRequest* request, gpointer) {
        // No free function is passed because kPage is static and outlives the stream. The unref
        // below drops only this function's own reference.
        GInputStream* stream =
            g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
        webkit_uri_scheme_request_finish(request, stream, std::strlen(kPage), "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(
      content, "script-message-with-reply-received::bare",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) -> gboolean {
        JSCValue* answer =
            jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":true,\"value\":[]}");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        // report_ready ends the process, so it is put off to an idle callback: the reply is handed
        // over and this handler returns first. As it never returns, the lambda needs no return
        // statement.
        g_idle_add([](gpointer) -> gboolean { kavro::bench::report_ready(); }, nullptr);
        return TRUE;
      }),
      nullptr);
  // Both properties can be set only at construction, hence g_object_new with the context and the
  // content manager prepared above.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 680);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Loading comes after the scheme and the message handler are in place, as the page needs both at
  // once.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  // Nothing here quits this loop; the process ends inside report_ready.
  gtk_main();
}
