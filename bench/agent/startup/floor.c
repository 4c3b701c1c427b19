/* The floor of the login machine's start-up benchmark: a bare GTK + WebKitGTK
 * window program that serves a folder under the scheme "agent" in an ephemeral
 * context, answers the page's "agent" messages with nothing, and loads its
 * index.html. Usage: orv-bench-agent-floor <folder> */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

static const char* root_dir;

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
    gchar* file = g_build_filename(root_dir, path, NULL);
    gchar* contents = NULL;
    gsize length = 0;
    GError* error = NULL;
    /* On failure no contents were allocated, so just the error and the file name are released. The
       request still has to be finished, or the page would wait for it. */
    if (!g_file_get_contents(file, &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    const char* type = g_str_has_suffix(file, ".js")    ? "text/javascript"
                       : g_str_has_suffix(file, ".css") ? "text/css"
                                                        : "text/html";
    /* The stream takes over contents and releases it with g_free, so it must not be freed here.
       The unref drops this function's own reference; the request holds another while it sends. */
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
    g_object_unref(stream);
    g_free(file);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    root_dir = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "agent", on_request, NULL, NULL);
    /* Makes WebKit treat pages of this scheme as a secure origin, as it does https. Like the
       scheme's handler, it is set up before the page is loaded. */
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "agent");
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    /* Registering the name is what creates window.webkit.messageHandlers.agent in the page;
       without it, a script posting there would fail. */
    webkit_user_content_manager_register_script_message_handler(manager, "agent");
    g_signal_connect(manager, "script-message-received::agent", G_CALLBACK(on_message), NULL);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, NULL));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 880, 620);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "agent://app/index.html");
    gtk_widget_show(window);
    gtk_main();
    return 0;
}
