#include "platform/gtk/common_dialogs.h"

#include "platform/gtk/gtk_session.h"
#include "platform/message_loop.h"

namespace {

struct ModalRun {
    ModalLoop loop;
    gint response = GTK_RESPONSE_NONE;
};

void OnResponse(GtkDialog*, gint response, gpointer p) {
    auto* run = static_cast<ModalRun*>(p);
    run->response = response;
    run->loop.End();
}

// Shows the dialog and waits in a nested loop for its answer (GTK_RESPONSE_NONE after a quit).
gint RunModal(GtkWidget* dialog) {
    ModalRun run;
    gulong handler = g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), &run);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
    run.loop.Run();
    g_signal_handler_disconnect(dialog, handler);
    return run.response;
}

}  // namespace

int32_t RunMessageBox(GtkWindow* owner, const std::string& text, const std::string& caption, uint32_t type) {
    if (!IsGtkStarted() || !IsMainThread()) return 0;
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    switch (type & 0xF0) {
        case kMessageBoxIconError: kind = GTK_MESSAGE_ERROR; break;
        case kMessageBoxIconQuestion: kind = GTK_MESSAGE_QUESTION; break;
        case kMessageBoxIconWarning: kind = GTK_MESSAGE_WARNING; break;
        case kMessageBoxIconInformation: kind = GTK_MESSAGE_INFO; break;
        default: break;
    }
    uint32_t buttons = type & 0x0F;
    GtkButtonsType set = buttons == kMessageBoxOkCancel ? GTK_BUTTONS_OK_CANCEL
                         : buttons == kMessageBoxYesNo  ? GTK_BUTTONS_YES_NO
                                                        : GTK_BUTTONS_OK;
    GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, kind, set, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gint response = RunModal(box);
    gtk_widget_destroy(box);
    switch (response) {
        case GTK_RESPONSE_OK: return kAnswerOk;
        case GTK_RESPONSE_YES: return kAnswerYes;
        case GTK_RESPONSE_NO: return kAnswerNo;
        default: break;
    }
    if (buttons == kMessageBoxYesNo) return kAnswerNo;
    return buttons == kMessageBoxOk ? kAnswerOk : kAnswerCancel;
}

bool RunFolderChooser(GtkWindow* owner, const std::string& title, const std::string& start, std::string* folder) {
    if (!IsGtkStarted() || !IsMainThread() || !folder) return false;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                     nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    bool chosen = false;
    if (RunModal(chooser) == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            *folder = path;
            g_free(path);
            chosen = true;
        }
    }
    gtk_widget_destroy(chooser);
    return chosen;
}
