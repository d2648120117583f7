// Prints what a screen reader finds of one application over AT-SPI: every element under the
// application's root, one line each, depth first:
//   <depth> TAB <role> TAB <name> TAB <states, comma-separated> TAB <names of its labels>
// Usage: atspi_tree <process id>. Exit status 0 when the application was found, 1 when it was not, 2 on
// bad use. A process of its own, so the program it reads is free to answer on its main thread.

#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

const std::pair<AtspiStateType, const char*> reportedStates[] = {
    {ATSPI_STATE_ACTIVE, "active"},     {ATSPI_STATE_CHECKABLE, "checkable"},
    {ATSPI_STATE_CHECKED, "checked"},   {ATSPI_STATE_COLLAPSED, "collapsed"},
    {ATSPI_STATE_ENABLED, "enabled"},   {ATSPI_STATE_EXPANDABLE, "expandable"},
    {ATSPI_STATE_EXPANDED, "expanded"}, {ATSPI_STATE_FOCUSABLE, "focusable"},
    {ATSPI_STATE_FOCUSED, "focused"},   {ATSPI_STATE_PRESSED, "pressed"},
    {ATSPI_STATE_SELECTED, "selected"}, {ATSPI_STATE_SENSITIVE, "sensitive"},
    {ATSPI_STATE_SHOWING, "showing"},   {ATSPI_STATE_VISIBLE, "visible"},
};

// One line, whatever the name holds.
std::string flat(const char* text) {
    std::string out;
    for (const char* c = text; c && *c; ++c) {
        out += (*c == '\n' || *c == '\t') ? ' ' : *c;
    }
    return out;
}

void print(AtspiAccessible* element, int depth) {
    GError* error = nullptr;
    gchar* role = atspi_accessible_get_role_name(element, &error);
    g_clear_error(&error);
    gchar* name = atspi_accessible_get_name(element, &error);
    g_clear_error(&error);
    std::string states;
    if (AtspiStateSet* set = atspi_accessible_get_state_set(element)) {
        for (const auto& [state, label] : reportedStates) {
            if (atspi_state_set_contains(set, state)) {
                states += states.empty() ? "" : ",";
                states += label;
            }
        }
        g_object_unref(set);
    }
    // The labels that name it (a label's buddy), as Qt gives a combo box its label.
    std::string labels;
    if (GArray* relations = atspi_accessible_get_relation_set(element, &error)) {
        for (guint r = 0; r < relations->len; ++r) {
            AtspiRelation* relation = g_array_index(relations, AtspiRelation*, r);
            if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
                for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                    AtspiAccessible* label = atspi_relation_get_target(relation, t);
                    gchar* text = label ? atspi_accessible_get_name(label, nullptr) : nullptr;
                    labels += labels.empty() ? "" : ",";
                    labels += flat(text);
                    g_free(text);
                    if (label) {
                        g_object_unref(label);
                    }
                }
            }
            g_object_unref(relation);
        }
        g_array_free(relations, TRUE);
    }
    g_clear_error(&error);
    std::printf("%d\t%s\t%s\t%s\t%s\n", depth, role ? role : "?", flat(name).c_str(), states.c_str(),
                labels.c_str());
    g_free(role);
    g_free(name);

    const gint children = atspi_accessible_get_child_count(element, &error);
    g_clear_error(&error);
    for (gint i = 0; i < children; ++i) {
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, &error)) {
            print(child, depth + 1);
            g_object_unref(child);
        }
        g_clear_error(&error);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <process id>\n", argv[0]);
        return 2;
    }
    const long pid = std::strtol(argv[1], nullptr, 10);
    if (atspi_init() > 1) {
        std::fprintf(stderr, "atspi_tree: no accessibility bus\n");
        return 1;
    }
    // Bounded: a program that does not answer makes this fail, not hang.
    atspi_set_timeout(3000, 3000);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    GError* error = nullptr;
    const gint applications = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    int found = 1;
    for (gint i = 0; i < applications && found != 0; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!application) {
            continue;
        }
        if (atspi_accessible_get_process_id(application, &error) == guint(pid)) {
            print(application, 0);
            found = 0;
        }
        g_clear_error(&error);
        g_object_unref(application);
    }
    g_object_unref(desktop);
    std::fflush(stdout);
    return found;
}
