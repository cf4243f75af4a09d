/* The baseline of the start-up benchmark (and the end-to-end harness's own
 * smoke target): a bare GTK window with one WebKitWebView that loads the URI
 * given on the command line. With --automation it can be driven by
 * WebKitWebDriver exactly like the real program. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

static GtkWidget* window;
static WebKitWebView* view;
static gboolean automation;

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

static void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* session,
                                  gpointer data) {
  (void)ctx;
  (void)data;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-webkit");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static void on_view_close(WebKitWebView* v, gpointer data) {
  (void)v;
  (void)data;
  gtk_widget_destroy(window);
}

int main(int argc, char** argv) {
  const char* uri = "about:blank";
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--automation") == 0)
      automation = TRUE;
    else
      uri = argv[i];
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                      "is-controlled-by-automation", automation, NULL));
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
