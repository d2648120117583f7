/* A small GTK 3 program the insertion tests type into. Driven line by line on stdin like the Qt target
 * (fields separated by tabs, texts percent-encoded UTF-8); answers each line on stdout.
 *
 *   focus NAME | text NAME | set NAME TEXT | select NAME START END | caret NAME POS | quit
 *   stall-reads NAME MS: once NAME's text next changes, every read of an entry's text through the
 *                        accessibility interface takes MS milliseconds (0: back to normal)
 *
 * Positions are in characters, as GTK counts them. */
#include <gdk/gdkx.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <stdio.h>
#include <string.h>

/* Finds a widget by the name used in commands. The table owns its keys but not the widgets, which
   belong to the window's containers. */
static GHashTable* widgets;
static GtkWidget* window;

/* A target that takes a write at once but is slow to show it afterwards. */
static GtkWidget* stall_widget;
static guint stall_ms;
/* Stalling is armed in two steps: the command stores the widget and the time, and the widget's
   next change sets this flag. */
static gboolean stalling;
/* The original read function, kept so that the replacement can still fetch the text. */
static gchar* (*entry_get_text)(AtkText*, gint, gint);

/* Sleeps on the main thread, so the whole program stands still meanwhile: 250 ms become 250000
   microseconds. Once the flag is set, reads of other entries are delayed too. */
static gchar* stalled_get_text(AtkText* text, gint start, gint end) {
    if (stalling) {
        g_usleep((gulong)stall_ms * 1000);
    }
    return entry_get_text(text, start, end);
}

static gboolean start_stalling(gpointer data) {
    (void)data;
    stalling = TRUE;
    return G_SOURCE_REMOVE;
}

/* A set command that alters the text counts as a change like typing or pasting, so a field should
   get its starting text before stall-reads arms it. */
static void on_changed(GtkEditable* editable, gpointer data) {
    (void)data;
    /* Only after the write that changed the text has been answered: a source of high priority runs
     * before the next request on the bus is read. */
    if (GTK_WIDGET(editable) == stall_widget && stall_ms > 0) {
        g_idle_add_full(G_PRIORITY_HIGH, start_stalling, NULL, NULL);
    }
}

static void hook_entry_reads(void) {
    /* Referencing the class makes sure it is initialised, so that its interface table exists. The
       reference is kept, which keeps the changed table alive. */
    AtkTextIface* iface = g_type_interface_peek(g_type_class_ref(GTK_TYPE_ENTRY_ACCESSIBLE), ATK_TYPE_TEXT);
    entry_get_text = iface->get_text;
    /* Changes the table that all entries share. Running this twice would store the replacement as
       the original, and a read would then call itself without end. */
    iface->get_text = stalled_get_text;
}

static void answer(const char* line) {
    fputs(line, stdout);
    fputc('\n', stdout);
    /* Output to a pipe is buffered in full, so without the flush the test would wait for an answer
       that is still held here. */
    fflush(stdout);
}

static void name_widget(GtkWidget* w, const char* name) {
    gtk_widget_set_name(w, name);
    /* The accessible name lets the same name be found through the accessibility interface. */
    atk_object_set_name(gtk_widget_get_accessible(w), name);
    g_hash_table_insert(widgets, g_strdup(name), w);
}

static GtkWidget* add_entry(GtkWidget* box, const char* name) {
    GtkWidget* entry = gtk_entry_new();
    name_widget(entry, name);
    /* The entries made here can start a stall. The one called deep is built separately and has no
       such handler. */
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), NULL);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 2);
    return entry;
}

/* Returns a new string that the caller frees. A widget without text, such as a box, gives an empty
   string and not NULL. */
static char* text_of(GtkWidget* w) {
    if (GTK_IS_ENTRY(w)) {
        return g_strdup(gtk_entry_get_text(GTK_ENTRY(w)));
    }
    if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        return gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    }
    return g_strdup("");
}

static void select_range(GtkWidget* w, int start, int end) {
    if (GTK_IS_ENTRY(w)) {
        gtk_editable_select_region(GTK_EDITABLE(w), start, end);
        /* The caret command comes in as a range with equal ends, for example 3 and 3, and is
           carried out as a move of the cursor. */
        if (start == end) {
            gtk_editable_set_position(GTK_EDITABLE(w), start);
        }
    } else if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
        gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
        /* GTK takes the caret's end first, so the caret lands at the end of the range and the
           anchor at its start. */
        gtk_text_buffer_select_range(buffer, &b, &a);
    }
}

static void handle(char* line) {
    char** f = g_strsplit(line, "\t", -1);
    guint n = g_strv_length(f);
    GtkWidget* w = n >= 2 ? g_hash_table_lookup(widgets, f[1]) : NULL;
    /* Tested first because it names no widget. The check for an unknown widget follows, so the
       branches after it can use w without testing it. An empty line has no fields and ends up as
       an unknown command. */
    if (n >= 1 && strcmp(f[0], "quit") == 0) {
        answer("ok");
        gtk_main_quit();
    } else if (n >= 2 && !w) {
        answer("error no such widget");
    } else if (n == 2 && strcmp(f[0], "focus") == 0) {
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(w);
        answer("ok");
    } else if (n == 2 && strcmp(f[0], "text") == 0) {
        char* text = text_of(w);
        /* Bytes outside ASCII are escaped too, so ü becomes %C3%BC. Tabs and line breaks inside a
           text are escaped as well and cannot break the answer into more fields or lines. */
        char* escaped = g_uri_escape_string(text, NULL, FALSE);
        char* out = g_strconcat("text\t", escaped, NULL);
        answer(out);
        g_free(out);
        g_free(escaped);
        g_free(text);
    } else if (n == 3 && strcmp(f[0], "set") == 0) {
        /* The result is NULL for a malformed escape, which the calls below treat as empty text. */
        char* text = g_uri_unescape_string(f[2], NULL);
        if (GTK_IS_ENTRY(w)) {
            gtk_entry_set_text(GTK_ENTRY(w), text ? text : "");
        } else if (GTK_IS_TEXT_VIEW(w)) {
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text ? text : "", -1);
        }
        g_free(text);
        answer("ok");
    } else if (n == 4 && strcmp(f[0], "select") == 0) {
        select_range(w, atoi(f[2]), atoi(f[3]));
        answer("ok");
    } else if (n == 3 && strcmp(f[0], "caret") == 0) {
        select_range(w, atoi(f[2]), atoi(f[2]));
        answer("ok");
    } else if (n == 3 && strcmp(f[0], "stall-reads") == 0) {
        stall_widget = w;
        stall_ms = (guint)atoi(f[2]);
        /* A new command ends a stall in progress, and the next change has to start it again. With
           0 milliseconds no change does. */
        stalling = FALSE;
        answer("ok");
    } else {
        answer("error unknown command");
    }
    g_strfreev(f);
}

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
    (void)condition;
    (void)data;
    char* line = NULL;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        /* The end of input means that the test has gone or closed the pipe, so the program ends
           and does not linger. Returning FALSE removes the watch. */
        gtk_main_quit();
        return FALSE;
    }
    if (line) {
        g_strchomp(line);
        handle(line);
        g_free(line);
    }
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    /* Set before the window is created. The workspace tests match this string through a desktop
       entry. */
    g_set_prgname("talvex-gtk-target");
    widgets = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    hook_entry_reads();

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "talvex-gtk-target");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    add_entry(box, "plain");

    GtkWidget* multi = gtk_text_view_new();
    name_widget(multi, "multi");
    gtk_box_pack_start(GTK_BOX(box), multi, TRUE, TRUE, 2);

    GtkWidget* readonly = add_entry(box, "readonly");
    gtk_entry_set_text(GTK_ENTRY(readonly), "fixed");
    /* Stops input by the user but not gtk_entry_set_text, so a set command can still change this
       field. */
    gtk_editable_set_editable(GTK_EDITABLE(readonly), FALSE);

    /* A focusable container whose only text field sits three generations below it. */
    GtkWidget* nested = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    name_widget(nested, "nested");
    gtk_widget_set_can_focus(nested, TRUE);
    GtkWidget* level1 = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    name_widget(level1, "level1");
    GtkWidget* level2 = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    name_widget(level2, "level2");
    GtkWidget* deep = gtk_entry_new();
    name_widget(deep, "deep");
    gtk_container_add(GTK_CONTAINER(level2), deep);
    gtk_container_add(GTK_CONTAINER(level1), level2);
    gtk_container_add(GTK_CONTAINER(nested), level1);
    gtk_box_pack_start(GTK_BOX(box), nested, FALSE, FALSE, 2);

    /* Showing the window also realises it, and without that there would be no X window whose id
       could be reported below. */
    gtk_widget_show_all(window);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);

    char ready[64];
    /* Sent after the input watch is in place. The text needs at most 27 bytes with a 64-bit id, so
       it fits the buffer. */
    snprintf(ready, sizeof ready, "ready\t%lu",
             (unsigned long)gdk_x11_window_get_xid(gtk_widget_get_window(window)));
    answer(ready);
    gtk_main();
    return 0;
}
