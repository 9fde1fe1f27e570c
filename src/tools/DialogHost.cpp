// vemoxapp, the dialog host: shows a dialog page in a window of its own and
// writes the page's answer into the response file that the library reads.
//
//   vemoxapp -url URL -title TITLE -size 0xWWWWHHHH [-noclose] [-store FILE]
//            [-timeout SECONDS] [other options of the dialog's line]
//
// The page answers through the message handler "vemox" with {answer,
// protect}; a protected answer (a PIN) is written protected under the
// dialog's context, the "context" value of the URL. Closing the window
// answers "CANCEL" (unless -noclose forbids it); the end of the wait
// answers nothing. The page is rendered here, never handed back to the
// library's "-url" command, which would start this program again.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "system/OsWindow.h"
#include "system/Protect.h"

// The host shares the window toolkit's allocations, which live until exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr u32 kDefaultSize = 0x1400200;
constexpr u32 kAnswerRoom = 4096;

struct Host {
  std::string url;
  std::string title;
  std::string store;
  std::string context;
  u32 size = kDefaultSize;
  u32 timeout = 0;
  bool noClose = false;
  bool answered = false;
  GtkWidget* window = nullptr;
};

std::string UrlValue(const std::string& url, const char* key) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return {};
  const std::string wanted = std::string(key) + "=";
  size_t at = query + 1;
  while (at < url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    if (url.compare(at, wanted.size(), wanted) == 0) return url.substr(at + wanted.size(), end - at - wanted.size());
    at = end + 1;
  }
  return {};
}

// Writes the answer once: a new file of this user only.
void WriteAnswer(Host* host, const char* text, bool protect) {
  if (host->answered) return;
  host->answered = true;
  if (host->store.empty()) return;
  std::vector<char> answer(kAnswerRoom, 0);
  const size_t n = std::strlen(text);
  if (n >= answer.size() / 2) return;
  std::memcpy(answer.data(), text, n);
  bool ready = true;
  if (protect) {
    ready = !host->context.empty() &&
            ProtectText(true, host->context.c_str(), answer.data(), static_cast<u32>(answer.size()), false);
  }
  if (ready) {
    const int fd = open(host->store.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const size_t length = std::strlen(answer.data());
      const bool written = write(fd, answer.data(), length) == static_cast<ssize_t>(length);
      close(fd);
      if (!written) unlink(host->store.c_str());
    }
  }
  SecureWipe(answer.data(), static_cast<u32>(answer.size()));
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Host* host = static_cast<Host*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value)) return;
  JSCValue* answer = jsc_value_object_get_property(value, "answer");
  JSCValue* protect = jsc_value_object_get_property(value, "protect");
  char* text = jsc_value_is_string(answer) ? jsc_value_to_string(answer) : nullptr;
  if (text) {
    WriteAnswer(host, text, jsc_value_to_boolean(protect));
    SecureWipe(text, static_cast<u32>(std::strlen(text)));
    g_free(text);
  }
  g_object_unref(answer);
  g_object_unref(protect);
  gtk_main_quit();
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Host* host = static_cast<Host*>(data);
  if (host->noClose) return TRUE;
  WriteAnswer(host, "CANCEL", false);
  gtk_main_quit();
  return FALSE;
}

gboolean OnTimeout(gpointer) {
  gtk_main_quit();
  return FALSE;
}

// The steps up to a shown page go into the trace: a dialog that never came
// tells where it stopped.
void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) TraceMessage("DialogHost - Page committed");
  if (event == WEBKIT_LOAD_FINISHED) TraceMessage("DialogHost - Page loaded");
}

// Only the dialog's page and what it loads from its own folder.
gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  Host* host = static_cast<Host*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string page = host->url.substr(0, host->url.find('?'));
  if (uri && std::string(uri).compare(0, page.size(), page) == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool ParseArguments(int argc, char** argv, Host* host) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "-url" && hasValue) {
      host->url = argv[++i];
    } else if (option == "-title" && hasValue) {
      host->title = argv[++i];
    } else if (option == "-size" && hasValue) {
      host->size = static_cast<u32>(std::strtoul(argv[++i], nullptr, 0));
    } else if (option == "-store" && hasValue) {
      host->store = argv[++i];
    } else if (option == "-timeout" && hasValue) {
      host->timeout = static_cast<u32>(std::strtoul(argv[++i], nullptr, 0));
    } else if (option == "-noclose") {
      host->noClose = true;
    }
  }
  host->context = UrlValue(host->url, "context");
  return !host->url.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Host host;
  if (!ParseArguments(argc, argv, &host)) {
    std::fprintf(stderr, "usage: vemoxapp -url URL [-title TITLE] [-size 0xWWWWHHHH] [-store FILE]\n");
    return 2;
  }
  ContextEnsure(false);
  OsSetManifestDpiAware(true);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "vemoxapp: no display\n");
    ContextRelease();
    return 1;
  }
  TraceMessage("DialogHost - Display '%s' open", gdk_display_get_name(gdk_display_get_default()));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::vemox", G_CALLBACK(OnMessage), &host);
  webkit_user_content_manager_register_script_message_handler(content, "vemox");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecide), &host);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  const u32 scale = OsGetDpiScale();
  if (scale > 100) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), scale / 100.0);

  host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(host.window), host.title.c_str());
  const int width = static_cast<int>(host.size >> 16);
  const int height = static_cast<int>(host.size & 0xFFFF);
  gtk_window_set_default_size(GTK_WINDOW(host.window), width ? width : 320, height ? height : 512);
  gtk_window_set_position(GTK_WINDOW(host.window), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(host.window), TRUE);
  if (host.noClose) gtk_window_set_deletable(GTK_WINDOW(host.window), FALSE);
  g_signal_connect(host.window, "delete-event", G_CALLBACK(OnDelete), &host);
  gtk_container_add(GTK_CONTAINER(host.window), view);
  if (host.timeout) g_timeout_add_seconds(host.timeout, OnTimeout, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), host.url.c_str());
  gtk_widget_show_all(host.window);
  gtk_widget_grab_focus(view);
  TraceMessage("DialogHost - Window shown");
  gtk_main();
  if (GTK_IS_WIDGET(host.window)) gtk_widget_destroy(host.window);
  g_object_unref(content);
  ContextRelease();
  return host.answered ? 0 : 1;
}
