/* The floor of the host benchmark: a bare GTK + WebKitGTK window program that
 * serves a folder under the scheme "ui" and loads its index.html, with nothing
 * else. Usage: orv-bench-host-floor <folder> <service origin> */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

/* Points into argv, so it is never freed; main sets it before the scheme handler can run. */
static const char* root_dir;

static void on_ui_request(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    /* The path carries no query, so "?origin=..." never becomes part of the file name. */
    if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
    gchar* file = g_build_filename(root_dir, path, NULL);
    gchar* contents = NULL;
    gsize length = 0;
    GError* error = NULL;
    /* On failure contents stays NULL, so only the error and the file name are freed here. */
    if (!g_file_get_contents(file, &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    const char* type = g_str_has_suffix(file, ".js")    ? "text/javascript"
                       : g_str_has_suffix(file, ".css") ? "text/css"
                                                        : "text/html";
    /* The stream takes over contents and frees it with g_free, so this function must not. The
       unref below drops only the local reference; the request keeps its own while it reads. */
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, type);
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    root_dir = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    /* The scheme and its security settings are registered before the load, because the first
       request already needs the handler. */
    webkit_web_context_register_uri_scheme(context, "ui", on_ui_request, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ui");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ui");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gchar* url = g_strdup_printf("ui://localhost/index.html?origin=%s", argv[2]);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    g_free(url);
    gtk_main();
    return 0;
}
