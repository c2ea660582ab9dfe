// The main window, its web view and the event loop. With tray.cpp and
// xhotkeys.cpp the only source files that see the GTK and WebKit headers;
// everything here runs on the main thread.
#include "lib/app.h"
#include "lib/assets.h"
#include "lib/desktop.h"
#include "lib/icon.h"

#include "backend/backend.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lib {
namespace {

using Clock = std::chrono::steady_clock;

struct shell {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<const web::Tree> pages;
  int exitCode = 0;
  Clock::time_point lastCrash{};
};
shell* the = nullptr;

void showNow() {
  if (!the || !the->window) return;
  GtkWindow* w = GTK_WINDOW(the->window);
  gtk_widget_show(the->window);
  gtk_window_deiconify(w);
  // A fresh X server time: without a user event of ours the window manager
  // would otherwise refuse the focus.
  GdkWindow* gw = gtk_widget_get_window(the->window);
  gtk_window_present_with_time(w, gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME);
}

// The page's files.
void onScheme(WebKitURISchemeRequest* request, gpointer) {
  auto* a = new Asset(ServeAsset(*the->pages, webkit_uri_scheme_request_get_uri(request)));
  GBytes* bytes =
      g_bytes_new_with_free_func(a->body.data(), a->body.size(), [](gpointer p) { delete static_cast<Asset*>(p); }, a);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a->status), a->status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, a->mimeType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool onPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(PageURL);
}

// A message of the bridge script. Every message is answered, through the
// bridge, with a JSON text.
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  struct pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  auto* p = new pending{webkit_script_message_reply_ref(reply),
                        static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)))};
  // Called once, possibly from a task thread; the reply goes out here.
  auto answer = [p](std::string text) {
    OnMain([p, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(p->context, text.c_str());
      webkit_script_message_reply_return_value(p->reply, v);
      g_object_unref(v);
      g_object_unref(p->context);
      webkit_script_message_reply_unref(p->reply);
      delete p;
    });
  };
  if (!onPage(the->view)) {
    answer(R"({"error":"bridge: message refused"})");
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  the->bridge->OnMessage(text, answer);
  return TRUE;
}

bool isAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  const bool attachment = headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                          g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// The backend's downloads the page links to are saved (as a browser saves
// an attachment) without a navigation. Other navigation goes to the page's
// own origin, 127.0.0.1 or about:blank (the navigation's frame is not
// known yet); what the window's page may show is decided on the response:
// its own origin only. Frames show what they can show and save nothing.
// "_blank" links and window.open go to the default browser when their
// address is allowed.
gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(r);
    const bool shown = webkit_response_policy_decision_is_mime_type_supported(r) && !isAttachment(response);
    const bool fits = !webkit_response_policy_decision_is_main_frame_main_resource(r) ||
                      PlaceOf(webkit_uri_response_get_uri(response)) == Place::Page;
    if (shown && fits) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (OpenAllowed(uri))
      if (auto err = Launch({"xdg-open", uri})) std::fprintf(stderr, "[Main] open %s: %s\n", uri.c_str(), err->c_str());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Saved without a navigation, which would end the page's requests.
  if (BackendDownload(uri)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (NavigationAllowed(uri, false)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  the->bridge->NewDocument();
  EndHotkeySuspension();
  // Only about:blank gets this far without the page's origin: the page
  // comes back.
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !NavigationAllowed(uri, true)) webkit_web_view_load_uri(view, std::string(PageURL).c_str());
}

// A download of the page: written to a hidden part file in the download
// folder, given its name there once whole (numbered, never replacing a
// file), and reported to the page as "download-finished" {name, path} or
// "download-failed" {name, error}.
struct download {
  std::string name;
  std::filesystem::path dir, part;
  bool failed = false;
};

download* downloadOf(WebKitDownload* d) { return static_cast<download*>(g_object_get_data(G_OBJECT(d), "zentu")); }

void downloadFailed(const std::string& name, const std::string& error) {
  std::fprintf(stderr, "[Main] download of %s failed: %s\n", name.c_str(), error.c_str());
  the->bridge->Emit("download-failed", {{"name", name}, {"error", error}});
}

gboolean onDownloadDestination(WebKitDownload* d, gchar* suggested, gpointer) {
  auto* x = new download{DownloadName(suggested ? suggested : ""), {}, {}, false};
  g_object_set_data_full(G_OBJECT(d), "zentu", x, [](gpointer p) { delete static_cast<download*>(p); });
  const auto dir = DownloadDir([](const char* name) { return std::getenv(name); });
  std::optional<std::string> err = dir ? MakeFolder(*dir) : std::string("no home folder");
  if (!err) {
    x->dir = *dir;
    std::string tmpl = (*dir / ".zentudelay-XXXXXX.part").string();
    const int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (fd < 0) err = std::strerror(errno);
    else {
      ::close(fd);
      x->part = tmpl;
    }
  }
  if (err) {
    x->failed = true;
    downloadFailed(x->name, *err);
    webkit_download_cancel(d);
    return TRUE;
  }
  // The part file is ours to write over.
  webkit_download_set_allow_overwrite(d, TRUE);
  gchar* uri = g_filename_to_uri(x->part.c_str(), nullptr, nullptr);
  webkit_download_set_destination(d, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadFailed(WebKitDownload* d, GError* error, gpointer) {
  download* x = downloadOf(d);
  if (!x || x->failed) return;
  x->failed = true;
  if (!x->part.empty()) ::unlink(x->part.c_str());
  downloadFailed(x->name, error ? error->message : "failed");
}

void onDownloadFinished(WebKitDownload* d, gpointer) {
  download* x = downloadOf(d);
  if (!x || x->failed) return;
  auto saved = SaveDownload(x->part, x->dir, x->name);
  if (auto* err = std::get_if<std::string>(&saved)) {
    ::unlink(x->part.c_str());
    return downloadFailed(x->name, *err);
  }
  const auto& path = std::get<std::filesystem::path>(saved);
  the->bridge->Emit("download-finished", {{"name", path.filename().string()}, {"path", path.string()}});
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* d, gpointer) {
  g_signal_connect(d, "decide-destination", G_CALLBACK(onDownloadDestination), nullptr);
  g_signal_connect(d, "failed", G_CALLBACK(onDownloadFailed), nullptr);
  g_signal_connect(d, "finished", G_CALLBACK(onDownloadFinished), nullptr);
}

// A crashed web process leaves an empty window that F5 cannot mend: load
// the page again, unless it crashed moments ago too.
void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "[Main] web process ended: %s\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                    : "terminated");
  // Its document is gone, and with it the suspension it may have held.
  EndHotkeySuspension();
  const auto now = Clock::now();
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && now - the->lastCrash > std::chrono::seconds(10))
    webkit_web_view_load_uri(view, std::string(PageURL).c_str());
  the->lastCrash = now;
}

// The close button: the page decides. A page that does not listen (it
// failed to load, say) cannot, so the program quits.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  if (the->bridge->Listening("close-requested")) {
    the->bridge->Emit("close-requested", nullptr);
  } else {
    Quit(0);
  }
  return TRUE;
}

// The tray's "Quit": the page asks before it quits; a page that does not
// listen cannot, so the program quits, as for the close button.
void onTrayQuit() {
  if (the->bridge->Listening("quit-requested")) {
    the->bridge->Emit("quit-requested", nullptr);
  } else {
    Quit(0);
  }
}

gboolean onSignal(gpointer) {
  Quit(0);
  return G_SOURCE_CONTINUE;
}

// The scripts of standard input (Options::pageScripts): each line read is
// run in the page; its outcome is written once it has settled.
void onPageScriptDone(GObject* view, GAsyncResult* result, gpointer n) {
  using json = nlohmann::ordered_json;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  json outcome;
  if (value) {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    json ok = text ? json::parse(text, nullptr, false) : json(nullptr);
    outcome["ok"] = ok.is_discarded() ? json(nullptr) : std::move(ok);
    g_free(text);
    g_object_unref(value);
  } else {
    outcome["error"] = error ? error->message : "failed";
    g_clear_error(&error);
  }
  const std::string text = outcome.dump(-1, ' ', false, json::error_handler_t::replace);
  std::printf("[Page] %u %s\n", GPOINTER_TO_UINT(n), text.c_str());
  std::fflush(stdout);
}

gboolean onPageScripts(GIOChannel* in, GIOCondition, gpointer) {
  static guint count = 0;
  for (;;) {
    gchar* line = nullptr;
    const GIOStatus status = g_io_channel_read_line(in, &line, nullptr, nullptr, nullptr);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    if (status != G_IO_STATUS_NORMAL) {
      g_free(line);
      return G_SOURCE_REMOVE;
    }
    const auto body = nlohmann::json::parse(line, nullptr, false);
    g_free(line);
    const std::string script = body.is_string() ? body.get<std::string>() : "throw 'not a JSON text';";
    webkit_web_view_call_async_javascript_function(the->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   onPageScriptDone, GUINT_TO_POINTER(++count));
  }
}

void watchPageScripts() {
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onPageScripts, nullptr);
  g_io_channel_unref(in);
}

void setIcon(GtkWindow* w) {
  GList* icons = nullptr;
  for (int size : IconSizes) {
    auto* px = new std::vector<std::uint8_t>(IconRGBA(size));
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(
        px->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, px);
    icons = g_list_append(icons, pb);
  }
  gtk_window_set_icon_list(w, icons);
  g_list_free_full(icons, g_object_unref);
}

WebKitWebView* makeView(const Options& opts) {
  // Nothing of the page is kept on disk: it keeps no browser storage.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, std::string(PageScheme).c_str(), onScheme, nullptr, nullptr);
  // Secure, so the page is a secure context (the clipboard needs one);
  // CORS-enabled, so its fetches carry Origin "zentu://localhost".
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(PageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(PageScheme).c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow = std::string(PageURL) + "*";
  const char* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(the->bridge->Script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::zentu", G_CALLBACK(onScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zentu", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, opts.pageConsole);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), nullptr);
  return view;
}

GtkWidget* makeWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, std::string(ProductName).c_str());
  gtk_window_set_default_size(w, WindowWidth, WindowHeight);
  GdkGeometry hints{};
  hints.min_width = MinWindowWidth;
  hints.min_height = MinWindowHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  return window;
}

}  // namespace

void Run(int argc, char** argv, Options opts) {
  const bool minimized = StartMinimizedArg(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // From the start, so that a signal during start-up also ends it cleanly.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, onSignal, nullptr);
  auto instance = ClaimInstance(argc, argv, [](InstanceMessage) { OnMain(showNow); });

  gdk_set_allowed_backends("x11");
  g_set_prgname("zentu_delay");
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "[Main] building the application failed: cannot open display: %s\n",
                 display && *display ? display : "(DISPLAY is not set)");
    std::exit(1);
  }
  gdk_set_program_class(std::string(ProductName).c_str());

  the = new shell;
  the->pages = std::move(opts.pages);
  std::vector<Command> commands = ShellCommands();
  for (auto& c : UpdateCommands()) commands.push_back(std::move(c));
  for (auto& c : HotkeyCommands()) commands.push_back(std::move(c));
  for (auto& c : opts.commands) commands.push_back(std::move(c));
  Bridge::Hooks hooks{
      [](std::string script) {
        webkit_web_view_evaluate_javascript(the->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      },
      RunTask, OpenExternal};
  the->bridge = std::make_unique<Bridge>(RandomHex(32), RandomHex(16), std::move(commands), std::move(hooks));

  MakeTray(showNow, onTrayQuit);

  // The window, hidden until the start-up decides.
  the->window = makeWindow();
  the->view = makeView(opts);
  gtk_container_add(GTK_CONTAINER(the->window), GTK_WIDGET(the->view));
  gtk_widget_show(GTK_WIDGET(the->view));
  webkit_web_view_load_uri(the->view, std::string(PageURL).c_str());
  if (opts.pageScripts) watchPageScripts();

  setIcon(GTK_WINDOW(the->window));
  g_signal_connect(the->window, "delete-event", G_CALLBACK(onDelete), nullptr);
  if (!minimized && !backend::StartMinimized(backend::LoadConfig(backend::DataDir()))) showNow();
  StartBackend();
  StartHotkeys();

  gtk_main();
  // Threads still sending a request are not waited for.
  StopBackend();
  std::fflush(nullptr);
  std::_Exit(the->exitCode);
}

std::optional<std::string> PickFolder(const std::optional<std::string>& initial) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (initial && g_file_test(initial->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial->c_str());
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

void Emit(std::string name, nlohmann::ordered_json payload) {
  OnMain([name = std::move(name), payload = std::move(payload)] {
    if (the) the->bridge->Emit(name, payload);
  });
}

void ShowMainWindow() { OnMain(showNow); }

void HideMainWindow() {
  OnMain([] {
    if (!the || !the->window) return;
    // Without an icon in a tray nothing would bring a hidden window back.
    if (TrayEmbedded()) gtk_widget_hide(the->window);
    else gtk_window_iconify(GTK_WINDOW(the->window));
  });
}

void Quit(int code) {
  OnMain([code] {
    if (!the) std::_Exit(code);
    the->exitCode = code;
    gtk_main_quit();
  });
}

}  // namespace lib
