// Dialogs, the folder picker, the tray and global shortcuts of GtkApp.
#include <memory>
#include <thread>

#include "host/gtk/engine.hpp"
#include "host/gtk/global_shortcuts.hpp"
#include "host/gtk/gtk_app.hpp"
#include "host/gtk/main_loop.hpp"
#include "host/gtk/tray.hpp"
#include "host/gtk/signals.hpp"

namespace quarn_desktop::host::gtk {

namespace {

using Answer = std::function<void(std::optional<std::string>)>;

// Answers go out on a thread of their own, never on the main loop.
void answer_on_thread(Answer* answer, std::optional<std::string> value) {
  // The callback is moved out of `*answer` into the detached thread, so the caller may delete the
  // emptied holder as soon as this returns.
  std::thread([answer = std::move(*answer), value = std::move(value)] { answer(value); }).detach();
}

// Info, and any value not listed, maps to GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Heap state of one open dialog, made before posting and deleted by its response handler after the
// answer is sent.
struct DialogState {
  std::vector<std::string> buttons;
  Answer answer;
};

}  // namespace

void GtkApp::show_message_dialog(MessageDialog dialog, Answer on_answer) {
  // Without a running loop nothing can be shown: the answer callback is
  // dropped uncalled, here or with the queued work if it never runs.
  if (!running_) return;
  auto state = std::make_unique<DialogState>(DialogState{dialog.buttons, std::move(on_answer)});
  // The buttons are copied from `dialog` before it is moved into the task. An empty list gets a
  // single "OK", so the dialog always has a button that answers.
  if (state->buttons.empty()) state->buttons.push_back("OK");
  // The unique_ptr sits inside a shared_ptr so the lambda stays copyable. If the task is destroyed
  // without running, the state and its callback are freed without being called.
  post([dialog = std::move(dialog), owned = std::make_shared<std::unique_ptr<DialogState>>(std::move(state))] {
    // From here the state belongs to the response handler, which deletes it.
    DialogState* state = owned->release();
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(dialog.kind),
                                               GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    // At most three buttons are added, each with its index as the response id.
    for (std::size_t i = 0; i < state->buttons.size() && i < 3; ++i) {
      gtk_dialog_add_button(GTK_DIALOG(widget), state->buttons[i].c_str(), static_cast<int>(i));
    }
    g_signal_connect(widget, "response", as_callback([](GtkDialog* widget, int response, gpointer data) {
                       auto* state = static_cast<DialogState*>(data);
                       std::optional<std::string> pressed;
                       // Negative responses, such as closing the window, and ids outside the list
                       // give no label.
                       if (response >= 0 && static_cast<std::size_t>(response) < state->buttons.size()) {
                         pressed = state->buttons[static_cast<std::size_t>(response)];
                       }
                       answer_on_thread(&state->answer, pressed);
                       delete state;
                       gtk_widget_destroy(GTK_WIDGET(widget));
                     }),
                     state);
    gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
  });
}

void GtkApp::pick_folder(Answer on_answer) {
  // The callback is held on the heap for the response handler, which sends it off and then deletes
  // the holder.
  auto* answer = new Answer(std::move(on_answer));
  post([answer] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Choose a folder", nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select",
                                                                "_Cancel");
    // Start in the home folder rather than the recent files, where no folder
    // can be chosen.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    g_signal_connect(chooser, "response", as_callback([](GtkNativeDialog* chooser, int response, gpointer data) {
                       auto* answer = static_cast<Answer*>(data);
                       std::optional<std::string> folder;
                       // Only an accepted choice yields a folder. A cancelled or closed picker, or
                       // a choice with no filename, answers none.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                         if (name) folder = std::string(name);
                         g_free(name);
                       }
                       answer_on_thread(answer, folder);
                       delete answer;
                       g_object_unref(chooser);
                     }),
                     answer);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

Status GtkApp::create_tray(const TraySettings& settings) {
  return call_on_main([this, settings]() -> Status {
    // Runs on the main loop. A second call fails instead of replacing the existing tray.
    if (tray_) return std::unexpected(std::string("the tray icon already exists"));
    // Beside the web engine's cache, never in the temporary folder: the
    // process ends without running destructors, which would leave it there.
    std::string app_id = config_.app_identifier.empty() ? settings.id : config_.app_identifier;
    // The application identifier, or the tray's own id when the identifier is empty, picks the
    // folder for the tray's files: <user cache dir>/<id>/tray.
    auto folders = website_data_folders(g_get_user_data_dir(), g_get_user_cache_dir(), app_id);
    // Menu clicks pass the item id to on_tray_menu, which is looked up at click time.
    auto made = Tray::create(settings, folders.cache / "tray", [this](const std::string& id) {
      if (handlers_.on_tray_menu) handlers_.on_tray_menu(*this, id);
    });
    if (!made) return std::unexpected(made.error());
    tray_ = std::move(*made);
    return {};
  });
}

Status GtkApp::register_shortcut(const std::string& accelerator) {
  return call_on_main([this, accelerator]() -> Status {
    // The listener is made at the first registration and shared by every later accelerator. Its
    // events go to on_shortcut when that handler is set.
    if (!shortcuts_) {
      shortcuts_ = std::make_unique<GlobalShortcuts>([this](const ShortcutEvent& event) {
        if (handlers_.on_shortcut) handlers_.on_shortcut(*this, event);
      });
    }
    return shortcuts_->add(accelerator);
  });
}

}  // namespace quarn_desktop::host::gtk
