/*
 * Puts the embedded page in a GTK window and answers what its top frame asks. WindowHost::create
 * builds the context, the bridge, the view and the window in turn, because the view needs the
 * first two and the window needs the view; run then loads the page and stays in the GTK main loop
 * until the window is destroyed. Requests for the page's scheme go to serve, which answers from
 * the assets. Script messages go to receive, which checks the frame key before window_command or
 * the caller's handlers see the call. Events for the page wait in pending_events until its first
 * load finishes.
 */
#include "launcher/host/window_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "launcher/host/gobject_owner.h"
#include "launcher/host/navigation.h"
#include "launcher/host/save_download.h"

namespace kavro::host {
namespace {

using MainThreadWork = std::move_only_function<void()>;

// The origin with its closing slash. serve cuts exactly this much off a URI to get an asset's
// path, and run appends the entry page to it.
std::string page_prefix() {
  return std::string(kPageOrigin) + "/";
}

// Building a string_view from a null pointer is undefined, so null becomes an empty view here. The
// view borrows the text and must not outlive it.
std::string_view text_or_empty(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// Runs `work` on the GTK main thread, at once when already there.
void on_main_thread(MainThreadWork work) {
  // The work sits on the heap because a call from another thread is only queued and runs after
  // this function has returned. The last argument deletes it once it has run, on either path.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<MainThreadWork*>(data))();
        // Any other answer would run the same work again, although it may already have given up
        // what it held.
        return G_SOURCE_REMOVE;
      },
      new MainThreadWork(std::move(work)),
      [](gpointer data) { delete static_cast<MainThreadWork*>(data); });
}

// A script message reply is a boxed type with a reference count of its own, not a GObject, so
// g_object_unref would be wrong for it.
struct ScriptReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
using ScriptReplyOwner = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

// The user script of the top frame of the page: it hands the frame key to the bridge, so only
// this frame's messages are answered, and starts a window move on a press in a drag region.
constexpr std::string_view kTopFrameScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kavro;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const frameKey = "@KEY@";
  Object.defineProperty(handler, "postMessage", {
    value: (message) => post({ frameKey, message }),
    writable: false,
    configurable: false,
  });
  const call = (cmd) => post({ frameKey, message: { cmd, args: { label: "main" } } });
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest("[data-kavro-drag-region]");
    if (!region) return;
    const control = event.target.closest(
        "button, a, input, select, textarea, label, [role=button], [contenteditable]");
    if (control && region.contains(control)) return;
    event.preventDefault();
    call(event.detail === 2 ? "host.window.toggle_maximize" : "host.window.start_dragging");
  });
})();
)js";

}  // namespace

// GTK and WebKit callbacks hold this object's address as their data, so it must stay at one place
// on the heap for as long as they are connected.
struct WindowHost::Impl {
  WindowHostOptions options;
  std::string policy;
  // Made anew for each host. make_bridge writes it into the user script and receive compares every
  // message with it.
  std::string frame_key = random_hex(16);
  GtkWidget* window = nullptr;    // owned by GTK as a toplevel; destroyed here
  WebKitWebView* view = nullptr;  // owned by the window it sits in
  GObjectOwner<WebKitWebContext> context;
  GObjectOwner<WebKitUserContentManager> content;
  GdkEventOwner last_press;
  GdkRGBA background{};
  // Turns true at the first finished load and stays true; until then emit queues its scripts
  // instead of running them.
  bool loaded = false;
  std::vector<std::string> pending_events;

  // A window that was already closed has set its pointer to null and needs nothing more. Otherwise
  // the handlers go first, so that destroying the window here does not call back into this object
  // or quit a main loop. The content manager has its own reference and is disconnected either way.
  ~Impl() {
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      g_signal_handlers_disconnect_by_data(view, this);
      gtk_widget_destroy(window);
    }
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
  }

  // The steps of create, in order.
  void make_context();
  // The only step that can fail. create then drops the half-built object, whose window is still
  // null.
  [[nodiscard]] std::expected<void, std::string> make_bridge();
  void make_view();
  void make_window();

  void serve(WebKitURISchemeRequest* request);
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  bool window_command(Call& call);
  void run_script(const std::string& script);
};

namespace {

// Answers one bridge message on the main thread, whatever thread resolves it.
class ScriptReply final : public Reply {
 public:
  // Takes its own references, because a handler may answer long after the signal that lent these
  // objects has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(add_ref(context)) {}
  // A moved-out reply_ is null, so this speaks up only for a call that was dropped unanswered;
  // without it the page's promise would stay open.
  ~ScriptReply() override {
    if (reply_) answer(false, Json("the command ended without an answer"));
  }
  void resolve(Json value) override { answer(true, std::move(value)); }
  void reject(Json value) override { answer(false, std::move(value)); }

  static void send(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                   const Json& value) {
    // A failed command is an ordinary value with ok set to false, so the page's promise resolves
    // in both cases.
    Json envelope =
        ok ? Json{{"ok", true}, {"value", value}} : Json{{"ok", false}, {"error", value}};
    const std::string text = envelope.dump(-1, ' ', true);
    const GObjectOwner<JSCValue> result(jsc_value_new_from_json(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, result.get());
  }

 private:
  // The first answer wins. It moves reply_ away, so a later resolve or reject, and the destructor,
  // find null and do nothing.
  void answer(bool ok, Json value) {
    if (!reply_) return;
    // Both owners move into the work, so the script objects are used and released on the main
    // thread even when a worker resolves the call.
    on_main_thread([reply = std::move(reply_), context = std::move(context_), ok,
                    value = std::move(value)] { send(reply.get(), context.get(), ok, value); });
  }

  ScriptReplyOwner reply_;
  GObjectOwner<JSCContext> context_;
};

}  // namespace

void WindowHost::Impl::serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = text_or_empty(webkit_uri_scheme_request_get_uri(request));
  const Asset* asset = nullptr;
  if (is_own_page(uri)) {
    std::string_view path = uri.substr(page_prefix().size());
    path = path.substr(0, path.find_first_of("?#"));
    asset = find_asset(options.assets, path);
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Added before the two cases part, so a 404 carries the same policy as a page.
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The memory stream neither copies nor frees its bytes, so they must outlive it. A missing asset
  // therefore points at this static byte with length 0, and the assets' own bytes must stay in
  // place while the host serves them.
  static constexpr unsigned char kNothing[1] = {0};
  const GObjectOwner<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset ? asset->bytes.data() : kNothing, asset ? static_cast<gssize>(asset->bytes.size()) : 0,
      nullptr));
  const GObjectOwner<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), asset ? static_cast<gint64>(asset->bytes.size()) : 0));
  if (asset) {
    const std::string type(asset->content_type);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  } else {
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void WindowHost::Impl::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // Only the top frame of our own page holds the key; everything else is turned away.
  const GText text(jsc_value_to_json(value, 0));
  // Text that is not JSON parses to a discarded value instead of throwing, and a value with no
  // JSON form becomes null; is_object below turns both away.
  const Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
  // The URI is that of the view's top document, so a message from an inner frame passes this part
  // and is stopped by the key. The order matters: contains must come before the lookup, which is
  // undefined for a missing key on a const value.
  const bool from_page = is_own_page(text_or_empty(webkit_web_view_get_uri(view))) &&
                         message.is_object() && message.contains("frameKey") &&
                         message["frameKey"] == frame_key;
  if (!from_page) {
    ScriptReply::send(reply, context, false, Json("the bridge answers only the launcher's page"));
    return;
  }
  auto answer = std::make_unique<ScriptReply>(reply, context);
  auto call = read_call(message["message"], std::move(answer));
  if (!call) {
    ScriptReply::send(reply, context, false, Json(call.error()));
    return;
  }
  if (options.observer) options.observer(*call);
  if (window_command(*call)) return;
  dispatch_call(*call, options.handlers);
}

// True means the call is settled, a refusal for a wrong window label included, and receive stops
// there. False leaves the call and its reply untouched for the handlers.
bool WindowHost::Impl::window_command(Call& call) {
  if (!is_window_command(call.name)) return false;
  if (auto label = check_window_label(call, options.window.label); !label) {
    call.reply->reject(Json(label.error()));
    return true;
  }
  GtkWindow* gtk_window = GTK_WINDOW(window);
  if (call.name == kWindowMinimize) {
    gtk_window_iconify(gtk_window);
  } else if (call.name == kWindowToggleMaximize) {
    if (gtk_window_is_maximized(gtk_window)) {
      gtk_window_unmaximize(gtk_window);
    } else {
      gtk_window_maximize(gtk_window);
    }
  } else if (call.name == kWindowStartDragging) {
    // The page asks after the press; once the button is up a move would hold the pointer until
    // the next click, so it starts only while the button is still down.
    GdkModifierType buttons{};
    // The stored press tells only how things stood when it happened, so the button's present state
    // is read from the pointer itself.
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window)));
    gdk_window_get_device_position(gtk_widget_get_window(window), pointer, nullptr, nullptr,
                                   &buttons);
    // If the button was released before the message arrived, no move starts, and the call still
    // resolves as a success.
    if (last_press && (buttons & GDK_BUTTON1_MASK)) {
      const GdkEventButton& press = last_press->button;
      gtk_window_begin_move_drag(gtk_window, static_cast<gint>(press.button),
                                 static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                                 press.time);
    }
  } else if (call.name == kWindowClose) {
    // Answer first: the page is gone once the window closes.
    call.reply->resolve(Json());
    GtkWidget* closing = window;
    // Closing from an idle callback lets this message handler return first, so the window is not
    // torn down underneath it.
    g_idle_add(
        [](gpointer data) -> gboolean {
          gtk_window_close(GTK_WINDOW(data));
          return G_SOURCE_REMOVE;
        },
        closing);
    return true;
  }
  call.reply->resolve(Json());
  return true;
}

// No callback is given, so the script's result and any error in it are dropped. The null world
// name runs it in the page's own script world, where the page's listeners live.
void WindowHost::Impl::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
WindowHost::~WindowHost() = default;

std::string WindowHost::policy() {
  const std::array<std::string_view, 1> origins{kPageOrigin};
  return content_security_policy(origins);
}

// Nothing of the page is kept on disk: it has no storage of its own. The page's scheme is
// served from memory and counts as secure.
void WindowHost::Impl::make_context() {
  context.reset(webkit_web_context_new_ephemeral());
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      context.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  save_downloads(context.get());
}

// The script message handler "kavro" with replies, and the top frame's user script that holds
// the frame key and the drag regions.
std::expected<void, std::string> WindowHost::Impl::make_bridge() {
  content.reset(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                              "kavro", nullptr)) {
    return std::unexpected("cannot register the command bridge");
  }
  g_signal_connect(content.get(), "script-message-with-reply-received::kavro",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->receive(value, reply);
                     // Tells WebKit that the reply is taken care of here, even when the answer
                     // comes later.
                     return TRUE;
                   }),
                   this);
  std::string script(kTopFrameScript);
  // 5 is the length of the placeholder. If the script lost it, find would return npos and replace
  // would throw.
  script.replace(script.find("@KEY@"), 5, frame_key);
  const std::string allow = page_prefix() + "*";
  const std::array<const char*, 2> allow_list{allow.c_str(), nullptr};
  // Injected at document start, so postMessage is already wrapped when the page's first script
  // runs, and into the top frame alone, so that inner frames never receive the key. The allow list
  // ends with a null and keeps the script to the page's own origin.
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list.data(), nullptr);
  webkit_user_content_manager_add_script(content.get(), user_script);
  // The content manager keeps a reference of its own.
  webkit_user_script_unref(user_script);
  return {};
}

namespace {

// The window's own background, under the view, in the page's colour.
void paint_background(GtkWidget* window, std::string_view colour) {
  // Doubled braces are fmt's way to write single ones: the colour "#101010" gives
  // "window.kavro-window { background-color: #101010; }".
  const std::string css = fmt::format("window.kavro-window {{ background-color: {}; }}", colour);
  const GObjectOwner<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_class(style, "kavro-window");
  // Added to this window's style context only, so the rule does not spread to the widgets inside
  // it or to dialogs.
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  PolicyKind kind = PolicyKind::kResponse;
  std::string_view uri;
  // A response decision is not a navigation decision, so the cast below is valid only for the
  // other types; for a response the URI stays empty.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    kind = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? PolicyKind::kNavigation
                                                                 : PolicyKind::kNewWindow;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  }
  switch (navigation_policy(kind, uri)) {
    case PolicyAnswer::kDefault:
      // FALSE leaves the decision to WebKit, while TRUE says that it has been made here.
      return FALSE;
    case PolicyAnswer::kUse:
      webkit_policy_decision_use(decision);
      return TRUE;
    case PolicyAnswer::kIgnore:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case PolicyAnswer::kDownload:
      webkit_policy_decision_download(decision);
      return TRUE;
  }
  return FALSE;
}

// The page's own menus only; editable fields and selections keep the usual copy and paste.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
  // TRUE suppresses WebKit's menu, so a right click on a plain link or picture shows none.
  return !webkit_hit_test_result_context_is_editable(hit) &&
         !webkit_hit_test_result_context_is_selection(hit);
}

}  // namespace

void WindowHost::Impl::make_view() {
  // Both properties can be set only at construction. The new view has a floating reference, which
  // the window takes over in make_window.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                      "user-content-manager", content.get(), nullptr));
  WebKitSettings* view_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(view_settings, FALSE);
  // The page's own background from the first frame, before the page has painted.
  webkit_web_view_set_background_color(view, &background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // The last press, for a window move that the page asks for after it.
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     // GTK owns the event only for the length of this handler, so a copy is kept;
                     // each press replaces the one before.
                     static_cast<Impl*>(data)->last_press.reset(
                         gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
                     // Lets the press go on to the web view; TRUE would keep clicks from the page.
                     return FALSE;
                   }),
                   this);
  // Host events sent before the page finished loading go out once it has.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* host = static_cast<Impl*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || host->loaded) return;
                     // Set before the queue is emptied, so that from here on emit runs scripts
                     // directly. The queued ones go out in the order they were sent.
                     host->loaded = true;
                     for (const auto& script : std::exchange(host->pending_events, {})) {
                       host->run_script(script);
                     }
                   }),
                   this);
}

void WindowHost::Impl::make_window() {
  const WindowSettings& settings = options.window;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window);
  paint_background(window, options.window.background);
  const std::string title(settings.title);
  gtk_window_set_title(gtk_window, title.c_str());
  gtk_window_set_default_size(gtk_window, settings.width, settings.height);
  GdkGeometry geometry{};
  geometry.min_width = settings.min_width;
  geometry.min_height = settings.min_height;
  // Only the minimum size is flagged, so the zeros in the other geometry fields are ignored.
  gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(gtk_window, settings.decorated ? TRUE : FALSE);
  if (settings.centred) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Runs however the window goes away, except from the destructor. The null pointer turns present
  // and close into no-ops and spares ~Impl a second destroy, and quitting the loop lets run
  // return.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window = nullptr;
                     gtk_main_quit();
                   }),
                   this);
}

std::expected<std::unique_ptr<WindowHost>, std::string> WindowHost::create(
    WindowHostOptions options) {
  // Comes first, since everything below needs a display. Unlike gtk_init, it reports a missing one
  // instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  // Set before the window exists, because a GTK 3 window takes its default class name from the
  // program name.
  g_set_prgname(std::string(kProgramName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  // The page is dark: GTK's own parts of it (select lists, tooltips, the save dialog) and the
  // controls WebKit draws follow it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Checked before anything is built: the view uses the parsed colour, and make_window puts the
  // same text into a style sheet.
  if (!gdk_rgba_parse(&impl->background, std::string(impl->options.window.background).c_str())) {
    return std::unexpected("the window's background is not a colour");
  }
  // Must be filled before the page loads, as serve copies it into every response.
  impl->policy = policy();
  impl->make_context();
  if (auto bridge = impl->make_bridge(); !bridge) return std::unexpected(bridge.error());
  impl->make_view();
  impl->make_window();
  // The constructor is private, which make_unique could not reach.
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

void WindowHost::run() {
  const std::string entry = page_prefix() + std::string(kPageEntry);
  // Only starts the load; serve and the bridge do their work once gtk_main is running. The window
  // must still exist, so run is meant for one call per host.
  webkit_web_view_load_uri(impl_->view, entry.c_str());
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
  gtk_main();
}

void WindowHost::emit(std::string_view event, const Json& payload) {
  const Json detail{{"event", event}, {"payload", payload}};
  // JSON is also a valid JavaScript literal, so the detail is pasted in as it is: {detail:
  // {"event":"x","payload":1}}. Escaping to ASCII keeps unusual line separators out of the script.
  std::string script = "window.dispatchEvent(new CustomEvent(\"kavro:host-event\", {detail: " +
                       detail.dump(-1, ' ', true) + "}));";
  if (!impl_->loaded) {
    impl_->pending_events.push_back(std::move(script));
    return;
  }
  impl_->run_script(script);
}

void WindowHost::present() {
  // The pointer is null once the window has been closed.
  if (!impl_->window) return;
  GtkWindow* window = GTK_WINDOW(impl_->window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void WindowHost::close() {
  // Asks for a close as the window manager would. The window is destroyed later from the main
  // loop, and its destroy handler then ends run.
  if (impl_->window) gtk_window_close(GTK_WINDOW(impl_->window));
}

}  // namespace kavro::host
